// Router headers: parsing, the checks of a packet, and the size queries.
#include <cstring>

#include "comm/CmpRouter/CmpRouterInternal.h"

namespace rts::router {

RTS_UI32 HeaderLength(RTS_UI32 fixedWords, RTS_UI32 words) { return (2 * (fixedWords + words) + 3) & ~3u; }

bool ParseHeader(const RTS_UI8* p, RTS_UI32 len, Header* pH)
{
    if (p == nullptr || len < 6 || len > ROUTER_MAX_PACKET || p[0] != 0xC5)
        return false;
    Header h{};
    h.ulFixedWords = p[1] & 7;
    // Only 3 and 4 words are defined; anything else is no router packet.
    if (h.ulFixedWords < 3 || h.ulFixedWords > 4)
        return false;
    h.nHop = p[1] >> 3;
    h.bRelative = (p[2] & 0x10) != 0;
    h.iOffset = h.bRelative ? (RTS_I32)((h.nHop ^ 0x10) - 0x10) : 0;
    h.byService = p[3];
    h.nReceiver = p[5] & 0x0F;
    h.nSender = p[5] >> 4;
    h.ulReceiverPos = 2 * h.ulFixedWords;
    h.ulSenderPos = h.ulReceiverPos + 2 * h.nReceiver;
    // The addresses must lie in the packet; the padding may be missing only
    // where no data follows (a bare 6-byte header parses).
    if (h.ulSenderPos + 2 * h.nSender > len)
        return false;
    h.ulLength = HeaderLength(h.ulFixedWords, h.nReceiver + h.nSender);
    *pH = h;
    return true;
}

bool CheckPacket(const RTS_UI8* p, RTS_UI32 len)
{
    Header h;
    return CheckPacket(p, len, &h);
}

bool CheckPacket(const RTS_UI8* p, RTS_UI32 len, Header* pH)
{
    Header& h = *pH;
    if (!ParseHeader(p, len, &h))
        return false;
    if (h.bRelative) {
        // Only an address notification that has reached its subnet. Its sender
        // is relative too, and has no words: the sender-word rule is for
        // absolute packets.
        return h.byService == ROUTER_SERVICE_ADDRESS_NOTIFICATION && h.iOffset == (RTS_I32)h.nReceiver;
    }
    if (h.nSender == 0)
        return false;
    if (h.nReceiver == 0) {
        if (h.byService == ROUTER_SERVICE_NAME_REQUEST)
            return true;
        return (h.byService == ROUTER_SERVICE_ADDRESS_REQUEST || h.byService == ROUTER_SERVICE_ADDRESS_NOTIFICATION) &&
               h.nHop == 1;
    }
    return true;
}

// All of the low `bits` bits of the big-endian address are 1.
static bool AllOnes(const BlkDrvAddress& addr, RTS_UI32 bits)
{
    if (addr.nLength == 0 || addr.nLength > MAX_BLKDRV_ADDR_LEN || bits == 0)
        return false;
    if (bits > 8 * addr.nLength)
        bits = 8 * addr.nLength;
    for (RTS_UI32 i = addr.nLength; i-- > 0 && bits > 0;) {
        RTS_UI32 n = bits >= 8 ? 8 : bits;
        RTS_UI8 m = (RTS_UI8)((1u << n) - 1);
        if ((addr.address[i] & m) != m)
            return false;
        bits -= n;
    }
    return true;
}

bool IsBroadcastAddress(const BlkDrvAddress& addr, RTS_UI32 bits, RTS_UI16 type)
{
    if (type == BLKDRV_TYPE_SERIAL || type == 3 || bits == 1)
        return false;
    // The two bits above a UDP host part are the port index, not address.
    if (type == BLKDRV_TYPE_UDP)
        bits = bits > 2 ? bits - 2 : 0;
    return AllOnes(addr, bits);
}

bool NodeFromBytes(const RTS_UI8* p, RTS_UI32 len, NodeAddress* pOut)
{
    if (len > 2 * MAX_NODEADDR_LEN)
        return false;
    std::memset(pOut, 0, sizeof(*pOut));
    pOut->nCount = (len + 1) / 2;
    if (len > 0)
        std::memcpy(WordBytes(*pOut) + 2 * pOut->nCount - len, p, len);
    return true;
}

// The data room left by a header of that many address words.
static RTS_RESULT RoomFor(RTS_UI32 fixedWords, RTS_UI32 words, RTS_UI16* pusSize)
{
    RTS_UI32 hdr = HeaderLength(fixedWords, words);
    if (hdr >= ROUTER_MAX_PACKET) {
        *pusSize = 0;
        return ERR_MSGSIZE;
    }
    *pusSize = (RTS_UI16)(ROUTER_MAX_PACKET - hdr);
    return ERR_OK;
}

} // namespace rts::router

using namespace rts::router;

RTS_RESULT RouterGetBlkAddresses(DataUnit data, PeerAddress* pAddrReceiver, PeerAddress* pAddrSender,
                                 RTS_UI32* pulHeaderLength)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    if (pAddrReceiver == nullptr || pAddrSender == nullptr || data.pData == nullptr)
        return ERR_PARAMETER;
    Header h;
    if (!ParseHeader(data.pData, data.ulCount, &h))
        return ERR_FAILED;
    pAddrReceiver->bRelative = h.bRelative ? 1 : 0;
    pAddrReceiver->nRelativeOffset = h.iOffset;
    pAddrReceiver->nCount = h.nReceiver;
    pAddrReceiver->pAddress = reinterpret_cast<const RTS_UI16*>(data.pData + h.ulReceiverPos);
    pAddrSender->bRelative = pAddrReceiver->bRelative;
    pAddrSender->nRelativeOffset = -h.iOffset;
    pAddrSender->nCount = h.nSender;
    pAddrSender->pAddress = reinterpret_cast<const RTS_UI16*>(data.pData + h.ulSenderPos);
    // A bare header may lack its padding: the length never runs past the packet.
    if (pulHeaderLength != nullptr)
        *pulHeaderLength = h.ulLength < data.ulCount ? h.ulLength : data.ulCount;
    return ERR_OK;
}

RTS_UI32 RouterCompareAddresses(const PeerAddress* pA, const PeerAddress* pB)
{
    if (pA == nullptr || pB == nullptr)
        return 0;
    if ((pA->bRelative != 0) != (pB->bRelative != 0))
        return 0;
    if (pA->bRelative && pA->nRelativeOffset != pB->nRelativeOffset)
        return 0;
    if (pA->nCount != pB->nCount || pA->nCount > MAX_NODEADDR_LEN)
        return 0;
    if (pA->nCount == 0)
        return 1;
    if (pA->pAddress == nullptr || pB->pAddress == nullptr)
        return 0;
    return std::memcmp(pA->pAddress, pB->pAddress, 2 * pA->nCount) == 0 ? 1 : 0;
}

RTS_RESULT RouterGetMaxMessageSize(RTS_HANDLE hRouter, const PeerAddress* pAddrReceiver, RTS_UI16* pusSize)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    if (pAddrReceiver == nullptr || pusSize == nullptr)
        return ERR_PARAMETER;
    Lock lock;
    Router* r = RouterFromHandle(hRouter, true);
    if (r == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 sender = r->own.nCount;
    if (pAddrReceiver->bRelative) {
        // Negated only where that is defined; an offset beyond any address
        // leaves no room in a packet.
        RTS_I32 off = pAddrReceiver->nRelativeOffset;
        sender = off >= 0 ? 0 : off < -(RTS_I32)MAX_NODEADDR_LEN ? ROUTER_MAX_PACKET : (RTS_UI32)-off;
    }
    // A broadcast carries the 4-word fixed header with its loop-detection id.
    RTS_UI32 fixed = (!pAddrReceiver->bRelative && pAddrReceiver->nCount == 0) ? 4 : 3;
    return RoomFor(fixed, pAddrReceiver->nCount + sender, pusSize);
}

RTS_RESULT RouterGetMaxMessageSizeByAddressLength(RTS_HANDLE hRouter, RTS_UI16 usAddressWords, RTS_UI16* pusSize)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    if (pusSize == nullptr)
        return ERR_PARAMETER;
    (void)hRouter; // the size does not depend on the instance
    return RoomFor(3, usAddressWords, pusSize);
}

RTS_RESULT RouterGetMaxAddressSize(RTS_HANDLE hRouter, const PeerAddress* pAddr, RTS_UI8* pbyCount)
{
    if (!RouterState().bInitialized)
        return ERR_NOT_INITIALIZED;
    if (pAddr == nullptr || pbyCount == nullptr)
        return ERR_PARAMETER;
    Lock lock;
    Router* r = RouterFromHandle(hRouter, true);
    if (r == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 sum = r->own.nCount + pAddr->nCount;
    *pbyCount = (RTS_UI8)sum;
    return sum < 2 ? ERR_FAILED : ERR_OK;
}
