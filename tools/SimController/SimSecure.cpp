/*
 * Runs a TLS server without a socket: Handle checks a frame, feeds its TLS bytes into one memory
 * BIO, and wraps whatever OpenSSL leaves in the other as the reply frame. Until the handshake is
 * finished that output is handshake data; afterwards the decrypted request goes to the inner
 * service and its answer is encrypted. The session lives on between calls, so frames must arrive
 * in order. Load has to succeed before Handle accepts anything.
 */
#include "SimSecure.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>

namespace simctl {

namespace {

// The magic 0x7557 becomes 75 57 with be set and 57 75 without.
void Put16(uint8_t* p, uint16_t v, bool be)
{
    p[be ? 1 : 0] = uint8_t(v);
    p[be ? 0 : 1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v, bool be)
{
    for (int i = 0; i < 4; ++i)
        p[be ? 3 - i : i] = uint8_t(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p, bool be) { return be ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p, bool be)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(p[be ? 3 - i : i]) << (8 * i);
    return v;
}

// A TLS handshake record whose first message is a ClientHello.
bool OpensWithClientHello(const uint8_t* tls, size_t n) { return n >= 6 && tls[0] == 22 && tls[5] == 1; }

Bytes Drain(BIO* b)
{
    Bytes out;
    uint8_t buf[4096];
    for (int k; (k = BIO_read(b, buf, sizeof(buf))) > 0;)
        out.insert(out.end(), buf, buf + k);
    return out;
}

} // namespace

Bytes BuildSecureFrame(const Bytes& tls, uint32_t records, bool bigEndian)
{
    // Bytes not set below stay 0. Handle checks the fields at 0, 2, 12 and 20 but not the record
    // count at 16.
    Bytes f(kSecureHeader, 0);
    Put16(&f[0], kSecureMagic, bigEndian);
    Put16(&f[2], 20, bigEndian);
    Put32(&f[12], uint32_t(tls.size()), bigEndian);
    Put32(&f[16], records, bigEndian);
    f[20] = 1;
    f.insert(f.end(), tls.begin(), tls.end());
    return f;
}

bool LooksLikeSecureFrame(const Bytes& m, bool bigEndian)
{
    return m.size() >= 2 && Get16(m.data(), bigEndian) == kSecureMagic;
}

uint32_t CountTlsRecords(const Bytes& tls)
{
    uint32_t n = 0;
    // Bytes 3 and 4 of a record header hold the body length, high byte first: 01 02 means 258, so
    // the next record starts 263 bytes on.
    for (size_t at = 0; at + 5 <= tls.size(); ++n)
        at += 5 + (size_t(tls[at + 3]) << 8 | tls[at + 4]);
    return n;
}

struct SecureServer::Session {
    SSL* ssl = nullptr;
    BIO* in = nullptr;  // what the client sent, owned by ssl
    BIO* out = nullptr; // what goes back, owned by ssl
    bool counted = false;
    // Frees both BIOs too, once SSL_set_bio has handed them over.
    ~Session() { SSL_free(ssl); }
};

SecureServer::SecureServer(LogFn log) : log_(std::move(log)) {}

SecureServer::~SecureServer()
{
    session_.reset();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

bool SecureServer::Loaded() const { return ctx_ != nullptr; }

bool SecureServer::Load(const std::string& certFile, const std::string& keyFile, std::string* error)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Drops the half-built context and leaves ctx_ alone, so a failed reload keeps the earlier
    // certificate in use.
    auto fail = [&](const char* why) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        if (error)
            *error = std::string(why) + " (" + certFile + ", " + keyFile + ")";
        return false;
    };
    if (ctx == nullptr)
        return fail("no TLS context");
    // TLS 1.2 only, as the secure channel speaks it; no tickets, so every flight is one answer.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
        return fail("cannot read the certificate");
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return fail("cannot read the private key");
    // A running session holds its own reference to the old context; the new certificate counts
    // from the next session on.
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ctx_ = ctx;
    return true;
}

Bytes SecureServer::Handle(const Bytes& frame, bool bigEndian, const ServiceFn& inner)
{
    // The size test comes first, so the field reads stay inside the frame. The length must match
    // exactly: a 100-byte frame has to announce 76.
    if (ctx_ == nullptr || frame.size() < kSecureHeader || Get16(&frame[0], bigEndian) != kSecureMagic ||
        Get16(&frame[2], bigEndian) != 20 || frame[20] != 1 || Get32(&frame[12], bigEndian) != frame.size() - kSecureHeader) {
        log_("secure: bad frame");
        return {};
    }
    const uint8_t* tls = frame.data() + kSecureHeader;
    const size_t n = frame.size() - kSecureHeader;
    // A ClientHello replaces a running session, which lets a client reconnect at any time. Without
    // a session other bytes also start one, and the handshake then judges them.
    if (OpensWithClientHello(tls, n) || session_ == nullptr) {
        session_ = std::make_unique<Session>();
        session_->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        session_->in = BIO_new(BIO_s_mem());
        session_->out = BIO_new(BIO_s_mem());
        // The BIOs do not belong to ssl yet, so they are freed by hand; the reset frees ssl
        // itself.
        if (session_->ssl == nullptr || session_->in == nullptr || session_->out == nullptr) {
            BIO_free(session_->in);
            BIO_free(session_->out);
            session_.reset();
            return {};
        }
        SSL_set_bio(session_->ssl, session_->in, session_->out);
        SSL_set_accept_state(session_->ssl);
        log_("secure: new session");
    }
    Session& s = *session_;
    BIO_write(s.in, tls, int(n));
    if (!SSL_is_init_finished(s.ssl)) {
        int rc = SSL_do_handshake(s.ssl);
        // WANT_READ is the normal pause between flights: what the server has written so far goes
        // out at the end of Handle.
        if (rc != 1 && SSL_get_error(s.ssl, rc) != SSL_ERROR_WANT_READ) {
            log_("secure: handshake failed");
            ERR_clear_error();
            // Drained before the reset, which frees the BIO that holds the alert.
            Bytes alert = Drain(s.out);
            session_.reset();
            return alert.empty() ? Bytes{} : BuildSecureFrame(alert, CountTlsRecords(alert), bigEndian);
        }
        if (SSL_is_init_finished(s.ssl) && !s.counted) {
            s.counted = true;
            ++handshakes_;
            log_("secure: handshake done");
        }
    }
    // Tested again rather than as an else, because the frame that completes the handshake may
    // already carry a request.
    if (SSL_is_init_finished(s.ssl)) {
        Bytes request;
        uint8_t buf[4096];
        for (int k; (k = SSL_read(s.ssl, buf, sizeof(buf))) > 0;)
            request.insert(request.end(), buf, buf + k);
        // The read loop ends on a result of 0 or less; an error left in the queue would mislead a
        // later SSL_get_error.
        ERR_clear_error();
        if (!request.empty()) {
            ++requests_;
            Bytes reply = inner(request);
            if (!reply.empty() && SSL_write(s.ssl, reply.data(), int(reply.size())) <= 0) {
                log_("secure: write failed");
                ERR_clear_error();
            }
        }
    }
    Bytes out = Drain(s.out);
    if (out.empty())
        return {};
    return BuildSecureFrame(out, CountTlsRecords(out), bigEndian);
}

} // namespace simctl
