// A handler configured from an arbitrary settings text (what a host hands
// SetConfigFromBuffer): it answers 0 or -1, and a text it accepts leaves a
// configuration that keeps the handler's own rules: a name, times and tries
// raised to their least values, the login forced where the interface needs
// it, and a bounded list of complete device parameters.
//
// Input: one byte for the controller id (0 to 3), then the text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/FuzzCommon.h"
#include "handler/CRondel/CRondel.h"

namespace {

// The runtime stays up for the whole run; its start makes folders in the
// current one, so that is a scratch folder of its own.
CRondel* KeepRuntime()
{
    static CRondel* s_keeper = [] {
        if (chdir(rts::fuzz::TempFolder("fuzz_rondel_config").c_str()) != 0)
            std::abort();
        return new CRondel();
    }();
    return s_keeper;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KeepRuntime();
    if (size < 1)
        return 0;
    auto rondel = std::make_unique<CRondel>();
    PlcConfig id;
    PlcConfigInit(&id);
    id.ulId = data[0] & 3u;
    if (rondel->SetConfig(&id, nullptr) != 0)
        std::abort();
    PlcConfigFree(&id);

    RTS_I32 result =
        rondel->SetConfigFromBuffer(reinterpret_cast<const char*>(data + 1), static_cast<RTS_UI32>(size - 1));
    if (result != 0) {
        if (result != -1 || rondel->GetState() != STATE_NO_CONFIGURATION)
            std::abort();
        return 0;
    }
    PlcConfig* c = nullptr;
    DeviceDesc* d = nullptr;
    rondel->GetConfig(&c, &d);
    if (c == nullptr || d == nullptr || c->pszName == nullptr || c->ulId != (data[0] & 3u))
        std::abort();
    if (c->ulTimeout < 1000 || c->ulReconnectTime < 1000 || c->ulNumTries < 1)
        std::abort();
    if ((c->it == IT_GATEWAY3 || c->it == IT_KESP3) && c->bLogin != 1)
        std::abort();
    if (c->it < IT_INVALID || c->it > IT_KESP3 || d->ulNumParams > 1000 || (d->ulNumParams > 0) != (d->pParams != nullptr))
        std::abort();
    for (RTS_UI32 i = 0; i < d->ulNumParams; ++i) {
        const DeviceParam& p = d->pParams[i];
        if (p.pszName == nullptr || p.pValue == nullptr)
            std::abort();
        if (p.pValue->ulType != DEVICE_PARAM_STRING && p.pValue->ulType != DEVICE_PARAM_WSTRING)
            std::abort();
    }
    // The dump walks every field (logging is off: nothing is written).
    rondel->LogConfig();
    return 0;
}
