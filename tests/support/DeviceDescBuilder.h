// Builds a device description parameter by parameter for transport and
// record tests, and frees it at the end.
#pragma once

#include <cstring>
#include <vector>

#include "plccom/PlcConfig/PlcConfig.h"
#include "plccom/PlcConfig/PlcMem.h"

namespace rts::test {

// Owns the description from constructor to destructor. Copying is deleted because two builders
// would free the same parameters.
class DeviceDescBuilder {
public:
    DeviceDescBuilder() { DeviceDescInit(&d_); }
    ~DeviceDescBuilder() { DeviceDescFree(&d_); }
    DeviceDescBuilder(const DeviceDescBuilder&) = delete;
    DeviceDescBuilder& operator=(const DeviceDescBuilder&) = delete;

    // Appends a parameter with an empty value of the type; the value is returned to fill.
    DeviceParamValue* Add(const char* name, RTS_I32 type)
    {
        // Copies the records only: the names and values they point to stay where they are and are
        // carried into the new array.
        std::vector<DeviceParam> all(d_.pParams, d_.pParams + d_.ulNumParams);
        DeviceParam p{};
        p.pszName = PlcStrDup(name);
        p.pValue = static_cast<DeviceParamValue*>(PlcMemAlloc(sizeof(DeviceParamValue)));
        p.pValue->ulType = type;
        all.push_back(p);
        // Frees just the old array, since the copied records still use its names and values.
        PlcMemFree(d_.pParams);
        // The array is replaced on each call, so a DeviceParam pointer taken earlier goes stale,
        // while a value returned by an earlier Add stays usable.
        d_.pParams = static_cast<DeviceParam*>(PlcMemAlloc(sizeof(DeviceParam) * all.size()));
        std::memcpy(d_.pParams, all.data(), sizeof(DeviceParam) * all.size());
        d_.ulNumParams = (RTS_UI32)all.size();
        return d_.pParams[d_.ulNumParams - 1].pValue;
    }
    DeviceDescBuilder& Num(const char* name, RTS_UI32 v, RTS_I32 type = DEVICE_PARAM_NUMBER)
    {
        Add(name, type)->v.ulValue = v;
        return *this;
    }
    DeviceDescBuilder& Str(const char* name, const char* v)
    {
        // Stores a duplicate, so the caller's string may go away afterwards.
        Add(name, DEVICE_PARAM_STRING)->v.pszValue = PlcStrDup(v);
        return *this;
    }
    DeviceDescBuilder& WStr(const char* name, const RTS_WCHAR* v)
    {
        Add(name, DEVICE_PARAM_WSTRING)->v.pwszValue = PlcWStrDup(v);
        return *this;
    }
    DeviceDescBuilder& Ptr(const char* name, void* v)
    {
        // Stored as given, without a copy: the target must outlive its use through the
        // description.
        Add(name, DEVICE_PARAM_POINTER)->v.pValue = v;
        return *this;
    }

    // Gives direct access to the description, which the builder still owns; the pointer ends with
    // the builder.
    DeviceDesc* operator->() { return &d_; }
    DeviceDesc* get() { return &d_; }

private:
    DeviceDesc d_;
};

} // namespace rts::test
