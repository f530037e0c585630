// Two TLS connections of one process over byte strings, and the pump that
// runs their handshake. Header only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "security/CmpOpenSSL/CmpOpenSSLTls.h"

namespace rts::test {

// One side of a connection over byte strings.
struct End {
    End() : inBuf(64 * 1024), outBuf(64 * 1024)
    {
        in.pByData = inBuf.data();
        in.ui32MaxLen = (RTS_UI32)inBuf.size();
        out.pByData = outBuf.data();
        out.ui32MaxLen = (RTS_UI32)outBuf.size();
    }
    bool Open(TlsContext ctx)
    {
        RTS_RESULT r = ERR_FAILED;
        h = TlsBufferOpen(ctx, &in, &out, &r);
        return h != RTS_INVALID_HANDLE && r == ERR_OK;
    }
    ~End()
    {
        if (h != RTS_INVALID_HANDLE)
            TlsClose(h);
    }
    std::vector<RTS_UI8> inBuf, outBuf;
    RtsByteString in{}, out{};
    TlsConnection h = RTS_INVALID_HANDLE;
};

// Moves what one side wrote to the other side's input.
inline void Deliver(End& from, End& to)
{
    if (!TlsBufferDataToSendAvailable(from.h))
        return;
    std::memcpy(to.inBuf.data(), from.outBuf.data(), from.out.ui32Len);
    to.in.ui32Len = from.out.ui32Len;
    ASSERT_EQ(TlsBufferDataReveived(to.h), ERR_OK);
    ASSERT_EQ(TlsBufferDataSent(from.h), ERR_OK);
}

// Runs both handshakes until each reports done or fails for good.
inline void Handshake(End& cli, End& srv, RTS_RESULT* pCli, RTS_RESULT* pSrv)
{
    *pCli = *pSrv = ERR_TLS_WANT_READ;
    auto pending = [](RTS_RESULT r) { return r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE || r == ERR_TLS_WANT_CONNECT; };
    for (int i = 0; i < 20 && (pending(*pCli) || pending(*pSrv)); ++i) {
        if (pending(*pCli))
            *pCli = TlsConnect(cli.h);
        Deliver(cli, srv);
        if (pending(*pSrv))
            *pSrv = TlsAccept(srv.h);
        Deliver(srv, cli);
    }
}

} // namespace rts::test
