// The RSA key pair of the type-2 login: generated once per run, its public
// half handed out as PEM text, OAEP-SHA256 cipher text decrypted with it.
// Thread rules: one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "SimWire.h"

namespace simctl {

class RsaKey {
public:
    // A fresh key of that many bits (2048 unless asked); nothing when OpenSSL fails.
    static std::unique_ptr<RsaKey> Generate(uint32_t bits = 2048);
    ~RsaKey();
    std::string PublicPem() const;
    std::optional<Bytes> Decrypt(const uint8_t* cipher, size_t len) const;
    // For tests playing the client side.
    static std::optional<Bytes> Encrypt(const std::string& publicPem, const Bytes& plain);

private:
    explicit RsaKey(void* key) : key_(key) {}
    void* key_; // EVP_PKEY
};

} // namespace simctl
