/*
 * Wraps an OpenSSL RSA key: generation, export of the public half, and OAEP encryption and
 * decryption. An RsaKey owns its EVP_PKEY from Generate until the destructor frees it. Decrypt and
 * Encrypt share SetOaep, so both ends agree on the padding. Failures come back as a null pointer,
 * an empty string or no value.
 */
#include "SimRsa.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace simctl {

namespace {

EVP_PKEY* Key(void* k) { return static_cast<EVP_PKEY*>(k); }

bool SetOaep(EVP_PKEY_CTX* ctx)
{
    // The context must already be initialised for encryption or decryption, or OpenSSL refuses
    // these settings.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

} // namespace

std::unique_ptr<RsaKey> RsaKey::Generate(uint32_t bits)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(bits)) > 0 &&
              EVP_PKEY_keygen(ctx, &key) > 0;
    // OpenSSL's free functions accept null, so one path cleans up after a failure at any step.
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::unique_ptr<RsaKey>(new RsaKey(key));
}

RsaKey::~RsaKey() { EVP_PKEY_free(Key(key_)); }

std::string RsaKey::PublicPem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    std::string pem;
    if (bio && PEM_write_bio_PUBKEY(bio, Key(key_)) > 0) {
        // data points into the BIO's own memory, so the text is copied before BIO_free.
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        pem.assign(data, size_t(n));
    }
    BIO_free(bio);
    return pem;
}

std::optional<Bytes> RsaKey::Decrypt(const uint8_t* cipher, size_t len) const
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Key(key_), nullptr);
    size_t outLen = 0;
    std::optional<Bytes> out;
    // The call without an output buffer yields an upper bound (256 bytes for a 2048-bit key); the
    // second call sets the true length, hence the resize.
    if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 && SetOaep(ctx) &&
        EVP_PKEY_decrypt(ctx, nullptr, &outLen, cipher, len) > 0) {
        Bytes plain(outLen);
        if (EVP_PKEY_decrypt(ctx, plain.data(), &outLen, cipher, len) > 0) {
            plain.resize(outLen);
            out = std::move(plain);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

std::optional<Bytes> RsaKey::Encrypt(const std::string& publicPem, const Bytes& plain)
{
    BIO* bio = BIO_new_mem_buf(publicPem.data(), int(publicPem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key)
        return std::nullopt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t outLen = 0;
    std::optional<Bytes> out;
    // OAEP with SHA-256 takes 66 bytes of the block, so a 2048-bit key encrypts at most 256 - 66 =
    // 190 bytes; longer input ends as no value.
    if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 && SetOaep(ctx) &&
        EVP_PKEY_encrypt(ctx, nullptr, &outLen, plain.data(), plain.size()) > 0) {
        Bytes c(outLen);
        if (EVP_PKEY_encrypt(ctx, c.data(), &outLen, plain.data(), plain.size()) > 0) {
            c.resize(outLen);
            out = std::move(c);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

} // namespace simctl
