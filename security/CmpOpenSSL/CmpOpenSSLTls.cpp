// TLS contexts and connections. One connection record serves both carriers:
// a socket (the TLS socket class) and two byte strings (the secure channel).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "os/SysMem/SysMemItf.h"
#include "os/SysSem/RtsLock.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"
#include "security/CmpOpenSSL/CmpOpenSSLTls.h"
#include "security/CmpOpenSSL/CmpX509Internal.h"

// Runs TLS over OpenSSL behind two handle tables, one for contexts and one for connections. A
// context comes either from the settings and the PKI folders or from a certificate handle, and
// both ways go through BuildSslCtx. A connection is opened on it over its carrier, then does its
// handshake, reads, writes, shuts down and is closed; a step that cannot finish yet returns a want
// result and is called again. Records are shared pointers, so a running call keeps its record
// alive past a close. One lock keeps the connection table and the per-context counts in step, and
// TlsFreeContext relies on that.
#define TLS_MASK_READY 4u
// 12 is 4 | 8, so it accepts either state bit. Reading, writing, shutting down, closing and
// freeing use it, while handshakes, buffer opens and contexts made from the settings need bit 4
// itself.
#define TLS_MASK_READY_OR_8 12u
#define TLS_DEFAULT_CIPHERS "HIGH+ECDH:HIGH+DH"
#define TLS_SECTION "CmpOpenSSL"
#define TLSLOG(cls, err, ...) LogAdd(nullptr, CMPID_CmpOpenSSL, (cls), (err), 0, __VA_ARGS__)

namespace rts::openssl {

// Held by the context table and by each connection opened on it. SSL_CTX_free therefore runs only
// when the last of these holders lets go, not when the handle is closed.
struct TlsCtx {
    SSL_CTX* pCtx = nullptr;
    RTS_UI32 ulConnections = 0; // under s_connLock
    // Set only by TlsCreateContext2Intern. When it is null the verdict of the chain check or of
    // the certificate store stands.
    TlsVerifyFunc pfVerify = nullptr;
    void* pUser = nullptr;
    // Non-zero skips pfVerify although it is set, so the verdict reached before it is final.
    RTS_I32 bSuppress = 0;
    ~TlsCtx() { SSL_CTX_free(pCtx); }
};

namespace {
// Both hooks are atomic because they can be exchanged while other threads make contexts or do
// handshakes.
std::atomic<PF_CertificateWithKey> s_certSource{nullptr};
std::atomic<const TlsCertificateStore*> s_certStore{nullptr};
}
// Gives back the previous source, so a caller can put it back later; null uninstalls the source.
PF_CertificateWithKey SetCertificateSource(PF_CertificateWithKey pf) { return s_certSource.exchange(pf); }
const TlsCertificateStore* SetTlsCertificateStore(const TlsCertificateStore* pStore)
{
    return s_certStore.exchange(pStore);
}
RTS_RESULT CertificateWithKey(RTS_HANDLE hCert, X509** ppCert, EVP_PKEY** ppKey)
{
    // Loaded once into a local: testing and calling the atomic separately could call null if
    // another thread cleared it in between.
    PF_CertificateWithKey pf = s_certSource.load();
    return pf != nullptr ? pf(hCert, ppCert, ppKey) : ERR_NOT_SUPPORTED;
}

// Runs when the last holder lets the record go. pSsl is null here if SSL_new failed, which
// SSL_free accepts.
TlsConn::~TlsConn()
{
    SSL_free(pSsl); // frees the adapter, and a socket adapter closes its socket
    if (pszServerName != nullptr)
        SysMemFreeData(CMPOPENSSL_TAG, pszServerName);
}

namespace {

// Each table has its own tag; the kind numbers below are both 1, so the tag is what sets the two
// tables apart.
enum : RTS_UI8 { HTAG_TLS_CONTEXT = 0x33, HTAG_TLS_CONNECTION = 0x34 };
constexpr RTS_UI32 kCtxKind = 1;
constexpr RTS_UI32 kConnKind = 1;

RtsHandleTable& Contexts()
{
    // Built on first use, which C++ makes thread-safe, so the table does not depend on the order
    // in which static objects of other files are set up.
    static RtsHandleTable t(HTAG_TLS_CONTEXT, CMPOPENSSL_MAX_CONTEXTS);
    return t;
}
RtsHandleTable& Connections()
{
    static RtsHandleTable t(HTAG_TLS_CONNECTION, CMPOPENSSL_MAX_CONNECTIONS);
    return t;
}
// Guards the connection counts of the contexts against a concurrent free.
RtsLock& ConnLock()
{
    static RtsLock l(RTS_RANK_SECURITY, "CmpOpenSSL connections");
    return l;
}


// Answers with an empty password. Without a callback OpenSSL would ask on the terminal and block
// the runtime; with this one a key file locked by a real password just fails to read.
int NoPassword(char*, int, int, void*) { return 0; }

// PEM first, else the data read again from the start as DER.
template <class T> T* ReadPemOrDer(BIO* b, T* (*pem)(BIO*, T**, pem_password_cb*, void*), T* (*der)(BIO*, T**))
{
    // The caller owns the returned object and frees it; null means that neither form could be
    // read.
    T* x = pem(b, nullptr, NoPassword, nullptr);
    if (x == nullptr) {
        // The PEM attempt has consumed the data while looking for a header line, so DER decoding
        // must start over.
        BIO_reset(b);
        x = der(b, nullptr);
    }
    // Needed on success as well: a DER file leaves the error of the failed PEM attempt in the
    // queue, where a later SSL call on this thread could be misjudged by it.
    ClearErrors();
    return x;
}

X509* ReadCert(BIO* b) { return ReadPemOrDer<X509>(b, PEM_read_bio_X509, d2i_X509_bio); }
// The trusted-certificate syntax, which also takes plain certificates.
X509* ReadTrustedCert(BIO* b) { return ReadPemOrDer<X509>(b, PEM_read_bio_X509_AUX, d2i_X509_bio); }
EVP_PKEY* ReadKey(BIO* b) { return ReadPemOrDer<EVP_PKEY>(b, PEM_read_bio_PrivateKey, d2i_PrivateKey_bio); }
X509_CRL* ReadCrl(BIO* b) { return ReadPemOrDer<X509_CRL>(b, PEM_read_bio_X509_CRL, d2i_X509_CRL_bio); }

// A server number is its client number plus 5 for 1 to 4, and 10 and 11 form the TLS 1.3 pair. 0,
// 5 and anything above 11 belong to neither side, and BuildSslCtx refuses them.
bool IsClientMethod(RTS_UI32 m) { return (m >= 1 && m <= 4) || m == 10; }
bool IsServerMethod(RTS_UI32 m) { return (m >= 6 && m <= 9) || m == 11; }

int ProtocolOf(RTS_UI32 m)
{
    switch (m) {
    case 1: case 6: return SSL3_VERSION;
    case 3: case 8: return TLS1_1_VERSION;
    case 4: case 9: return TLS1_2_VERSION;
    case 10: case 11: return TLS1_3_VERSION;
    default: return 0; // no limit
    }
}

// The OpenSSL verify mode for the flags; a client verifies its peer unless
// the flags say "none" outright (a zero flag word would otherwise leave a
// client unverified without anyone asking for it).
int VerifyModeOf(RTS_I32 flags, bool bClient)
{
    // Also catches the -1 that stands for a missing setting, and modifiers given without NONE or
    // PEER: a server with only TLS_VERIFY_FAIL_IF_NO_PEER_CERT gets SSL_VERIFY_NONE, a client gets
    // SSL_VERIFY_PEER.
    if (flags < 0 || (flags & (TLS_VERIFY_NONE | TLS_VERIFY_PEER)) == 0)
        return bClient ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
    // NONE wins when both NONE and PEER are set.
    if (flags & TLS_VERIFY_NONE)
        return SSL_VERIFY_NONE;
    // On a server, SSL_VERIFY_PEER alone asks for a client certificate but still admits a client
    // that sends none; the next flag makes the certificate mandatory.
    int vm = SSL_VERIFY_PEER;
    if (flags & TLS_VERIFY_FAIL_IF_NO_PEER_CERT)
        vm |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (flags & TLS_VERIFY_CLIENT_ONCE)
        vm |= SSL_VERIFY_CLIENT_ONCE;
    return vm;
}

// Ciphers below this many key bits are the NULL (0) and export-grade (40, 56) ones.
constexpr int kStrongCipherBits = 64;

// The caller's cipher list is passed through, since an old peer may need it;
// what it opens up is said once, when the context is made. So is a method
// that can never complete a handshake on this OpenSSL.
void WarnOfWeakSettings(SSL_CTX* ctx, RTS_UI32 ulMethod, const char* pszCiphers, bool bWeakCipher)
{
    // Read from the finished context and not from the caller's text, because a "@SECLEVEL=" entry
    // in the cipher list changes it.
    int level = SSL_CTX_get_security_level(ctx);
    int ver = ProtocolOf(ulMethod);
    if (ver == SSL3_VERSION)
        TLSLOG(LOG_WARNING, ERR_OK, "TlsCreateContext: This OpenSSL has no SSL 3.0: a context of method %u never completes a handshake.",
               (unsigned)ulMethod);
    // 3.0 allows TLS 1.0 and 1.1 at security level 0 only (1.1.1 still at level 1)
    if (ver == TLS1_1_VERSION && level > 0)
        TLSLOG(LOG_WARNING, ERR_OK, "TlsCreateContext: TLS 1.1 needs security level 0 on this OpenSSL (the context has %d): a context of method %u never completes a handshake unless its cipher list lowers the level with '@SECLEVEL=0'.",
               level, (unsigned)ulMethod);
    // above level 0 the library itself refuses such ciphers, whatever the list says
    bWeakCipher = bWeakCipher && level == 0;
    int lowest = SSL_CTX_get_min_proto_version(ctx); // 0: the lowest this OpenSSL has
    // Matters for methods without a fixed version: method 7 with "@SECLEVEL=0" and no lower bound
    // has ver 0 and lowest 0, so it is reported. Method 9 has both at TLS 1.2 and is not. SSL 3.0
    // is left out because it got its own message above.
    bool oldProtocol = ver != SSL3_VERSION && level == 0 && (lowest == 0 || lowest < TLS1_2_VERSION) &&
                       (ver == 0 || ver < TLS1_2_VERSION);
    if (bWeakCipher || oldProtocol)
        TLSLOG(LOG_WARNING, ERR_OK, "TlsCreateContext: The cipher list '%s' enables %s%s%s.", pszCiphers,
               bWeakCipher ? "NULL or export ciphers" : "", bWeakCipher && oldProtocol ? " and " : "",
               oldProtocol ? "protocols below TLS 1.2" : "");
}

// On success the caller owns *ppCtx; on failure it stays null. The certificate, key and DH
// parameters remain the caller's to free in either case.
RTS_RESULT BuildSslCtx(SSL_CTX** ppCtx, X509* pCert, EVP_PKEY* pKey, EVP_PKEY* pDh, RTS_UI32 ulMethod,
                       const char* pszCiphers, RTS_I32 iVerify, const char* pszNamespace)
{
    *ppCtx = nullptr;
    bool client = IsClientMethod(ulMethod);
    if (!client && !IsServerMethod(ulMethod)) {
        TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: An unsupported version of TLS was set.");
        return ERR_FAILED;
    }
    // A server cannot do without its certificate and key. A client may come without them and then
    // does not identify itself to the peer.
    if (!client && (pCert == nullptr || pKey == nullptr))
        return ERR_FAILED;
    SSL_CTX* ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
    if (ctx == nullptr) {
        ClearErrors();
        return ERR_PARAMETER;
    }
    // The one way out once ctx exists: it frees the half-built context and empties the error
    // queue. Any new check below must leave through it, or the context leaks.
    auto fail = [&]() {
        SSL_CTX_free(ctx);
        ClearErrors();
        return ERR_FAILED;
    };
    int ver = ProtocolOf(ulMethod);
    // Setting both bounds to the same value pins the context to one version. With ver 0 neither is
    // touched.
    if (ver != 0 && (SSL_CTX_set_min_proto_version(ctx, ver) != 1 || SSL_CTX_set_max_proto_version(ctx, ver) != 1))
        { TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: An unsupported version of TLS was set."); return fail(); }
    // No session is kept in the context's cache, so peers are not resumed from it.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // OpenSSL takes its own references here, which is why both callers still free their
    // certificate and key afterwards. A client that has only one of the two is set up with
    // neither.
    if (pCert != nullptr && pKey != nullptr) {
        if (SSL_CTX_use_certificate(ctx, pCert) != 1)
            { TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to set certificate."); return fail(); }
        if (SSL_CTX_use_PrivateKey(ctx, pKey) != 1)
            { TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to set private key."); return fail(); }
        // Catches a key that belongs to another certificate now, while the namespace can still be
        // named in the log, and not at the first handshake.
        if (SSL_CTX_check_private_key(ctx) != 1)
            { TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Certificate and private key in namespace '%s' don't match each other.", pszNamespace); return fail(); }
    }
    // The list selects ciphers up to TLS 1.2; OpenSSL keeps the TLS 1.3 suites in a separate
    // setting that this call leaves alone. A list that matches no cipher at all fails here.
    if (SSL_CTX_set_cipher_list(ctx, pszCiphers != nullptr ? pszCiphers : TLS_DEFAULT_CIPHERS) != 1)
        { TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Invalid cipher list given."); return fail(); }
    bool weakCipher = false;
    // A throwaway connection shows the list as OpenSSL has resolved it. It serves only the log and
    // the weak-cipher warning, so a failing SSL_new does not stop the context.
    if (SSL* tmp = SSL_new(ctx)) {
        STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(tmp);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
            TLSLOG(LOG_DEBUG, ERR_OK, "TlsCreateContext: Cipher '%s'", SSL_CIPHER_get_name(c));
            // One cipher under the limit is enough: a 56-bit one sets the flag, while a list of
            // 128-bit and 256-bit ciphers leaves it false.
            weakCipher = weakCipher || SSL_CIPHER_get_bits(c, nullptr) < kStrongCipherBits;
        }
        SSL_free(tmp);
    }
    // Must come after the cipher list and the version bounds are set, since it reads the resulting
    // level and lowest version back from the context.
    WarnOfWeakSettings(ctx, ulMethod, pszCiphers != nullptr ? pszCiphers : TLS_DEFAULT_CIPHERS, weakCipher);
    // SSL_CTX_set_options adds to the options already set, so the ones above stay in force. With
    // this one the server's cipher order decides, not the client's.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (pDh != nullptr && SetTmpDh(ctx, pDh) != ERR_OK)
        return fail();
    int vm = VerifyModeOf(iVerify, client);
    // No per-certificate callback is given. TlsCreateContext2Intern replaces the whole chain check
    // later by other means, and the mode set here still applies then.
    SSL_CTX_set_verify(ctx, vm, nullptr);
    if (client && vm == SSL_VERIFY_NONE)
        TLSLOG(LOG_WARNING, ERR_OK, "TlsCreateContext: Peer verification is switched off for a client context.");
    *ppCtx = ctx;
    return ERR_OK;
}

TlsContext SaveContext(std::shared_ptr<TlsCtx> c, RTS_RESULT* pResult)
{
    RTS_RESULT r = ERR_OK;
    // The table's own reason in r is not passed on; callers see ERR_FAILED for any failure. The
    // record, with its SSL_CTX, is freed when its last holder goes.
    TlsContext h = Contexts().Add(std::move(c), kCtxKind, &r);
    RTS_SETRESULT(pResult, h == RTS_INVALID_HANDLE ? ERR_FAILED : ERR_OK);
    return h;
}

std::string Setting(const std::string& ns, const char* key, const char* def, bool* pFound = nullptr)
{
    // Names are cut to 39 characters. TlsCreateContext limits ns to 19, so with the dot and the 10
    // letters of "PrivateKey" the name has 30 and is not cut.
    std::string name = (ns + "." + key).substr(0, 39);
    char buf[256] = {};
    RTS_I32 size = (RTS_I32)sizeof(buf);
    RTS_RESULT r = SettgGetStringValue(TLS_SECTION, name.c_str(), buf, &size, def, 0);
    // Lets the caller tell a configured entry from the default: it is true only when the settings
    // call returned ERR_OK.
    if (pFound != nullptr)
        *pFound = r == ERR_OK;
    return buf;
}

// Adds every readable file of the folder to the store (regular files within
// the cap; links are followed, as a folder of hashed names has them); false
// when the folder cannot be opened.
template <class ReadFn> bool LoadFolder(const std::string& dir, ReadFn read)
{
    // A file that cannot be read or parsed, an empty one included, is logged and the walk goes on.
    // The result speaks only of the folder, so one bad file does not cost the context.
    return ForEachFolderFile(dir, true, [&](const std::string& path, const std::vector<RTS_UI8>* pBytes) {
        // The memory BIO reads the bytes in place without copying them, so it must be freed before
        // the callback returns.
        BIO* b = pBytes != nullptr ? BIO_new_mem_buf(pBytes->data(), (int)pBytes->size()) : nullptr;
        bool ok = b != nullptr && read(b);
        BIO_free(b);
        ClearErrors();
        if (!ok)
            TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: The certificate '%s' has an invalid format.", path.c_str());
    });
}

} // namespace

// ---- verification --------------------------------------------------------------------

namespace {

// Runs instead of OpenSSL's own chain verification: OpenSSL's verification
// against the context's trust list is the pre-verify result the callback sees.
int TlsCertVerifyCallback(X509_STORE_CTX* sctx, void* arg)
{
    auto* ctx = static_cast<TlsCtx*>(arg);
    // Borrowed from the verify context and valid for this call only. It is not freed here, and it
    // stays usable after the peer's handle is closed.
    X509* cert = X509_STORE_CTX_get0_cert(sctx);
    if (cert == nullptr)
        return 0;
    // with the certificate store the store judges the peer and the transport sees a certificate handle
    const TlsCertificateStore* store = s_certStore.load();
    X509CertHandle hCert = store != nullptr ? store->pfHandle(cert)
                                            : CertFromCopy(cert, X509_LEVEL_NOT_IN_STORE, false, nullptr);
    if (hCert == RTS_INVALID_HANDLE)
        return 0;
    // The peer's handle is closed after the transport's callback, and on every way out before it,
    // a throw included (the callback's barrier then rejects the peer).
    struct PeerHandleGuard {
        const TlsCertificateStore* store;
        X509CertHandle h;
        bool open = true;
        void Close()
        {
            if (open)
                store != nullptr ? store->pfClose(h) : X509CertClose(h);
            open = false;
        }
        ~PeerHandleGuard() { Close(); }
    } peer{store, hCert};
    // With a store, pfVerdict decides how sctx is judged. Without one, OpenSSL checks the chain
    // against the context's trust list and its error is mapped to a runtime result.
    RTS_RESULT r = store != nullptr ? store->pfVerdict(sctx, cert)
                 : X509_verify_cert(sctx) == 1 ? ERR_OK : MapVerifyResult(X509_STORE_CTX_get_error(sctx));
    ClearErrors();
    // The transport's answer replaces r in both directions: it can refuse a peer that passed, and
    // with ERR_OK it admits one that did not.
    if (ctx != nullptr && ctx->pfVerify != nullptr && !ctx->bSuppress)
        r = ctx->pfVerify(hCert, r, ctx->pUser);
    peer.Close();
    if (r != ERR_OK) {
        // OpenSSL takes the reason for the refusal from sctx, so an error is set even when the
        // chain itself was fine and only the transport said no.
        X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
        if (store != nullptr)
            store->pfRejected(cert);
        else
            StoreQuarantine(cert); // the store's folder and caps, before the store has its own handle
        return 0;
    }
    // Overwrites an error left by a failed chain check that the transport then accepted; otherwise
    // SSL_get_verify_result would still report it for an admitted peer.
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
}

} // namespace

// ---- connection steps ----------------------------------------------------------------

std::shared_ptr<TlsConn> ConnCheck(const char* pszName, RTS_HANDLE hConn, RTS_UI32 ulKind, RTS_UI32 ulMask,
                                   RTS_RESULT* pResult)
{
    // The module state is checked before the handle is looked up, so in a wrong state any handle
    // gives the state's error.
    RTS_RESULT r = CmpOpenSSLCheckState(pszName, ulMask);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return nullptr;
    }
    // The shared pointer keeps the record usable for the whole call, even if another thread closes
    // the handle meanwhile.
    auto c = Connections().Acquire<TlsConn>(hConn, kConnKind);
    // An unknown handle and a connection of the wrong kind look the same to the caller:
    // ERR_PARAMETER.
    if (c == nullptr || (ulKind != TLS_KIND_ANY && c->kind != ulKind)) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return c;
}

namespace {

// These results mean "call the same step again once the carrier has moved on"; they are not
// failures.
bool IsStepPending(RTS_RESULT r) { return r == ERR_TLS_WANT_CONNECT || r == ERR_TLS_WANT_READ || r == ERR_TLS_WANT_WRITE; }

RTS_RESULT Handshake(TlsConn& c, bool bServer)
{
    if (CmpOpenSSLCheckState(bServer ? "CmpOpenSSLAccept" : "CmpOpenSSLConnect", TLS_MASK_READY) != ERR_OK)
        return ERR_FAILED;
    // OpenSSL judges a failed call partly by this thread's error queue, so an old entry from other
    // work would turn a harmless want result into a fatal error. The read, write and shutdown
    // steps clear it for the same reason.
    ClearErrors();
    // Each call continues the handshake where the last one stopped. An SSL object does not stand
    // two threads at once, and no lock is held here, so callers must not overlap steps on one
    // connection.
    int rc = bServer ? SSL_accept(c.pSsl) : SSL_connect(c.pSsl);
    RTS_RESULT r = MapSslError(c.pSsl, rc);
    if (r == ERR_OK)
        c.state = TLS_STATE_ESTABLISHED;
    else if (IsStepPending(r))
        c.state = bServer ? TLS_STATE_ACCEPTING : TLS_STATE_CONNECTING;
    // A hard failure leaves c.state as it was, so the returned result and not the state tells the
    // caller that the handshake is over.
    return r;
}

// A connection record with its adapter under an SSL of the context, counted
// on the context; the handle, or RTS_INVALID_HANDLE (the record and what it
// owns are freed).
RTS_HANDLE OpenConn(const std::shared_ptr<TlsCtx>& ctx, std::shared_ptr<TlsConn> c, BIO* pBio, RTS_RESULT* pResult)
{
    c->pSsl = SSL_new(ctx->pCtx);
    if (c->pSsl == nullptr) {
        // The SSL does not own the adapter yet, so it must be freed by hand here. For a socket
        // this also closes the socket.
        BIO_free(pBio);
        ClearErrors();
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    // From here on the SSL owns the adapter. Passing the same BIO for reading and writing uses up
    // one reference, so it must not be freed separately.
    SSL_set_bio(c->pSsl, pBio, pBio);
    c->pBio = pBio;
    // Keeps the context record alive as long as the connection, including the pointer that the
    // verify callback gets as its argument.
    c->ctx = ctx;
    c->state = TLS_STATE_NEW;
    // Adding the handle and raising the count happen under one lock. Otherwise TlsFreeContext
    // could see the count still at 0 for a connection that is already open.
    rts::RtsLockGuard g(ConnLock());
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = Connections().Add(c, kConnKind, &r);
    if (h == RTS_INVALID_HANDLE) {
        TLSLOG(LOG_ERROR, ERR_FAILED, "Maximum number of TLS connections reached.");
        RTS_SETRESULT(pResult, ERR_FAILED);
        // The count has not been raised yet, so there is nothing to undo; the record frees its SSL
        // and adapter once the caller's pointer goes.
        return RTS_INVALID_HANDLE;
    }
    ++ctx->ulConnections;
    RTS_SETRESULT(pResult, ERR_OK);
    return h;
}

} // namespace

RTS_RESULT ConnAccept(TlsConn& c) { return Handshake(c, true); }
RTS_RESULT ConnConnect(TlsConn& c) { return Handshake(c, false); }

RTS_I32 ConnRead(TlsConn& c, void* pBuffer, RTS_I32 iSize, bool bPeek, RTS_RESULT* pResult)
{
    // Checked again although the Tls functions have done so through ConnCheck, because this step
    // can also be called directly with a record.
    RTS_RESULT r = CmpOpenSSLCheckState("CmpOpenSSLRead", TLS_MASK_READY_OR_8);
    if (r == ERR_OK && (pBuffer == nullptr || iSize <= 0))
        r = ERR_PARAMETER;
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return 0;
    }
    ClearErrors();
    // Peeking leaves the bytes in place, so the next read returns them again.
    int rc = bPeek ? SSL_peek(c.pSsl, pBuffer, iSize) : SSL_read(c.pSsl, pBuffer, iSize);
    r = rc > 0 ? (ClearErrors(), ERR_OK) : MapSslError(c.pSsl, rc);
    RTS_SETRESULT(pResult, r);
    // 0 bytes never means success by itself: the caller must look at pResult to tell a want result
    // from a closed or broken connection.
    return r == ERR_OK ? rc : 0;
}

RTS_I32 ConnWrite(TlsConn& c, const void* pData, RTS_I32 iSize, RTS_RESULT* pResult)
{
    RTS_RESULT r = CmpOpenSSLCheckState("CmpOpenSSLWrite", TLS_MASK_READY_OR_8);
    if (r == ERR_OK && (pData == nullptr || iSize <= 0))
        r = ERR_PARAMETER;
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return 0;
    }
    ClearErrors();
    // After a want result OpenSSL expects the same data and size to be passed again, because part
    // of the record may already be on its way.
    int rc = SSL_write(c.pSsl, pData, iSize);
    r = rc > 0 ? (ClearErrors(), ERR_OK) : MapSslError(c.pSsl, rc);
    RTS_SETRESULT(pResult, r);
    return r == ERR_OK ? rc : 0;
}

RTS_RESULT ConnShutdown(TlsConn& c)
{
    if (CmpOpenSSLCheckState("CmpOpenSSLShutdown", TLS_MASK_READY_OR_8) != ERR_OK)
        return ERR_FAILED;
    ClearErrors();
    // Usually takes two rounds: the first returns 0 after sending our alert and is reported as
    // ERR_TLS_WANT_CONNECT, the next returns 1 once the peer's alert has arrived.
    int rc = SSL_shutdown(c.pSsl);
    RTS_RESULT r = rc == 1 ? (ClearErrors(), ERR_OK) : MapSslError(c.pSsl, rc);
    // Any result but success counts as still shutting down, a real error included.
    c.state = r == ERR_OK ? TLS_STATE_SHUT_DOWN : TLS_STATE_SHUTTING_DOWN;
    // the first call sends our alert and waits for the peer's: a step to repeat
    if (r == ERR_TLS_SYSCALL && rc == 0)
        r = ERR_TLS_WANT_CONNECT;
    return r;
}

RTS_HANDLE NewConnFromContext(RTS_HANDLE hSocket, const std::shared_ptr<TlsCtx>& ctx, RTS_I32 iMode,
                              RTS_RESULT* pResult)
{
    // There is no socket to close in this case. From here on the function owns hSocket, and every
    // failure closes it, so the caller must not close it again.
    if (hSocket == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    if (ctx == nullptr) {
        SysSockClose(hSocket);
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // Once this succeeds the adapter is responsible for the socket, and later failures must free
    // the adapter instead of calling SysSockClose.
    BIO* b = BIO_new_syssocket(hSocket);
    if (b == nullptr) {
        SysSockClose(hSocket);
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_DEBUG, ERR_OK, 0, "Create Socket BIO using handle '0%x'",
           (unsigned)(RTS_UINTPTR)hSocket);
    auto c = std::make_shared<TlsConn>();
    c->kind = TLS_KIND_SOCKET;
    c->hSocket = hSocket;
    c->mode = iMode;
    return OpenConn(ctx, c, b, pResult);
}

RTS_HANDLE NewConnFromSocket(RTS_HANDLE hSocket, RTS_HANDLE hContext, RTS_I32 iMode, RTS_RESULT* pResult)
{
    // An unknown context handle arrives as a null pointer, which makes NewConnFromContext close
    // the socket and return ERR_PARAMETER.
    return NewConnFromContext(hSocket, Contexts().Acquire<TlsCtx>(hContext, kCtxKind), iMode, pResult);
}

namespace {

// Closes the record's handle and uncounts it on its context.
RTS_RESULT CloseConn(RTS_HANDLE h)
{
    // Declared outside the block so that the record is released after the lock: its destructor
    // runs SSL_free and may close a socket, which should not happen with the lock held.
    std::shared_ptr<void> gone;
    {
        rts::RtsLockGuard g(ConnLock());
        gone = Connections().Close(h, kConnKind);
        // A second close of the same handle ends here, so the count drops only once per
        // connection.
        if (gone == nullptr)
            return ERR_PARAMETER;
        auto* c = static_cast<TlsConn*>(gone.get());
        if (c->ctx != nullptr && c->ctx->ulConnections > 0)
            --c->ctx->ulConnections;
    }
    return ERR_OK; // the record goes when the last user lets it go, outside the lock
}

} // namespace

RTS_RESULT TlsHook(RTS_UI32 ulHook)
{
    if (ulHook == CH_EXIT3) {
        // Works on a list of handles, because the loop removes entries from the table. A handle
        // that another thread closed in the meantime is skipped by Acquire and refused by
        // CloseConn.
        for (RTS_HANDLE h : Connections().Handles()) {
            // Tries the shutdown once and does not wait for the peer's alert. The pointer c ends
            // with this statement, before the handle is closed.
            if (auto c = Connections().Acquire<TlsConn>(h, kConnKind))
                ConnShutdown(*c);
            CloseConn(h);
        }
    } else if (ulHook == CH_EXIT2) {
        for (RTS_HANDLE h : Connections().Handles())
            CloseConn(h);
        // Connections go first. The contexts are closed without a look at their counts, and one
        // still held by a connection in use lives until that lets go.
        for (RTS_HANDLE h : Contexts().Handles())
            Contexts().Close(h, kCtxKind);
    }
    return ERR_OK;
}

} // namespace rts::openssl

using namespace rts::openssl;

// ---- contexts ------------------------------------------------------------------------

TlsContext TlsCreateContext(const char* pszNamespace, RTS_RESULT* pResult)
{
    RTS_RESULT r = CmpOpenSSLCheckState("TlsCreateContext", TLS_MASK_READY);
    if (r == ERR_OK && pszNamespace == nullptr)
        r = ERR_PARAMETER;
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // Only the first 19 characters count, so two namespaces that differ after them share the same
    // settings.
    std::string ns = std::string(pszNamespace).substr(0, 19);
    bool hasCert = false, hasKey = false;
    std::string certName = Setting(ns, "Cert", "server.cer", &hasCert);
    std::string keyName = Setting(ns, "PrivateKey", "server.key", &hasKey);
    // One of the two entries is enough to make the namespace exist; the other file then gets its
    // default name.
    if (!hasCert && !hasKey) {
        TLSLOG(LOG_DEBUG, ERR_PARAMETER, "TlsCreateContext: The given namespace '%s' was not found in config file.", ns.c_str());
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // the namespace's own Method first, then the section's: one section serves client and server namespaces
    RTS_I32 method = TLS_METHOD_SERVER_TLS12;
    SettgGetIntValue(TLS_SECTION, "Method", &method, TLS_METHOD_SERVER_TLS12, 0);
    // The section's value is the default here: with section Method 9 and a namespace Method of 4
    // the result is 4, and without the namespace entry it stays 9.
    SettgGetIntValue(TLS_SECTION, (ns + ".Method").substr(0, 39).c_str(), &method, method, 0);
    char base[256] = {};
    // One less than the zero-filled buffer, which leaves room for the terminator.
    RTS_I32 baseSize = 255;
    SettgGetStringValue(TLS_SECTION, "CertStoreBase", base, &baseSize, "./PKI/", 0);
    // The folder names are appended as they are, so the setting has to end with a slash: "./PKI/"
    // gives "./PKI/cert/server.cer".
    std::string dir = base;

    // All start as null so that the shared cleanup below can free them whichever step failed; the
    // OpenSSL free functions accept null.
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY* dh = nullptr;
    SSL_CTX* sslCtx = nullptr;
    TlsContext h = RTS_INVALID_HANDLE;
    r = ERR_FAILED;
    // Runs once; each failed step logs its reason and breaks to the cleanup.
    do {
        // Certificate, key and DH parameters must all be readable here, even for a client method.
        // TlsCreateContext2Intern is less strict and can do without them for a client.
        std::string path = dir + "cert/" + certName;
        BIO* b = BIO_new_sysfile(path.c_str(), 0);
        if (b == nullptr) {
            TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to read certificate '%s' in namespace: '%s'.", path.c_str(), ns.c_str());
            break;
        }
        cert = ReadCert(b);
        BIO_free(b);
        if (cert == nullptr) {
            TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Invalid certfile type in namespace: '%s'.", ns.c_str());
            break;
        }
        path = dir + "private/" + keyName;
        b = BIO_new_sysfile(path.c_str(), 0);
        if (b == nullptr) {
            TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to read private key '%s'  in namespace: '%s'.", path.c_str(), ns.c_str());
            break;
        }
        key = ReadKey(b);
        BIO_free(b);
        if (key == nullptr) {
            TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Invalid private key type in namespace: '%s'.", ns.c_str());
            break;
        }
        path = dir + "private/" + Setting(ns, "DHParams", "dhparams.pem");
        b = BIO_new_sysfile(path.c_str(), 0);
        if (b == nullptr) {
            TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Unpossible to open DiffieHellman parameters from file '%s'. Namespace: '%s'", path.c_str(), ns.c_str());
            break;
        }
        dh = ReadDhParams(b);
        BIO_free(b);
        if (dh == nullptr) {
            TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Unable to read DiffieHellman parameters from file '%s'. Namespace: '%s'", path.c_str(), ns.c_str());
            break;
        }
        std::string ciphers = Setting(ns, "CipherList", TLS_DEFAULT_CIPHERS);
        // -1 means "not configured": VerifyModeOf then verifies the peer for a client method and
        // not for a server method.
        RTS_I32 verify = -1;
        SettgGetIntValue(TLS_SECTION, (ns + ".VerifyMode").substr(0, 39).c_str(), &verify, -1, 0);
        if (BuildSslCtx(&sslCtx, cert, key, dh, (RTS_UI32)method, ciphers.c_str(), verify, ns.c_str()) != ERR_OK) {
            TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Creating the TLS context for namespace '%s' failed.", ns.c_str());
            break;
        }
        // The mode is read back from the context, so the folders are needed only if the peer
        // really is verified; without verification they may be missing.
        if (SSL_CTX_get_verify_mode(sslCtx) & SSL_VERIFY_PEER) {
            // Borrowed from sslCtx, which keeps ownership, so it is not freed here.
            X509_STORE* store = SSL_CTX_get_cert_store(sslCtx);
            bool ok = LoadFolder(dir + "trusted/", [&](BIO* fb) {
                X509* x = ReadTrustedCert(fb);
                if (x == nullptr)
                    return false;
                // The store takes its own reference, so ours is dropped right after; the same goes
                // for the revocation lists below.
                X509_STORE_add_cert(store, x);
                X509_free(x);
                ClearErrors();
                return true;
            });
            if (!ok) {
                TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: The directory '%s' containing the trusted CAs could not be found or opend.", (dir + "trusted/").c_str());
                break;
            }
            // Counts the lists that could be parsed. The folder itself must exist, but it may be
            // empty, and revocation is then not checked.
            int crls = 0;
            ok = LoadFolder(dir + "crl/", [&](BIO* fb) {
                X509_CRL* c = ReadCrl(fb);
                if (c == nullptr)
                    return false;
                X509_STORE_add_crl(store, c);
                X509_CRL_free(c);
                ClearErrors();
                ++crls;
                return true;
            });
            if (!ok) {
                TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: The directory '%s' containing the CRLs could not be found or opend.", (dir + "crl/").c_str());
                break;
            }
            // Revocation lists loaded but never checked would accept revoked peers. The leaf's
            // issuer must have one; a CA above it is checked against its issuer's list when there
            // is one, and every CA must have one only when "VerifyUseCRL" asks for it.
            if (crls > 0) {
                RTS_I32 useCrl = 0;
                SettgGetIntValue(TLS_SECTION, "VerifyUseCRL", &useCrl, 0, 0);
                X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
                if (useCrl == 0)
                    X509_STORE_set_verify_cb(store, CrlMissingAllowedAboveLeaf);
            }
        }
        auto c = std::make_shared<TlsCtx>();
        c->pCtx = sslCtx;
        // The record owns the context now. Without this line SSL_CTX_free below would free it a
        // second time.
        sslCtx = nullptr;
        h = SaveContext(c, &r);
        if (h == RTS_INVALID_HANDLE)
            TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to save context in namespace '%s'.", ns.c_str());
    } while (false);
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(dh);
    SSL_CTX_free(sslCtx);
    RTS_SETRESULT(pResult, h != RTS_INVALID_HANDLE ? ERR_OK : ERR_FAILED);
    return h;
}

// Builds a context from a certificate handle and the caller's choices instead of the settings.
// RTS_INVALID_HANDLE for hCert means no certificate, which BuildSslCtx accepts only for a client
// method.
TlsContext TlsCreateContext2Intern(X509CertHandle hCert, RTS_UI32 ulMethod, const char* pszCipherList,
                                   RTS_I32 iVerifyFlags, TlsVerifyFunc pfVerify, void* pUser,
                                   RTS_I32 bSuppressCallback, RTS_RESULT* pResult)
{
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (hCert != RTS_INVALID_HANDLE) {
        RTS_RESULT r = CertificateWithKey(hCert, &cert, &key);
        if (r != ERR_OK) {
            // the certificate is named by its subject, so an operator knows which one lacks its key
            char subject[256] = {};
            if (auto c = CertAcquire(hCert))
                X509_NAME_oneline(X509_get_subject_name(c->x), subject, (int)sizeof(subject));
            ClearErrors();
            TLSLOG(LOG_ERROR, r, "TlsCreateContext2: Private key for certificate %s not available.", subject);
            RTS_SETRESULT(pResult, r);
            return RTS_INVALID_HANDLE;
        }
    }
    EVP_PKEY* dh = nullptr;
    // These parameters are optional: if the file is absent or cannot be parsed, dh stays null and
    // the context is built without them. Parameters that were read but fail DhParamsSafe stop the
    // context.
    if (BIO* b = BIO_new_sysfile("$.pki$/own/tls/dhparams.pem", 0)) {
        dh = ReadDhParams(b);
        BIO_free(b);
    }
    RTS_RESULT r = ERR_FAILED;
    SSL_CTX* sslCtx = nullptr;
    TlsContext h = RTS_INVALID_HANDLE;
    if (dh != nullptr && !DhParamsSafe(dh)) {
        TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext2: The available Diffie-Hellman parameters are not safe. Creating a context is not possible.");
    } else if (BuildSslCtx(&sslCtx, cert, key, dh, ulMethod, pszCipherList, iVerifyFlags, "") == ERR_OK) {
        auto c = std::make_shared<TlsCtx>();
        c->pCtx = sslCtx;
        c->pfVerify = pfVerify;
        c->pUser = pUser;
        c->bSuppress = bSuppressCallback;
        // The record is passed as a bare pointer. That holds because it owns this SSL_CTX and
        // every connection keeps the record through its ctx pointer.
        SSL_CTX_set_cert_verify_callback(sslCtx, RTS_NOTHROW_FN(TlsCertVerifyCallback), c.get()); // a throw rejects
        sslCtx = nullptr;
        h = SaveContext(c, &r);
        if (h == RTS_INVALID_HANDLE)
            TLSLOG(LOG_ERROR, ERR_FAILED, "TlsCreateContext2: Failed to save context.");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(dh);
    RTS_SETRESULT(pResult, h != RTS_INVALID_HANDLE ? ERR_OK : ERR_FAILED);
    return h;
}

TlsContext TlsCreateContext3(X509CertHandle hCert, RTS_UI32 ulMethod, const char* pszCipherList, RTS_I32 iVerifyFlags,
                             TlsVerifyFunc pfVerify, void* pUser, RTS_RESULT* pResult)
{
    // The 0 leaves pfVerify active. Only a direct call to TlsCreateContext2Intern can suppress it.
    return TlsCreateContext2Intern(hCert, ulMethod, pszCipherList, iVerifyFlags, pfVerify, pUser, 0, pResult);
}

TlsContext TlsCreateContext2(X509CertHandle hCert, RTS_UI32 ulMethod, const char* pszCipherList, RTS_I32 iVerifyFlags,
                             RTS_RESULT* pResult)
{
    // Without a transport callback the verdict of the chain check or of the store is final.
    return TlsCreateContext3(hCert, ulMethod, pszCipherList, iVerifyFlags, nullptr, nullptr, pResult);
}

RTS_RESULT TlsFreeContext(TlsContext hContext)
{
    RTS_RESULT r = CmpOpenSSLCheckState("TlsFreeContext", TLS_MASK_READY_OR_8);
    if (r != ERR_OK)
        return r;
    if (hContext == 0 || hContext == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    // Lives past the lock block, so SSL_CTX_free does not run with the lock held.
    std::shared_ptr<void> gone;
    {
        // The count is tested and the handle closed under the lock that OpenConn holds while
        // counting, so no connection can be registered between the two.
        rts::RtsLockGuard g(ConnLock());
        auto c = Contexts().Acquire<TlsCtx>(hContext, kCtxKind);
        if (c == nullptr)
            return ERR_PARAMETER;
        // The context stays valid in this case; the caller closes its connections and tries again.
        if (c->ulConnections > 0)
            return ERR_FAILED;
        gone = Contexts().Close(hContext, kCtxKind);
    }
    return ERR_OK;
}

// ---- buffer connections --------------------------------------------------------------

TlsConnection TlsBufferOpen(TlsContext hContext, RtsByteString* pIn, RtsByteString* pOut, RTS_RESULT* pResult)
{
    RTS_RESULT r = CmpOpenSSLCheckState("TlsBufferOpen", TLS_MASK_READY);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    auto ctx = Contexts().Acquire<TlsCtx>(hContext, kCtxKind);
    if (pIn == nullptr || pOut == nullptr || ctx == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    BIO* b = BIO_new_rtsbytestring();
    if (b == nullptr) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // The buffers must be attached before the first handshake step, which already reads from one
    // and writes to the other.
    BIO_rtsbytestring_set_buffers(b, pIn, pOut);
    // reading past the bytes received means "more to come", not the end
    BIO_rtsbytestring_set_retry_at_end(b, 1);
    auto c = std::make_shared<TlsConn>();
    c->kind = TLS_KIND_BUFFER;
    return OpenConn(ctx, c, b, pResult);
}

namespace {
// Buffer operations on another kind of connection give ERR_INVALID_HANDLE.
std::shared_ptr<TlsConn> BufferConn(const char* pszName, TlsConnection h, RTS_RESULT* pResult)
{
    // Asks for any kind and tests it afterwards, because ConnCheck would report a wrong kind as
    // ERR_PARAMETER, the same as an unknown handle.
    auto c = ConnCheck(pszName, h, TLS_KIND_ANY, TLS_MASK_READY_OR_8, pResult);
    if (c != nullptr && c->kind != TLS_KIND_BUFFER) {
        RTS_SETRESULT(pResult, ERR_INVALID_HANDLE);
        return nullptr;
    }
    return c;
}
} // namespace

RTS_RESULT TlsBufferDataReveived(TlsConnection hConn)
{
    RTS_RESULT r = ERR_FAILED;
    if (auto c = BufferConn("TlsBufferDataReveived", hConn, &r))
        BIO_rtsbytestring_rewind_input(c->pBio);
    // ConnCheck has set r to ERR_OK if the connection was found, and to the reason if not.
    return r;
}

RTS_RESULT TlsBufferDataSent(TlsConnection hConn)
{
    RTS_RESULT r = ERR_FAILED;
    if (auto c = BufferConn("TlsBufferDataSent", hConn, &r))
        BIO_rtsbytestring_output_sent(c->pBio);
    return r;
}

RTS_UI32 TlsBufferDataToSendAvailable(TlsConnection hConn)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = BufferConn("TlsBufferDataToSendAvailable", hConn, &r);
    // 0 stands for nothing to send as well as for a bad handle, and the reason in r is not passed
    // on.
    return c != nullptr ? BIO_rtsbytestring_data_written(c->pBio, nullptr) : 0;
}

RTS_UI32 TlsBufferNumOfWrittenBlocks(TlsConnection hConn)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_UI32 n = 0;
    // The block count comes through the second argument, and the byte count that the call returns
    // is dropped here. n stays 0 for a bad handle.
    if (auto c = BufferConn("TlsBufferNumOfWrittenBlocks", hConn, &r))
        BIO_rtsbytestring_data_written(c->pBio, &n);
    return n;
}

RTS_RESULT TlsBufferLimitToTls12(TlsConnection hConn)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = BufferConn("TlsBufferLimitToTls12", hConn, &r);
    if (c == nullptr)
        return r;
    long minVersion = SSL_get_min_proto_version(c->pSsl);
    // Lowering the maximum below the minimum would leave no usable version. A connection of method
    // 10 or 11 is pinned to TLS 1.3 and ends here, while 0, meaning no lower bound, passes.
    if (minVersion > TLS1_2_VERSION)
        return ERR_NOT_SUPPORTED;
    // Changes this connection only, not its context. It has to be called before the handshake,
    // which settles the version.
    return SSL_set_max_proto_version(c->pSsl, TLS1_2_VERSION) == 1 ? ERR_OK : ERR_FAILED;
}

// ---- steps on either carrier ----------------------------------------------------------

RTS_RESULT TlsAccept(TlsConnection hConn)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = ConnCheck("TlsAccept", hConn, TLS_KIND_ANY, TLS_MASK_READY, &r);
    // If ConnCheck finds no record, r holds its reason; otherwise the result of the handshake step
    // is returned, which may be a want result.
    return c != nullptr ? ConnAccept(*c) : r;
}

RTS_RESULT TlsConnect(TlsConnection hConn)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = ConnCheck("TlsConnect", hConn, TLS_KIND_ANY, TLS_MASK_READY, &r);
    return c != nullptr ? ConnConnect(*c) : r;
}

RTS_I32 TlsRead(TlsConnection hConn, void* pBuffer, RTS_I32 iSize, RTS_RESULT* pResult)
{
    auto c = ConnCheck("TlsRead", hConn, TLS_KIND_ANY, TLS_MASK_READY_OR_8, pResult);
    // pResult is written twice on the good path: ConnCheck sets ERR_OK, then ConnRead replaces it
    // with the outcome of the read.
    return c != nullptr ? ConnRead(*c, pBuffer, iSize, false, pResult) : 0;
}

RTS_I32 TlsWrite(TlsConnection hConn, const void* pData, RTS_I32 iSize, RTS_RESULT* pResult)
{
    auto c = ConnCheck("TlsWrite", hConn, TLS_KIND_ANY, TLS_MASK_READY_OR_8, pResult);
    return c != nullptr ? ConnWrite(*c, pData, iSize, pResult) : 0;
}

RTS_RESULT TlsShutdown(TlsConnection hConn)
{
    RTS_RESULT r = ERR_FAILED;
    auto c = ConnCheck("TlsShutdown", hConn, TLS_KIND_ANY, TLS_MASK_READY_OR_8, &r);
    return c != nullptr ? ConnShutdown(*c) : r;
}

RTS_RESULT TlsClose(TlsConnection hConn)
{
    RTS_RESULT r = ERR_FAILED;
    if (ConnCheck("TlsClose", hConn, TLS_KIND_ANY, TLS_MASK_READY_OR_8, &r) == nullptr)
        return r;
    // Sends no closing alert to the peer; call TlsShutdown first for an orderly end. If another
    // thread closes the handle after the check, CloseConn returns ERR_PARAMETER.
    return CloseConn(hConn);
}

RTS_UI32 TlsGetConnectionState(TlsConnection hConn)
{
    // Looks the handle up without a module state check, so it answers in any state. An unknown or
    // closed handle gives TLS_STATE_NEW, the same as a connection that has not started its
    // handshake.
    auto c = Connections().Acquire<TlsConn>(hConn, kConnKind);
    return c != nullptr ? c->state : TLS_STATE_NEW;
}

// Counts handles in the table, so a record that is already closed but still in use by a running
// call is not included.
RTS_UI32 TlsOpenConnections(void) { return (RTS_UI32)Connections().Count(); }
RTS_UI32 TlsOpenContexts(void) { return (RTS_UI32)Contexts().Count(); }
