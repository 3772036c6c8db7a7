// pmbuspower_419: alarm rules, value query and control commands.
#pragma once

template <typename Data, int PubId>
void pmbuspower_419<Data, PubId>::RunCheckThreshold() {
    // TODO(alarms).
}

template <typename Data, int PubId>
float pmbuspower_419<Data, PubId>::Get_Value(unsigned int index, const std::string& name) const {
    // TODO(query).
    return Uni::Get_Value(index, name);
}

template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::DeviceIoControl(int, const void*, int, void*, int, int&) {
    // TODO(control).
    return -1;
}
