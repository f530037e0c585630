// The server side of a connection over byte strings, fed what a client might
// send. The first byte chooses the stage the rest reaches:
//   0: the client's first flight, straight into the handshake (TlsAccept);
//   1: records after a handshake that a client of this process completed
//      (TlsRead).
// Nothing may crash or hang; no handshake may complete on bytes alone (a
// client's Finished needs keys no input has), and no forged record may come
// out as data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzX509Start.h"
#include "security/CmpOpenSSL/CmpOpenSSLTls.h"
#include "security/CmpOpenSSL/CmpX509CertItf.h"

namespace {

// One side of a connection over byte strings.
struct Side {
    explicit Side(TlsContext ctx) : inBuf(256 * 1024), outBuf(256 * 1024)
    {
        in.pByData = inBuf.data();
        in.ui32MaxLen = (RTS_UI32)inBuf.size();
        out.pByData = outBuf.data();
        out.ui32MaxLen = (RTS_UI32)outBuf.size();
        RTS_RESULT r = ERR_FAILED;
        h = TlsBufferOpen(ctx, &in, &out, &r);
        if (h == RTS_INVALID_HANDLE)
            std::abort();
    }
    ~Side()
    {
        if (TlsClose(h) != ERR_OK)
            std::abort();
    }
    // Puts bytes into this side's input, as a transport would.
    void Receive(const RTS_UI8* p, size_t n)
    {
        n = n < inBuf.size() ? n : inBuf.size();
        if (n > 0)
            std::memcpy(inBuf.data(), p, n);
        in.ui32Len = (RTS_UI32)n;
        TlsBufferDataReveived(h);
    }
    // Hands what this side wrote to the other.
    void DeliverTo(Side& to)
    {
        if (TlsBufferDataToSendAvailable(h) == 0)
            return;
        to.Receive(outBuf.data(), out.ui32Len);
        TlsBufferDataSent(h);
    }
    std::vector<RTS_UI8> inBuf, outBuf;
    RtsByteString in{}, out{};
    TlsConnection h = RTS_INVALID_HANDLE;
};

bool Pending(RTS_RESULT r) { return r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE || r == ERR_TLS_WANT_CONNECT; }

struct Contexts {
    TlsContext server = RTS_INVALID_HANDLE;
    TlsContext client = RTS_INVALID_HANDLE;
};

// A server of a self-signed certificate of the store, and a client that does not check it.
Contexts Make()
{
    Contexts c;
    X509CertStoreHandle store = rts::fuzz::X509Store();
    if (store == RTS_INVALID_HANDLE)
        return c;
    RtsOID cn{};
    RtsOIDCreate("2.5.4.3", &cn);
    std::string text = "fuzz server";
    X509NameEntry e{cn, text.data()};
    X509CertInfo tmpl{};
    X509CertInfoInit(&tmpl, X509_CERT_INFO_SIZE);
    tmpl.subject.ui32Count = 1;
    tmpl.subject.pEntries = &e;
    tmpl.ui64NotBefore = 1000ull * 86400 * 365 * 30;  // 2000
    tmpl.ui64NotAfter = 1000ull * 86400 * 365 * 100; // 2070
    RTS_RESULT r = ERR_FAILED;
    X509CertHandle cert = X509CertCreateSelfSigned(store, RTS_INVALID_HANDLE, &tmpl, 0, &r);
    RtsOIDClear(&cn);
    if (cert == RTS_INVALID_HANDLE)
        return c;
    c.server = TlsCreateContext2(cert, TLS_METHOD_SERVER_ANY, nullptr, -1, &r);
    c.client = TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY, nullptr, TLS_VERIFY_NONE, &r);
    X509CertClose(cert);
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Contexts ctx = Make();
    if (ctx.server == RTS_INVALID_HANDLE || ctx.client == RTS_INVALID_HANDLE)
        std::abort();
    if (size == 0)
        return 0;
    const uint8_t stage = data[0] % 2;
    ++data;
    --size;
    Side srv(ctx.server);
    if (stage == 0) {
        srv.Receive(data, size);
        RTS_RESULT r = ERR_FAILED;
        for (int i = 0; i < 4; ++i) {
            r = TlsAccept(srv.h);
            if (r == ERR_OK)
                std::abort(); // a handshake finished by bytes alone
            if (!Pending(r))
                break;
        }
        return 0;
    }
    // a real client of this process brings the server to its established state
    Side cli(ctx.client);
    RTS_RESULT rc = ERR_TLS_WANT_READ, rs = ERR_TLS_WANT_READ;
    for (int i = 0; i < 20 && (Pending(rc) || Pending(rs)); ++i) {
        if (Pending(rc))
            rc = TlsConnect(cli.h);
        cli.DeliverTo(srv);
        if (Pending(rs))
            rs = TlsAccept(srv.h);
        srv.DeliverTo(cli);
    }
    if (rc != ERR_OK || rs != ERR_OK)
        std::abort(); // this process's own client and server always agree
    srv.Receive(data, size);
    char buf[4096];
    for (int i = 0; i < 8; ++i) {
        RTS_RESULT r = ERR_FAILED;
        RTS_I32 n = TlsRead(srv.h, buf, (RTS_I32)sizeof(buf), &r);
        if (n > 0)
            std::abort(); // a forged record came out as data
        if (!Pending(r))
            break;
    }
    return 0;
}
