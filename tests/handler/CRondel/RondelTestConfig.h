// Configures a handler from a record a test fills in.
#pragma once

#include <functional>

#include "handler/CRondel/CRondel.h"
#include "plccom/PlcConfig/PlcMem.h"

namespace rts::test {

// SetConfig with a record of the defaults and interface type 7, changed by fill first.
inline RTS_I32 ConfigureRondel(CRondel& rondel, const std::function<void(PlcConfig&)>& fill,
                               const DeviceDesc* pDevice = nullptr)
{
    PlcConfig c;
    PlcConfigInit(&c);
    c.it = IT_KESP3;
    if (fill)
        fill(c);
    RTS_I32 result = rondel.SetConfig(&c, pDevice);
    PlcConfigFree(&c);
    return result;
}

// A gateway record for a configuration (the configuration frees it).
inline GatewayConnection* NewGateway(const char* pszAddress, const char* pszPassword, RTS_UI32 ulPort)
{
    auto* g = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
    GatewayConnInit(g);
    g->pszAddress = PlcStrDup(pszAddress);
    g->pszPassword = PlcStrDup(pszPassword);
    g->ulPort = ulPort;
    return g;
}

} // namespace rts::test
