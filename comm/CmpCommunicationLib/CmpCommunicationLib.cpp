// Node-address comparisons and copies for the layers of the communication stack.
#include "comm/CmpCommunicationLib/CmpCommunicationLibItf.h"

#include <cstring>

#include "runtime/CM/CmpEntryKit.h"

RTS_UI32 AddrEquals(NodeAddress addrA, NodeAddress addrB)
{
    return AddrEqualsBuffer(addrA, addrB.address, addrB.nCount);
}

RTS_UI32 AddrEqualsBuffer(NodeAddress addr, const RTS_UI16* pWords, RTS_UI32 nCount)
{
    if (nCount != addr.nCount || nCount > MAX_NODEADDR_LEN)
        return 0;
    if (nCount == 0)
        return 1;
    if (pWords == nullptr)
        return 0;
    // The words hold their bytes high first, so a byte compare is a word compare.
    return std::memcmp(addr.address, pWords, nCount * sizeof(RTS_UI16)) == 0 ? 1 : 0;
}

RTS_UI32 CopyAddrToBuffer(RTS_UI16* pDest, RTS_UI32* pnCount, const RTS_UI16* pSrc, RTS_UI32 nSrcCount)
{
    if (pnCount == nullptr || *pnCount < nSrcCount)
        return ERR_PARAMETER;
    if (nSrcCount > 0) {
        if (pDest == nullptr || pSrc == nullptr)
            return ERR_PARAMETER;
        std::memmove(pDest, pSrc, nSrcCount * sizeof(RTS_UI16));
    }
    *pnCount = nSrcCount;
    return ERR_OK;
}

// Every exported function of the component, once.
#define CMPCOMMUNICATIONLIB_EXPORTS(BOTH, LC, OWN, C) \
    C(AddrEquals)                                \
    C(AddrEqualsBuffer)                          \
    C(CopyAddrToBuffer)
CMP_EXPORT_TABLES(CmpCommunicationLib, CMPCOMMUNICATIONLIB_EXPORTS)

CMP_ENTRY(CmpCommunicationLib, {})
