// The send entries the router holds for the network interfaces registered
// with it, as the block drivers handed them over. Header only.
#pragma once

#include <vector>

#include "comm/CmpRouter/CmpRouterInternal.h"

namespace rts::test {

inline std::vector<PFBLKDRVSEND> RegisteredSendEntries()
{
    std::vector<PFBLKDRVSEND> out;
    rts::router::ModuleState& s = rts::router::RouterState();
    if (!s.bInitialized)
        return out;
    rts::router::Lock lock;
    for (RTS_UI32 k = 0; k < s.nRouters; ++k) {
        const rts::router::Router& r = s.pRouters[k];
        if (r.main.bInUse)
            out.push_back(r.main.desc.pfBlkDrvSend);
        for (RTS_UI32 m = 0; m < r.nSubnets; ++m)
            if (r.subnets[m].bInUse)
                out.push_back(r.subnets[m].desc.pfBlkDrvSend);
    }
    return out;
}

} // namespace rts::test
