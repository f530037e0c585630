// A client connection over byte strings fed what a peer might send after the
// client's hello: the handshake must fail or wait, never crash, and never
// report an established connection (nothing here can complete a handshake).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCryptoStart.h"
#include "security/CmpOpenSSL/CmpOpenSSLTls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!rts::fuzz::Ready())
        std::abort();
    static TlsContext ctx = TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY, nullptr, TLS_VERIFY_PEER, nullptr);
    if (ctx == RTS_INVALID_HANDLE)
        std::abort();
    std::vector<RTS_UI8> inBuf(size + 1), outBuf(64 * 1024);
    RtsByteString in{}, out{};
    in.pByData = inBuf.data();
    in.ui32MaxLen = (RTS_UI32)inBuf.size();
    out.pByData = outBuf.data();
    out.ui32MaxLen = (RTS_UI32)outBuf.size();
    RTS_RESULT r = ERR_FAILED;
    TlsConnection h = TlsBufferOpen(ctx, &in, &out, &r);
    if (h == RTS_INVALID_HANDLE)
        std::abort();
    if (TlsConnect(h) != ERR_TLS_WANT_READ) // the hello is out, the answer awaited
        std::abort();
    TlsBufferDataSent(h);
    if (size > 0)
        std::memcpy(inBuf.data(), data, size);
    in.ui32Len = (RTS_UI32)size;
    TlsBufferDataReveived(h);
    for (int i = 0; i < 4; ++i) {
        r = TlsConnect(h);
        if (r == ERR_OK)
            std::abort(); // no certificate of the peer can pass an empty trust list
        if (r != ERR_TLS_WANT_READ && r != ERR_TLS_WANT_WRITE)
            break;
    }
    if (TlsClose(h) != ERR_OK)
        std::abort();
    return 0;
}
