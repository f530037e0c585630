// The controller's TLS 1.2 server behind the secure-channel frames: a frame
// (24-byte header, then TLS bytes) comes in as one channel message, and exactly
// one frame goes back: the server's next handshake flight, or the encrypted
// answer of the inner service to the decrypted request. One TLS session at a
// time: a frame that opens with a ClientHello starts a fresh one. Its own
// frame code, written from the wire layout, apart from the library's.
// Thread rules: one thread at a time (the controller's lock).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "SimWire.h"

namespace simctl {

constexpr uint16_t kSecureMagic = 0x7557;
constexpr size_t kSecureHeader = 24;

// A frame around TLS bytes; bigEndian writes the magic, the header-size field
// and both counts high byte first.
Bytes BuildSecureFrame(const Bytes& tls, uint32_t records, bool bigEndian);
// True when the message starts like a frame of that byte order (the magic alone).
bool LooksLikeSecureFrame(const Bytes& m, bool bigEndian);
// The TLS records in a run of TLS bytes (whole records only).
uint32_t CountTlsRecords(const Bytes& tls);

class SecureServer {
public:
    using ServiceFn = std::function<Bytes(const Bytes& request)>;
    using LogFn = std::function<void(const std::string&)>;

    SecureServer(LogFn log);
    ~SecureServer();
    SecureServer(const SecureServer&) = delete;
    SecureServer& operator=(const SecureServer&) = delete;

    // Certificate and private key from PEM files; false with the reason.
    bool Load(const std::string& certFile, const std::string& keyFile, std::string* error);
    bool Loaded() const;
    // One frame in, at most one frame out (empty: a bad frame, a failed
    // handshake or an inner service that gave nothing).
    Bytes Handle(const Bytes& frame, bool bigEndian, const ServiceFn& inner);
    // Handshakes completed and requests answered, for assertions.
    uint32_t Handshakes() const { return handshakes_; }
    uint32_t Requests() const { return requests_; }

private:
    struct Session;
    LogFn log_;
    void* ctx_ = nullptr; // SSL_CTX
    std::unique_ptr<Session> session_;
    uint32_t handshakes_ = 0;
    uint32_t requests_ = 0;
};

} // namespace simctl
