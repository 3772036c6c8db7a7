// UniDataDevice: settings, round completion and the cache.
#pragma once

template <typename Data, typename Base, int PubId>
bool UniDataDevice<Data, Base, PubId>::LoadFromCache(const unsigned char* data, int length) {
    if (length != kRecordSize || data == nullptr) return false;
    std::memcpy(&data_, data, sizeof data_);
    this->data_ready_ = true;
    this->RoundDone();
    return true;
}

template <typename Data, typename Base, int PubId>
void UniDataDevice<Data, Base, PubId>::RoundDone() {
    // TODO(poll cycle): the full end-of-round sequence.
    this->data_ready_ = true;
    this->last_update_ = boost::posix_time::second_clock::local_time();
    const ttime7 t = get_ttime(this->last_update_);
    std::memcpy(data_.time, t.bytes, sizeof t.bytes);
    this->SendSP(PubId, record_bytes(), sizeof data_, false);
    this->SaveDeviceHistory(record_bytes(), sizeof data_);
}

template <typename Data, typename Base, int PubId>
bool UniDataDevice<Data, Base, PubId>::InitSetting(const Json::Value& settings) {
    // TODO(settings): b_mode and thresholdSetting.
    store_data_id();
    return Base::InitSetting(settings);
}
