// SPDX-License-Identifier: Apache-2.0
// Root interface of every device the site host drives. The order of the
// virtual operations here and in the derived host classes is a binding
// contract: the host calls devices through the table they produce.
#pragma once

#include <stdexcept>
#include <string>

class VDeviceInterface {
public:
    VDeviceInterface() = default;
    VDeviceInterface(const VDeviceInterface&) = delete;
    VDeviceInterface& operator=(const VDeviceInterface&) = delete;

    virtual float Get_Value(unsigned int /*index*/, const std::string& /*name*/) const {
        throw std::out_of_range("数据未就绪");
    }
    virtual bool LoadFromCache(const std::string& image) {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(image.data()),
                             static_cast<int>(image.size()));
    }
    virtual bool LoadFromCache(const unsigned char* /*data*/, int /*length*/) { return false; }
    virtual unsigned int DataId() const { return data_id_; }
    virtual const std::string& DeviceType() const { return device_type_; }
    virtual int DeviceIoControl(int /*code*/, const void* /*in*/, int /*inLen*/, void* /*out*/,
                                int /*outLen*/, int& /*outWritten*/) {
        return -1;
    }
    virtual void RoundDone() {}
    virtual bool UseControllerDb() { return use_controller_db_; }
    virtual ~VDeviceInterface() = default;

protected:
    unsigned int data_id_ = 0;
    std::string device_type_;
    bool use_controller_db_ = false;
};
