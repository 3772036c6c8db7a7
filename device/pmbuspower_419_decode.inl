// pmbuspower_419: the reply decoders. Each hands its block of the record to
// the decoder of its reply in record/decoders.h.
#pragma once

#include "record/decoders.h"

template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse40_41(const unsigned char* p, int len) {
    return rec::decode_ac_analog<rec::FloatForm>(this->data_.ac, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse40_42(const unsigned char* p, int len) {
    return rec::decode_ac_analog<rec::WholeForm>(this->data_.ac, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse40_43(const unsigned char* p, int len) {
    return rec::decode_ac_switch(this->data_.ac, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse40_44(const unsigned char* p, int len) {
    return rec::decode_ac_alarm(this->data_.ac, p, len);
}

template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse41_41(const unsigned char* p, int len) {
    return rec::decode_rc_analog<rec::FloatForm>(this->data_.rc, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse41_42(const unsigned char* p, int len) {
    return rec::decode_rc_analog<rec::WholeForm>(this->data_.rc, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse41_43(const unsigned char* p, int len) {
    return rec::decode_rc_switch(this->data_.rc, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse41_44(const unsigned char* p, int len) {
    return rec::decode_rc_alarm(this->data_.rc, p, len);
}

// The fixed-point form carries the current as it is: dc_i_adjust_ scales
// only the floating-point form.
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse42_41(const unsigned char* p, int len) {
    return rec::decode_dc_analog<rec::FloatForm>(this->data_.dc, dc_i_adjust_, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse42_42(const unsigned char* p, int len) {
    return rec::decode_dc_analog<rec::HundredthsForm>(this->data_.dc, dc_i_adjust_, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse42_41_2(const unsigned char* p, int len) {
    return rec::decode_dc_analog<rec::FloatForm>(this->data_.dc2, dc_i_adjust_, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse42_42_2(const unsigned char* p, int len) {
    return rec::decode_dc_analog<rec::HundredthsForm>(this->data_.dc2, dc_i_adjust_, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse42_44(const unsigned char* p, int len) {
    return rec::decode_dc_alarm(this->data_.dc, p, len);
}
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::parse42_44_2(const unsigned char* p, int len) {
    return rec::decode_dc_alarm(this->data_.dc2, p, len);
}
