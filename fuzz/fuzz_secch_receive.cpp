// Frames as a controller might send them to a secure-channel client that has
// sent its hello. The first byte picks the byte order, whether the hello left
// first and whether the rest is split into two frames. Oracles: the header
// verdict matches a check written here from the frame layout, the frame is
// never changed, nothing is ever delivered as a reply (no handshake can
// complete against an empty trust list), and no context is left behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCryptoStart.h"
#include "security/CmpSecureChannel/CmpSecureChannelItf.h"

namespace {

bool HeaderValid(const uint8_t* p, size_t n, bool swap)
{
    if (n < 24)
        return false;
    auto u16 = [&](size_t at, bool sw) { return sw ? uint16_t(p[at] << 8 | p[at + 1]) : uint16_t(p[at] | p[at + 1] << 8); };
    auto u32 = [&](size_t at, bool sw) {
        return sw ? uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3]
                  : uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
    };
    return u16(0, swap) == 0x7557 && u16(2, swap) == 20 && u16(4, false) == 0 && u16(6, false) == 0 &&
           u32(8, false) == 0 && u32(12, swap) != 0 && u32(16, swap) != 0 && p[20] == 1 && p[21] == 0 &&
           u16(22, false) == 0;
}

RTS_RESULT Sink(const DataUnit*, void*) { return ERR_OK; }
void Delivered(const DataUnit*, void*) { std::abort(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!rts::fuzz::Ready())
        std::abort();
    static TlsContext tls = TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, nullptr, TLS_VERIFY_PEER, nullptr);
    if (tls == RTS_INVALID_HANDLE || size < 2)
        return 0;
    const bool swap = data[0] & 1;
    const bool helloFirst = data[0] & 2;
    const bool split = data[0] & 4;
    const uint8_t* rest = data + 2;
    const size_t total = size - 2;
    const size_t cut = split ? std::min<size_t>(total, size_t(data[1]) * 4) : total;
    const size_t lengths[2] = {cut, total - cut};

    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SecChClientInit(Sink, nullptr, Delivered, nullptr, tls, 4096, swap ? 1 : 0, &r);
    if (h == RTS_INVALID_HANDLE)
        std::abort();
    uint8_t request[16] = {1, 2, 3};
    DataUnit req{request, sizeof(request)};
    if (helloFirst && SecChClientSendData(h, &req) != ERR_OK)
        std::abort();
    for (int part = 0; part < 2; ++part) {
        if (part == 1 && lengths[1] == 0)
            break;
        std::vector<uint8_t> frame(lengths[part]);
        if (!frame.empty())
            std::memcpy(frame.data(), rest + (part == 0 ? 0 : cut), frame.size());
        const std::vector<uint8_t> before = frame;
        DataUnit in{frame.empty() ? nullptr : frame.data(), (RTS_UI32)frame.size()};
        r = SecChClientDataReceived(h, &in);
        const bool valid = HeaderValid(frame.data(), frame.size(), swap);
        if ((r == ERR_SECCH_BAD_FRAME) == valid)
            std::abort();
        if (frame != before)
            std::abort();
    }
    if (SecChClientCleanup(h) != ERR_OK || SecChOpenContexts() != 0)
        std::abort();
    return 0;
}
