// pmbuspower_419: settings and the poll sequence.
#pragma once

template <typename Data, int PubId>
bool pmbuspower_419<Data, PubId>::InitSetting(const Json::Value& settings) {
    // TODO(settings): appSetting keys.
    this->store_data_id();
    Uni::InitSetting(settings);
    return true;
}

template <typename Data, int PubId>
bool pmbuspower_419<Data, PubId>::RefreshStatus() {
    // TODO(poll cycle).
    return false;
}

template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::process_payload() {
    // TODO(poll cycle).
    return 0;
}
