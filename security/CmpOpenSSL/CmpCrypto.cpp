// The crypto interface: the algorithm table, byte strings, the key table and
// the operations, each a thin layer over OpenSSL's EVP functions.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "os/SysDir/SysDirItf.h"
#include "os/SysMem/SysMemItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"

namespace rts::openssl {
namespace {

// What an entry keeps of OpenSSL, in its 32 implementation bytes.
struct AlgoImpl {
    // Which of the two types this points to depends on the entry's class, so code must check the
    // class through Algo before casting it. HMAC, signature and P_SHA entries hold their digest
    // here. The RSA encryption entries, Scrypt and X25519 leave it null.
    const void* pObject; // EVP_CIPHER or EVP_MD
    RTS_I32 iPadding;    // RSA padding
    RTS_I32 iPKeyType;   // key type of key pairs and derivations
    // Digest for the OAEP padding. Null for the other paddings, and RsaSetup then leaves the OAEP
    // digest alone.
    const EVP_MD* pOaepMd;
    RTS_I32 iOverhead; // padding bytes of one RSA block
    RTS_I32 iSaltLen;  // PSS
};
// FillAlgorithms copies an AlgoImpl over abyImpl and ImplOf reads it back through a cast. A field
// added here that outgrew those bytes would overwrite the next entry.
static_assert(sizeof(AlgoImpl) <= sizeof(((CryptoAlgorithm*)nullptr)->abyImpl), "fits the entry");

// A handle given to callers is the address of one of these entries, so the table must stay in
// place. After the name come key length, block length and IV length. Digest and HMAC rows use the
// key length column for the digest size, which DigestSize reads. Names are not unique:
// "RSA-SHA256" stands for both the PKCS1 and the PSS entry, and "MD5" for a hash and an HMAC, so
// the id is what identifies an entry. The order of the rows is the order in which the enumeration
// returns them.
CryptoAlgorithm s_algos[CRYPTO_ALGORITHM_COUNT] = {
    {0x1000, RTSCRYPTOID_AES_128_CBC, "AES-128-CBC", 16, 16, 16, 0, {}},
    {0x1000, RTSCRYPTOID_AES_128_CFB, "AES-128-CFB", 16, 1, 16, 0, {}},
    {0x1000, RTSCRYPTOID_AES_256_CBC, "AES-256-CBC", 32, 16, 16, 0, {}},
    {0x1000, RTSCRYPTOID_DES_CBC, "DES-CBC", 8, 8, 8, 0, {}},
    {0x2000, RTSCRYPTOID_RSA_NO_PADDING, "RSA", 0, 0, 0, 0, {}},
    {0x2000, RTSCRYPTOID_RSA_OAEP, "RSA-OAEP", 0, 0, 0, 0, {}},
    {0x2000, RTSCRYPTOID_RSA_PKCS1, "RSA-PKCS1-V15", 0, 0, 0, 0, {}},
    {0x3000, RTSCRYPTOID_MD5, "MD5", 16, 0, 0, 0, {}},
    {0x3000, RTSCRYPTOID_SHA1, "SHA1", 20, 0, 0, 0, {}},
    {0x3000, RTSCRYPTOID_SHA224, "SHA224", 28, 0, 0, 0, {}},
    {0x3000, RTSCRYPTOID_SHA256, "SHA256", 32, 0, 0, 0, {}},
    {0x3000, RTSCRYPTOID_SHA384, "SHA384", 48, 0, 0, 0, {}},
    {0x3000, RTSCRYPTOID_SHA512, "SHA512", 64, 0, 0, 0, {}},
    {0x4000, RTSCRYPTOID_HMAC_MD5, "MD5", 16, 0, 0, 0, {}},
    {0x4000, RTSCRYPTOID_HMAC_SHA1, "SHA1", 20, 0, 0, 0, {}},
    {0x4000, RTSCRYPTOID_HMAC_SHA224, "SHA224", 28, 0, 0, 0, {}},
    {0x4000, RTSCRYPTOID_HMAC_SHA256, "SHA256", 32, 0, 0, 0, {}},
    {0x4000, RTSCRYPTOID_HMAC_SHA384, "SHA384", 48, 0, 0, 0, {}},
    {0x4000, RTSCRYPTOID_HMAC_SHA512, "SHA512", 64, 0, 0, 0, {}},
    {0x5000, RTSCRYPTOID_RSA_SHA1, "RSA-SHA1", 0, 0, 0, 0, {}},
    {0x5000, RTSCRYPTOID_RSA_SHA256, "RSA-SHA256", 0, 0, 0, 0, {}},
    {0x1000, RTSCRYPTOID_AES_256_CTR, "AES-256-CTR", 32, 1, 16, 0, {}},
    {0x5000, RTSCRYPTOID_RSA_SHA256_PSS, "RSA-SHA256", 0, 0, 0, 0, {}},
    {0x6000, RTSCRYPTOID_P_SHA1, "P_SHA1", 0, 0, 0, 0, {}},
    {0x6000, RTSCRYPTOID_P_SHA256, "P_SHA256", 0, 0, 0, 0, {}},
    {0x6000, RTSCRYPTOID_SCRYPT, "Scrypt", 0, 0, 0, 0, {}},
    {0x7000, RTSCRYPTOID_X25519, nullptr, 0, 0, 0, 0, {}},
    {0x2000, RTSCRYPTOID_RSA_OAEP_SHA256, "RSA-OAEP-SHA256", 0, 0, 0, 0, {}},
    {0x1000, RTSCRYPTOID_AES_128_CTR, "AES-128-CTR", 16, 1, 16, 0, {}},
};

// Valid after FillAlgorithms has run in CH_INIT. Before that the bytes are zero, which reads as a
// null object and no padding.
const AlgoImpl* ImplOf(const CryptoAlgorithm* a) { return reinterpret_cast<const AlgoImpl*>(a->abyImpl); }

// Completes the constant table with the values that OpenSSL hands out at run time. It builds each
// record from zero and overwrites the old one, so a repeated CH_INIT gives the same table.
void FillAlgorithms()
{
    for (CryptoAlgorithm& a : s_algos) {
        AlgoImpl im{};
        switch (a.ui32Id) {
        case RTSCRYPTOID_AES_128_CBC: im.pObject = EVP_aes_128_cbc(); break;
        case RTSCRYPTOID_AES_128_CFB: im.pObject = EVP_aes_128_cfb128(); break;
        case RTSCRYPTOID_AES_256_CBC: im.pObject = EVP_aes_256_cbc(); break;
        case RTSCRYPTOID_DES_CBC: im.pObject = EVP_des_cbc(); break;
        case RTSCRYPTOID_AES_256_CTR: im.pObject = EVP_aes_256_ctr(); break;
        case RTSCRYPTOID_AES_128_CTR: im.pObject = EVP_aes_128_ctr(); break;
        case RTSCRYPTOID_RSA_NO_PADDING: im.iPadding = RSA_NO_PADDING; break;
        case RTSCRYPTOID_RSA_OAEP:
            im.iPadding = RSA_PKCS1_OAEP_PADDING;
            im.pOaepMd = EVP_sha1();
            // OAEP costs two digests plus two bytes of each block. With SHA-1 that is 42, so a
            // 2048-bit key with 256-byte blocks carries 214 plain bytes per block. The SHA-256
            // variant costs 66 and leaves 190.
            im.iOverhead = 2 * 20 + 2;
            break;
        case RTSCRYPTOID_RSA_PKCS1:
            im.iPadding = RSA_PKCS1_PADDING;
            // PKCS1 v1.5 encryption needs at least 11 bytes per block: three fixed bytes and eight
            // random ones. A 256-byte block therefore carries up to 245 plain bytes.
            im.iOverhead = 11;
            break;
        case RTSCRYPTOID_RSA_OAEP_SHA256:
            im.iPadding = RSA_PKCS1_OAEP_PADDING;
            im.pOaepMd = EVP_sha256();
            im.iOverhead = 2 * 32 + 2;
            break;
        case RTSCRYPTOID_MD5:
        case RTSCRYPTOID_HMAC_MD5: im.pObject = EVP_md5(); break;
        case RTSCRYPTOID_SHA1:
        case RTSCRYPTOID_HMAC_SHA1:
        case RTSCRYPTOID_RSA_SHA1:
        case RTSCRYPTOID_P_SHA1: im.pObject = EVP_sha1(); break;
        case RTSCRYPTOID_SHA224:
        case RTSCRYPTOID_HMAC_SHA224: im.pObject = EVP_sha224(); break;
        case RTSCRYPTOID_SHA256:
        case RTSCRYPTOID_HMAC_SHA256:
        case RTSCRYPTOID_RSA_SHA256:
        case RTSCRYPTOID_P_SHA256: im.pObject = EVP_sha256(); break;
        case RTSCRYPTOID_RSA_SHA256_PSS:
            im.pObject = EVP_sha256();
            im.iPadding = RSA_PKCS1_PSS_PADDING;
            // As long as the SHA-256 digest. Signing and verifying both set this value, so a PSS
            // signature made elsewhere with another salt length does not verify.
            im.iSaltLen = 32;
            break;
        case RTSCRYPTOID_SHA384:
        case RTSCRYPTOID_HMAC_SHA384: im.pObject = EVP_sha384(); break;
        case RTSCRYPTOID_SHA512:
        case RTSCRYPTOID_HMAC_SHA512: im.pObject = EVP_sha512(); break;
        case RTSCRYPTOID_SCRYPT: im.iPKeyType = EVP_PKEY_SCRYPT; break;
        case RTSCRYPTOID_X25519: im.iPKeyType = EVP_PKEY_X25519; break;
        default: break;
        }
        // Must come after the switch: PSS has set its own padding there, and the signature entries
        // still at 0 get PKCS1 v1.5 here. Zero can mean "not set" because OpenSSL's RSA padding
        // constants start at 1.
        if (a.ui32Class == CRYPTO_SIGNATURE && im.iPadding == 0)
            im.iPadding = RSA_PKCS1_PADDING;
        if (a.ui32Class == CRYPTO_ASYMMETRIC || a.ui32Class == CRYPTO_SIGNATURE)
            im.iPKeyType = EVP_PKEY_RSA;
        // OpenSSL offers P_hash through its TLS1 PRF key type. The digest in pObject picks SHA-1
        // or SHA-256 when CryptoDeriveKey sets up the context.
        if (a.ui32Id == RTSCRYPTOID_P_SHA1 || a.ui32Id == RTSCRYPTOID_P_SHA256)
            im.iPKeyType = EVP_PKEY_TLS1_PRF;
        std::memcpy(a.abyImpl, &im, sizeof(im));
    }
}

// The entry behind a handle, when it is one and of the class (0: any).
const CryptoAlgorithm* Algo(RTS_HANDLE h, RTS_UI32 ulClass)
{
    // Handles come from callers and may be anything, so the pointer is checked against the table
    // before it is read. Null and pointers outside the table fail the range test.
    auto* p = static_cast<const CryptoAlgorithm*>(h);
    if (p < s_algos || p >= s_algos + CRYPTO_ALGORITHM_COUNT)
        return nullptr;
    // A pointer into the middle of an entry passes the range test but would read fields at the
    // wrong offsets. Its distance from the table start must be a whole number of entries.
    if ((reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(s_algos)) % sizeof(CryptoAlgorithm) != 0)
        return nullptr;
    if (ulClass != 0 && p->ui32Class != ulClass)
        return nullptr;
    return p;
}

// A length of zero counts as no input, even with a valid pointer. Operations that test with this,
// such as hashing and signing, therefore refuse an empty message with ERR_PARAMETER.
bool HasInput(const RtsByteString* b) { return b != nullptr && b->pByData != nullptr && b->ui32Len > 0; }

// The failure rule of every operation with an output.
RTS_RESULT Fail(RtsByteString* pOut, const RtsByteString* pIn, RTS_RESULT r)
{
    // Wipes the whole capacity, not just ui32Len, because a failed operation may have written
    // partial output without setting a length. When output and input share a buffer the wipe is
    // left out, so an in-place call refused on its arguments does not lose the caller's data. The
    // length becomes 0 either way, so the caller cannot take leftovers for a result. A null pOut
    // is allowed, and r is passed through so callers can return the call directly.
    if (pOut != nullptr) {
        if (pOut->pByData != nullptr && (pIn == nullptr || pOut->pByData != pIn->pByData))
            OPENSSL_cleanse(pOut->pByData, pOut->ui32MaxLen);
        pOut->ui32Len = 0;
    }
    ClearErrors();
    return r;
}

// Operations that take no algorithm handle.
constexpr RTS_UI32 kNoAlgorithm = 0xFFFFFFFFu;

// The opening every operation shares: the state check (its failure gives the
// check's result, or notReady when that is not ERR_OK), then unless ulClass is
// kNoAlgorithm the algorithm of that class (0: any class) or
// ERR_INVALID_HANDLE. A failure has been through the failure rule on pOut.
RTS_RESULT Opening(const char* pszName, RTS_HANDLE hAlgo, RTS_UI32 ulClass, RtsByteString* pOut,
                   const RtsByteString* pIn, const CryptoAlgorithm** ppAlgo, RTS_RESULT notReady = ERR_OK)
{
    RTS_RESULT r = CmpOpenSSLCheckState(pszName, CMPOPENSSL_MASK_READY);
    // notReady lets an operation report one fixed code, such as ERR_CRYPTO_NOT_READY, whatever the
    // state check returned. The default ERR_OK means no replacement.
    if (r != ERR_OK)
        return Fail(pOut, pIn, notReady != ERR_OK ? notReady : r);
    // ppAlgo is not touched on this path, so callers that pass kNoAlgorithm may give null for it.
    if (ulClass == kNoAlgorithm)
        return ERR_OK;
    *ppAlgo = Algo(hAlgo, ulClass);
    return *ppAlgo != nullptr ? ERR_OK : Fail(pOut, pIn, ERR_INVALID_HANDLE);
}

// Cuts the name to fit and terminates it: with iSize 4, "SHA256" becomes "SHA". The X25519 entry
// has no name and gives an empty string. Name and id are each optional, and a buffer size of 0 or
// less leaves the buffer untouched.
void CopyName(const CryptoAlgorithm* a, char* pszName, RTS_I32 iSize, RTS_UI32* pId)
{
    if (pszName != nullptr && iSize > 0) {
        const char* n = a->pszName != nullptr ? a->pszName : "";
        size_t k = std::strlen(n);
        if (k > (size_t)(iSize - 1))
            k = (size_t)(iSize - 1);
        std::memcpy(pszName, n, k);
        pszName[k] = 0;
    }
    if (pId != nullptr)
        *pId = a->ui32Id;
}

// One key of the table, taken from the key pool. The hash entry lies inside the block, so the
// block must be removed from the table before it goes back to the pool. The block owns one
// reference on pKey. The random id is what a CryptoKey of the table kind carries in place of a
// pointer.
struct KeyBlock {
    CMUtlHashEntry entry;
    RTS_UI64 id;
    EVP_PKEY* pKey;
    RTS_UI32 form;
    RTS_UI32 flags;
};
static_assert(sizeof(KeyBlock) == 64, "key blocks are 64 bytes");

// Frees every key left in the table (at its deletion).
int FreeKeyEntry(CMUtlHashEntry* e, void* pTable)
{
    // Read the block pointer before the removal and return the block last: e itself lies inside
    // that block and must not be used afterwards.
    auto* kb = static_cast<KeyBlock*>(e->pUserValue);
    CMUtlHashRemove(static_cast<CMUtlHashTable*>(pTable), e);
    EVP_PKEY_free(kb->pKey);
    MemPoolPutBlock(kb);
    return 0;
}

// Runs a digest-signing or -verifying setup with the entry's padding.
RTS_RESULT SetSignaturePadding(EVP_PKEY_CTX* pctx, const AlgoImpl* im)
{
    // Works on the context that the digest-sign or digest-verify init has just created, so it must
    // run after that init and before any data is fed in. The salt length is set for PSS alone,
    // since OpenSSL refuses it for other paddings.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, im->iPadding) <= 0)
        return ERR_FAILED;
    if (im->iPadding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, im->iSaltLen) <= 0)
        return ERR_FAILED;
    return ERR_OK;
}

// Prepares a context for RSA encryption or decryption. The order matters: OpenSSL accepts a
// padding after the init for the operation, and an OAEP digest once OAEP padding is set. A key
// that is not RSA fails at the padding call, which is how a wrong key type in the table is turned
// away.
RTS_RESULT RsaSetup(EVP_PKEY_CTX* ctx, const AlgoImpl* im, bool bEncrypt)
{
    if ((bEncrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) <= 0)
        return ERR_FAILED;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, im->iPadding) <= 0)
        return ERR_FAILED;
    if (im->pOaepMd != nullptr && SetRsaOaepDigest(ctx, im->pOaepMd) != ERR_OK)
        return ERR_FAILED;
    return ERR_OK;
}

// Shared body of CryptoSymmetricEncrypt and CryptoSymmetricDecrypt. It checks the arguments
// against the table entry, works out the room needed, answers a size query, and then runs the
// cipher in one pass. Nothing carries over between calls, so a message cannot be split over
// several of them.
RTS_RESULT Symmetric(bool bEncrypt, const char* pszName, RTS_HANDLE hAlgo, const RtsByteString* pIn,
                     const CryptoKey* pKey, const RtsByteString* pIv, RTS_BOOL bPadding, RtsByteString* pOut)
{
    const CryptoAlgorithm* a = nullptr;
    RTS_RESULT r = Opening(pszName, hAlgo, CRYPTO_SYMMETRIC, pOut, pIn, &a);
    if (r != ERR_OK)
        return r;
    // OpenSSL reads key and IV through bare pointers with no lengths, so both must match the entry
    // exactly. AES-256-CBC, for instance, needs a 32-byte key and a 16-byte IV. Keys of the table
    // kind are refused.
    if (!HasInput(pIn) || pOut == nullptr || pKey == nullptr || pKey->ui32Kind != CRYPTO_KEY_KIND_BYTES ||
        pKey->key.byteString.pByData == nullptr || pKey->key.byteString.ui32Len != a->ui32KeyLen || pIv == nullptr ||
        pIv->ui32Len != a->ui32IvLen || (a->ui32IvLen != 0 && pIv->pByData == nullptr))
        return Fail(pOut, pIn, ERR_PARAMETER);
    // The size is computed in 64 bits because rounding up can pass 32 bits: 0xFFFFFFF8 bytes in
    // 16-byte blocks round to 0x100000000, which the check below refuses.
    RTS_UI64 len = pIn->ui32Len, block = a->ui32BlockLen, size;
    if (bEncrypt) {
        // Rounds up to whole blocks. Padding adds a full extra block when the input already ends
        // on a boundary. With 16-byte blocks, 20 bytes need 32, and 32 bytes need 48 with padding
        // or 32 without. CFB and CTR have a block length of 1, so their size equals the input.
        size = (len + block - 1) / block * block;
        if (block > 1 && bPadding && len % block == 0)
            size += block;
    } else {
        if (len % block != 0)
            return Fail(pOut, pIn, ERR_PARAMETER);
        // An upper bound: with padding the plain text is shorter than this, yet the caller must
        // offer the full size. The true length is set after the final step.
        size = len;
    }
    if (size > UINT32_MAX)
        return Fail(pOut, pIn, ERR_PARAMETER);
    // A null output buffer makes this a size query. For a padded decryption the answer is the
    // upper bound, not the final length.
    if (pOut->pByData == nullptr) {
        pOut->ui32Len = (RTS_UI32)size;
        return ERR_OK;
    }
    if (pOut->ui32MaxLen < size)
        return Fail(pOut, pIn, ERR_FAILED);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return Fail(pOut, pIn, bEncrypt ? ERR_NO_MEMORY : ERR_PARAMETER);
    int n1 = 0, n2 = 0;
    // The final step writes the last block behind the n1 bytes already produced and checks or adds
    // the padding. With padding off, a block cipher fails there when the input is not a whole
    // number of blocks, so 20 bytes in CBC mode end as ERR_FAILED.
    bool ok = EVP_CipherInit_ex(ctx, static_cast<const EVP_CIPHER*>(ImplOf(a)->pObject), nullptr,
                                pKey->key.byteString.pByData, pIv->pByData, bEncrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, bPadding ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, pOut->pByData, &n1, pIn->pByData, (int)pIn->ui32Len) == 1 &&
              EVP_CipherFinal_ex(ctx, pOut->pByData + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return Fail(pOut, pIn, ERR_FAILED);
    pOut->ui32Len = (RTS_UI32)(n1 + n2);
    return ERR_OK;
}

RTS_UI32 DigestSize(const CryptoAlgorithm* a) { return a->ui32KeyLen; }

// Computes one MAC into pMac, for both signing and verifying. On entry *pLen is the room at pMac,
// on return the bytes written. The key is wrapped in a temporary EVP_PKEY because the digest-sign
// functions take their key in that form.
RTS_RESULT Hmac(const CryptoAlgorithm* a, const RtsByteString* pData, const CryptoKey* pKey, RTS_UI8* pMac,
                size_t* pLen)
{
    EVP_PKEY* mk = EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, pKey->key.byteString.pByData,
                                        (int)pKey->key.byteString.ui32Len);
    if (mk == nullptr)
        return ERR_FAILED;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md != nullptr &&
              EVP_DigestSignInit(md, nullptr, static_cast<const EVP_MD*>(ImplOf(a)->pObject), nullptr, mk) == 1 &&
              EVP_DigestSignUpdate(md, pData->pByData, pData->ui32Len) == 1 &&
              EVP_DigestSignFinal(md, pMac, pLen) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(mk);
    return ok ? ERR_OK : ERR_FAILED;
}

// The key may have any length, since HMAC accepts all of them, but it must be a byte key and not a
// reference into the key table.
bool HmacArgsOk(const RtsByteString* pData, const CryptoKey* pKey)
{
    return HasInput(pData) && pKey != nullptr && pKey->ui32Kind == CRYPTO_KEY_KIND_BYTES &&
           pKey->key.byteString.pByData != nullptr;
}

} // namespace

// ---- key table ---------------------------------------------------------------------------

EVP_PKEY* KeyAcquire(const CryptoKey* pKey, RTS_UI32* pulForm, RTS_UI32* pulFlags)
{
    // Turns a table id into a key the caller owns one reference on and must release with
    // EVP_PKEY_free. Returns null for another kind of key, an unknown id, or when the table does
    // not exist. Form and flags are optional outputs, written on success alone.
    State& s = S();
    if (pKey == nullptr || pKey->ui32Kind != CRYPTO_KEY_KIND_TABLE || !s.keysMade)
        return nullptr;
    RTS_UI64 id = pKey->key.ui64KeyId;
    rts::RtsLockGuard g(s.keyLock);
    RTS_RESULT r = ERR_FAILED;
    CMUtlHashEntry* e = CMUtlHashSearch(&s.keys, &id, sizeof(id), &r);
    if (e == nullptr || r != ERR_OK)
        return nullptr;
    auto* kb = static_cast<KeyBlock*>(e->pUserValue);
    // The reference is taken while the lock is held. Without that, CryptoKeyExit in another thread
    // could free the key between the search and its use.
    if (EVP_PKEY_up_ref(kb->pKey) != 1)
        return nullptr;
    if (pulForm != nullptr)
        *pulForm = kb->form;
    if (pulFlags != nullptr)
        *pulFlags = kb->flags;
    return kb->pKey;
}

// Puts a key into the table under a new random id and fills pKeyOut with it. It takes over the
// caller's reference on pKey in every case: on success the table owns it, on each failure it is
// freed here. Callers must not touch pKey afterwards.
RTS_RESULT KeyAdd(EVP_PKEY* pKey, RTS_UI32 ulForm, RTS_UI32 ulFlags, CryptoKey* pKeyOut)
{
    State& s = S();
    if (pKey == nullptr || pKeyOut == nullptr || !s.keysMade) {
        EVP_PKEY_free(pKey);
        return ERR_PARAMETER;
    }
    RTS_RESULT r = ERR_FAILED;
    auto* kb = static_cast<KeyBlock*>(MemPoolGetBlock2(s.hKeyPool, 1, CMPOPENSSL_TAG, &r));
    if (kb == nullptr) {
        EVP_PKEY_free(pKey);
        return ERR_NO_MEMORY;
    }
    kb->pKey = pKey;
    kb->form = ulForm;
    kb->flags = ulFlags;
    rts::RtsLockGuard g(s.keyLock);
    // Draws ids until one fits. An id of all ones is skipped, and a duplicate found by the insert
    // leads to a new draw. The lock is held throughout, and the other failures leave the loop
    // after giving back both the key and the block.
    for (;;) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&kb->id), sizeof(kb->id)) != 1) {
            EVP_PKEY_free(pKey);
            MemPoolPutBlock(kb);
            ClearErrors();
            return ERR_FAILED;
        }
        if (kb->id == ~(RTS_UI64)0)
            continue;
        r = CMUtlHashInsert2(&s.keys, &kb->entry, &kb->id, sizeof(kb->id), 1, kb);
        if (r == ERR_DUPLICATE)
            continue;
        if (r != ERR_OK) {
            EVP_PKEY_free(pKey);
            MemPoolPutBlock(kb);
            return r;
        }
        break;
    }
    // Overwrites whatever pKeyOut held without releasing it, so a caller reusing a CryptoKey must
    // call CryptoKeyExit on it first.
    std::memset(pKeyOut, 0, sizeof(*pKeyOut));
    pKeyOut->ui32Kind = CRYPTO_KEY_KIND_TABLE;
    pKeyOut->key.ui64KeyId = kb->id;
    return ERR_OK;
}

RTS_RESULT CryptoHook(RTS_UI32 ulHook)
{
    State& s = S();
    switch (ulHook) {
    case CH_INIT: {
        s.exiting = false;
        RTS_RESULT r = ERR_OK;
        // Pool and table are each made once. If CH_INIT fails halfway or comes twice, the next
        // call keeps what exists and creates the rest.
        if (s.hKeyPool == RTS_INVALID_HANDLE) {
            s.hKeyPool = MemPoolCreateDynamic(CMPOPENSSL_TAG, CMPOPENSSL_KEY_BLOCKS, sizeof(KeyBlock), &r);
            if (s.hKeyPool == RTS_INVALID_HANDLE)
                return r != ERR_OK ? r : ERR_NO_MEMORY;
        }
        if (!s.keysMade) {
            r = CMUtlHashCreate(&s.keys, CMPOPENSSL_KEY_BUCKETS, CMPOPENSSL_TAG);
            if (r != ERR_OK)
                return r;
            s.keysMade = true;
        }
        FillAlgorithms();
        return ERR_OK;
    }
    case CH_INIT2:
        // A folder that cannot be created costs a warning in the log but does not stop the start,
        // so keys held in memory keep working.
        for (const char* dir : {CRYPTO_KEY_FOLDER, CRYPTO_KEY_FOLDER_EXPORTABLE}) {
            RTS_RESULT r = SysDirCreateOwnerOnly(dir);
            if (r != ERR_OK)
                LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_WARNING, r, 0, "CmpOpenSSL: Key folder %s not available.",
                       dir);
        }
        return ERR_OK;
    case CH_INIT_COMM:
        // a restart after a stop down to the tasks passes here but not through CH_INIT
        s.exiting = false;
        return ERR_OK;
    case CH_EXIT_COMM:
        s.exiting = true;
        return ERR_OK;
    case CH_EXIT:
        // The keys go first, because FreeKeyEntry returns each block to the pool that is deleted
        // below. Clearing keysMade makes later KeyAcquire and KeyAdd calls fail at their first
        // check. An operation that still holds a key reference keeps that key until it frees it.
        if (s.keysMade) {
            rts::RtsLockGuard g(s.keyLock);
            CMUtlHashIterate(&s.keys, FreeKeyEntry, &s.keys);
            CMUtlHashDelete(&s.keys);
            s.keysMade = false;
        }
        if (s.hKeyPool != RTS_INVALID_HANDLE) {
            MemPoolDelete(s.hKeyPool, CMPOPENSSL_TAG);
            s.hKeyPool = RTS_INVALID_HANDLE;
        }
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace rts::openssl

using namespace rts::openssl;

// ---- algorithms ------------------------------------------------------------------------

RTS_HANDLE CryptoGetAlgorithmById(RTS_UI32 ui32Id, RTS_RESULT* pResult)
{
    RTS_RESULT r = Opening("CryptoGetAlgorithmById", RTS_INVALID_HANDLE, kNoAlgorithm, nullptr, nullptr, nullptr);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // Set before the search, so an unknown id also reports ERR_OK and is told apart by the
    // returned RTS_INVALID_HANDLE alone. Callers must test the handle, not just the result.
    RTS_SETRESULT(pResult, ERR_OK);
    for (CryptoAlgorithm& a : s_algos)
        if (a.ui32Id == ui32Id)
            return &a;
    return RTS_INVALID_HANDLE;
}

RTS_HANDLE CryptoGetFirstAlgorithm(RTS_UI32 ui32Class, char* pszName, RTS_I32 iNameSize, RTS_UI32* pui32Id,
                                   RTS_RESULT* pResult)
{
    RTS_RESULT r = Opening("CryptoGetFirstAlgorithm", RTS_INVALID_HANDLE, kNoAlgorithm, nullptr, nullptr, nullptr);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // As in CryptoGetAlgorithmById, a class without entries gives RTS_INVALID_HANDLE together with
    // ERR_OK.
    RTS_SETRESULT(pResult, ERR_OK);
    for (CryptoAlgorithm& a : s_algos) {
        if (a.ui32Class == ui32Class) {
            CopyName(&a, pszName, iNameSize, pui32Id);
            return &a;
        }
    }
    return RTS_INVALID_HANDLE;
}

RTS_HANDLE CryptoGetNextAlgorithm(RTS_HANDLE hAlgo, RTS_UI32 ui32Class, char* pszName, RTS_I32 iNameSize,
                                  RTS_UI32* pui32Id, RTS_RESULT* pResult)
{
    RTS_RESULT r = Opening("CryptoGetNextAlgorithm", RTS_INVALID_HANDLE, kNoAlgorithm, nullptr, nullptr, nullptr);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // hAlgo must already belong to ui32Class, since Algo compares the two. Class 0 would match any
    // entry there, so it is refused separately below.
    const CryptoAlgorithm* a = Algo(hAlgo, ui32Class);
    // Preset for both ways of ending without an entry: a bad handle and the end of the list give
    // the same result. A caller's loop therefore stops at RTS_INVALID_HANDLE.
    RTS_SETRESULT(pResult, ERR_INVALID_HANDLE);
    if (a == nullptr || ui32Class == 0)
        return RTS_INVALID_HANDLE;
    // Runs to the end of the table instead of stopping at the first entry of another class,
    // because classes are not contiguous. AES-256-CTR comes long after DES-CBC, with hashes and
    // signatures between them.
    for (CryptoAlgorithm* p = const_cast<CryptoAlgorithm*>(a) + 1; p < s_algos + CRYPTO_ALGORITHM_COUNT; ++p) {
        if (p->ui32Class == ui32Class) {
            CopyName(p, pszName, iNameSize, pui32Id);
            RTS_SETRESULT(pResult, ERR_OK);
            return p;
        }
    }
    return RTS_INVALID_HANDLE;
}

CryptoAlgorithm* CryptoGetAlgorithmInfo(RTS_HANDLE hAlgo)
{
    const CryptoAlgorithm* a = nullptr;
    if (Opening("CryptoGetAlgorithmInfo", hAlgo, 0, nullptr, nullptr, &a) != ERR_OK)
        return nullptr;
    // The live table entry and not a copy. Callers must treat it as read-only, because a change
    // would affect every later operation with that algorithm.
    return const_cast<CryptoAlgorithm*>(a);
}

// ---- byte strings and keys -----------------------------------------------------------------

RTS_RESULT CryptoRtsByteStringInit(RtsByteString* pBs)
{
    if (pBs == nullptr)
        return ERR_PARAMETER;
    std::memset(pBs, 0, sizeof(*pBs));
    return ERR_OK;
}

RTS_RESULT CryptoRtsByteStringInit3(RtsByteString* pBs, RTS_UI32 ui32Size, RTS_UI8* pData, RTS_BOOL bOutput)
{
    if (pBs == nullptr)
        return ERR_PARAMETER;
    std::memset(pBs, 0, sizeof(*pBs));
    // A supplied buffer is borrowed and never freed by CryptoRtsByteStringExit. As an output of 64
    // bytes it gets capacity 64 and length 0; as an input of 64 bytes, capacity and length are
    // both 64.
    if (pData != nullptr) {
        pBs->pByData = pData;
        pBs->ui32MaxLen = ui32Size;
        if (!bOutput)
            pBs->ui32Len = ui32Size; // supplied data without the output flag are an input
        return ERR_OK;
    }
    // Without a buffer, one is allocated, which makes sense for an output with a size above 0. The
    // string has been zeroed by now, so after a failure it is empty and may still go to
    // CryptoRtsByteStringExit.
    if (!bOutput || ui32Size == 0)
        return ERR_PARAMETER;
    RTS_RESULT r = ERR_OK;
    pBs->pByData = static_cast<RTS_UI8*>(SysMemAllocData(CMPOPENSSL_TAG, ui32Size, &r));
    if (pBs->pByData == nullptr)
        return ERR_NO_MEMORY;
    pBs->ui32MaxLen = ui32Size;
    pBs->bAllocated = 1;
    return ERR_OK;
}

RTS_RESULT CryptoRtsByteStringInit2(RtsByteString* pBs, RTS_UI32 ui32Size, RTS_UI8* pData)
{
    // Passes the output flag, so the length starts at 0 even when pData holds bytes. For an input
    // use CryptoRtsByteStringInit3 with the flag off.
    return CryptoRtsByteStringInit3(pBs, ui32Size, pData, 1);
}

RTS_RESULT CryptoRtsByteStringExit(RtsByteString* pBs)
{
    if (pBs == nullptr)
        return ERR_PARAMETER;
    // Wipes the full capacity before freeing, because earlier and longer contents may lie beyond
    // the current length. Borrowed buffers are neither wiped nor freed. The structure is zeroed
    // afterwards, so a second call finds nothing to free.
    if (pBs->bAllocated && pBs->pByData != nullptr) {
        OPENSSL_cleanse(pBs->pByData, pBs->ui32MaxLen);
        SysMemFreeData(CMPOPENSSL_TAG, pBs->pByData);
    }
    std::memset(pBs, 0, sizeof(*pBs));
    return ERR_OK;
}

RTS_I32 CryptoRtsByteStringCompare(const RtsByteString* pA, const RtsByteString* pB)
{
    // Tested before the pointer comparison, so two null arguments give 1, not equal. The length
    // decides first: a 3-byte string sorts before any 4-byte one, whatever the contents. Equal
    // lengths fall through to memcmp, so the result may be any positive or negative number.
    if (pA == nullptr || pB == nullptr)
        return 1;
    if (pA == pB)
        return 0;
    if (pA->ui32Len < pB->ui32Len)
        return -1;
    if (pA->ui32Len > pB->ui32Len)
        return 1;
    if (pA->ui32Len == 0)
        return 0;
    if (pA->pByData == nullptr || pB->pByData == nullptr)
        return 1;
    return std::memcmp(pA->pByData, pB->pByData, pA->ui32Len);
}

RTS_RESULT CryptoKeyInit(CryptoKey* pKey, const void* pValue, RTS_UI32 ui32Kind)
{
    if (pKey == nullptr || ui32Kind > CRYPTO_KEY_KIND_TABLE)
        return ERR_PARAMETER;
    std::memset(pKey, 0, sizeof(*pKey));
    pKey->ui32Kind = ui32Kind;
    // Copies the full value area whatever the kind, so pValue must point to that many readable
    // bytes even for a key id. For a byte key this copies the descriptor and not the data: both
    // then share one buffer, and if it is marked allocated, just one of them may be released.
    if (pValue != nullptr)
        std::memcpy(pKey->key.abyValue, pValue, sizeof(pKey->key.abyValue));
    return ERR_OK;
}

RTS_RESULT CryptoKeyExit(CryptoKey* pKey)
{
    if (pKey == nullptr)
        return ERR_PARAMETER;
    State& s = S();
    if (pKey->ui32Kind == CRYPTO_KEY_KIND_BYTES) {
        CryptoRtsByteStringExit(&pKey->key.byteString);
    } else if (pKey->ui32Kind == CRYPTO_KEY_KIND_TABLE && s.keysMade) {
        // Lookup and removal happen under one lock, so of two threads releasing copies of the same
        // key one finds it and the other finds nothing. An id that is no longer in the table is
        // not an error, and the call still returns ERR_OK.
        RTS_UI64 id = pKey->key.ui64KeyId;
        rts::RtsLockGuard g(s.keyLock);
        RTS_RESULT r = ERR_FAILED;
        CMUtlHashEntry* e = CMUtlHashSearch(&s.keys, &id, sizeof(id), &r);
        if (e != nullptr && r == ERR_OK) {
            auto* kb = static_cast<KeyBlock*>(e->pUserValue);
            CMUtlHashRemove(&s.keys, e);
            EVP_PKEY_free(kb->pKey); // an operation still using the key holds its own reference
            MemPoolPutBlock(kb);
        }
    }
    std::memset(pKey, 0, sizeof(*pKey));
    return ERR_OK;
}

RTS_I32 CryptoGetAsymmetricKeyLength(const CryptoKey* pKey, RTS_RESULT* pResult)
{
    RTS_RESULT r = Opening("CryptoGetAsymmetricKeyLength", RTS_INVALID_HANDLE, kNoAlgorithm, nullptr, nullptr, nullptr);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return 0;
    }
    EVP_PKEY* k = KeyAcquire(pKey);
    if (k == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    // The size in bits, 2048 for an RSA key made with the default, not the byte length of a block
    // or signature.
    int bits = EVP_PKEY_bits(k);
    EVP_PKEY_free(k);
    RTS_SETRESULT(pResult, bits > 0 ? ERR_OK : ERR_FAILED);
    return bits > 0 ? bits : 0;
}

RTS_RESULT CryptoGenerateAsymmetricKeyPair(RTS_HANDLE hAlgo, RTS_I32 iBits, CryptoKey* pKeyOut, RTS_BOOL bExportable)
{
    const CryptoAlgorithm* a = nullptr;
    RTS_RESULT r = Opening("CryptoGenerateAsymmetricKeyPair", hAlgo, 0, nullptr, nullptr, &a);
    if (r != ERR_OK)
        return r;
    if (pKeyOut == nullptr)
        return ERR_PARAMETER;
    // Opening was called with class 0, so any algorithm arrives here. RSA encryption and signature
    // entries both make plain RSA keys, and padding or digest are not bound to the key. A hash or
    // cipher handle is refused.
    bool rsa = a->ui32Class == CRYPTO_ASYMMETRIC || a->ui32Class == CRYPTO_SIGNATURE;
    if (!rsa && a->ui32Class != CRYPTO_KEY_AGREEMENT)
        return ERR_INVALID_HANDLE;
    // For RSA, 0 selects 2048 bits, and smaller values, negative ones included, are refused. For
    // X25519 iBits is ignored because the size is fixed.
    if (rsa) {
        if (iBits == 0)
            iBits = 2048;
        if (iBits < 2048)
            return ERR_INVALID_FORMAT;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(rsa ? EVP_PKEY_RSA : EVP_PKEY_X25519, nullptr);
    EVP_PKEY* k = nullptr;
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1;
    if (ok && rsa) {
        ok = EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, iBits) > 0;
        // OpenSSL calls this repeatedly during the prime search, which can take long. A return of
        // 0 from it aborts the generation, and that ends below as ERR_FAILED.
        EVP_PKEY_CTX_set_cb(ctx, KeygenProgress);
    }
    ok = ok && EVP_PKEY_keygen(ctx, &k) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(k);
        ClearErrors();
        return ERR_FAILED;
    }
    // KeyAdd takes over k, also when it fails, so nothing is freed here. The exportable flag is
    // fixed at this point, and the export functions check it later.
    return KeyAdd(k, CRYPTO_KEY_FORM_PRIVATE, bExportable ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, pKeyOut);
}

namespace {
// Encrypted PEM is refused rather than prompting on a terminal for a password.
int NoPassword(char*, int, int, void*) { return 0; }
} // namespace

RTS_RESULT CryptoImportAsymmetricKey(const RtsByteString* pData, RTS_BOOL bPem, RTS_BOOL bPrivate, CryptoKey* pKeyOut)
{
    RTS_RESULT r = Opening("CryptoImportAsymmetricKey", RTS_INVALID_HANDLE, kNoAlgorithm, nullptr, nullptr, nullptr);
    if (r != ERR_OK)
        return r;
    if (!HasInput(pData) || pKeyOut == nullptr)
        return ERR_PARAMETER;
    BIO* bio = BIO_new_rtsbytestring();
    if (bio == nullptr)
        return ERR_NO_MEMORY;
    // The BIO reads straight from the caller's byte string without a copy, so pData must stay
    // unchanged until the BIO is freed. The const is cast away for the shared signature; the null
    // second argument means there is no output.
    BIO_rtsbytestring_set_buffers(bio, const_cast<RtsByteString*>(pData), nullptr);
    EVP_PKEY* k = nullptr;
    // Public keys are expected in the SubjectPublicKeyInfo form, in PEM the "PUBLIC KEY" block.
    // Data in the wrong encoding, or a public key read with bPrivate set, gives a null key and
    // ERR_FAILED.
    if (bPrivate)
        k = bPem ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassword, nullptr) : d2i_PrivateKey_bio(bio, nullptr);
    else
        k = bPem ? PEM_read_bio_PUBKEY(bio, nullptr, NoPassword, nullptr) : d2i_PUBKEY_bio(bio, nullptr);
    BIO_free(bio);
    ClearErrors();
    if (k == nullptr)
        return ERR_FAILED;
    // An imported private key is marked exportable with no choice for the caller, unlike a
    // generated one.
    return bPrivate ? KeyAdd(k, CRYPTO_KEY_FORM_PRIVATE, CRYPTO_KEY_FLAG_EXPORTABLE, pKeyOut)
                    : KeyAdd(k, CRYPTO_KEY_FORM_PUBLIC, 0, pKeyOut);
}

RTS_RESULT CryptoExportAsymmetricKey(const CryptoKey* pKey, RTS_BOOL bPem, RTS_BOOL bPrivate, RtsByteString* pOut)
{
    RTS_RESULT r = Opening("CryptoExportAsymmetricKey", RTS_INVALID_HANDLE, kNoAlgorithm, pOut, nullptr, nullptr);
    if (r != ERR_OK)
        return r;
    if (pOut == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 form = 0, flags = 0;
    EVP_PKEY* k = KeyAcquire(pKey, &form, &flags);
    if (k == nullptr)
        return Fail(pOut, nullptr, ERR_PARAMETER);
    // A private export needs both a private key and the exportable flag. The public half can be
    // taken from either form. The reference from KeyAcquire must be released on this early way out
    // too.
    if (bPrivate && (form != CRYPTO_KEY_FORM_PRIVATE || !(flags & CRYPTO_KEY_FLAG_EXPORTABLE))) {
        EVP_PKEY_free(k);
        return Fail(pOut, nullptr, ERR_NOT_SUPPORTED);
    }
    BIO* bio = BIO_new_rtsbytestring();
    pOut->ui32Len = 0;
    BIO_rtsbytestring_set_buffers(bio, nullptr, pOut);
    int ok = 0;
    if (bio != nullptr) {
        // The null cipher and password write the private PEM unencrypted, so the caller has to
        // protect the result. CryptoImportAsymmetricKey can read it back, which it could not with
        // an encrypted PEM.
        if (bPrivate)
            ok = bPem ? PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr) : i2d_PrivateKey_bio(bio, k);
        else
            ok = bPem ? PEM_write_bio_PUBKEY(bio, k) : i2d_PUBKEY_bio(bio, k);
    }
    BIO_free(bio);
    EVP_PKEY_free(k);
    if (ok != 1)
        return Fail(pOut, nullptr, ERR_FAILED);
    return ERR_OK;
}

RTS_RESULT CryptoImportRawAsymmetricKey(RTS_HANDLE hAlgo, const RtsByteString* pRaw, RTS_BOOL bPrivate,
                                        CryptoKey* pKeyOut)
{
    const CryptoAlgorithm* a = nullptr;
    if (RTS_RESULT ro = Opening("CryptoImportRawAsymmetricKey", hAlgo, 0, nullptr, nullptr, &a, ERR_CRYPTO_NOT_READY);
        ro != ERR_OK)
        return ro;
    if ((a->ui32Class != CRYPTO_ASYMMETRIC && a->ui32Class != CRYPTO_SIGNATURE &&
                         a->ui32Class != CRYPTO_KEY_AGREEMENT))
        return ERR_INVALID_HANDLE;
    if (!HasInput(pRaw) || pKeyOut == nullptr)
        return ERR_PARAMETER;
    int type = ImplOf(a)->iPKeyType;
    // OpenSSL has raw forms for keys such as X25519 but not for RSA, so RSA handles pass the class
    // check and end here as ERR_NOT_SUPPORTED. A wrong length, other than 32 bytes for X25519,
    // gives the same result.
    EVP_PKEY* k = bPrivate ? EVP_PKEY_new_raw_private_key(type, nullptr, pRaw->pByData, pRaw->ui32Len)
                           : EVP_PKEY_new_raw_public_key(type, nullptr, pRaw->pByData, pRaw->ui32Len);
    ClearErrors();
    if (k == nullptr)
        return ERR_NOT_SUPPORTED;
    // a public key alone is kept as such, so it is never taken for a private one
    return bPrivate ? KeyAdd(k, CRYPTO_KEY_FORM_PRIVATE, CRYPTO_KEY_FLAG_EXPORTABLE, pKeyOut)
                    : KeyAdd(k, CRYPTO_KEY_FORM_PUBLIC, 0, pKeyOut);
}

RTS_RESULT CryptoExportRawAsymmetricKey(const CryptoKey* pKey, RTS_BOOL bPrivate, RtsByteString* pOut)
{
    if (RTS_RESULT ro = Opening("CryptoExportRawAsymmetricKey", RTS_INVALID_HANDLE, kNoAlgorithm, pOut, nullptr, nullptr,
                                ERR_CRYPTO_NOT_READY);
        ro != ERR_OK)
        return ro;
    if (pOut == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 form = 0, flags = 0;
    EVP_PKEY* k = KeyAcquire(pKey, &form, &flags);
    if (k == nullptr)
        return Fail(pOut, nullptr, ERR_PARAMETER);
    RTS_RESULT r = ERR_OK;
    // First asks for the length, then writes if the output is empty: a buffer present, length 0
    // and capacity above 0. In other cases the call reports the length alone, 32 for X25519. A
    // buffer that is too small gives ERR_INVALID_FORMAT. Each branch sets r instead of returning,
    // so the key is released in one place.
    size_t need = 0;
    if (bPrivate && (form != CRYPTO_KEY_FORM_PRIVATE || !(flags & CRYPTO_KEY_FLAG_EXPORTABLE)))
        r = ERR_NOT_SUPPORTED;
    else if ((bPrivate ? EVP_PKEY_get_raw_private_key(k, nullptr, &need)
                       : EVP_PKEY_get_raw_public_key(k, nullptr, &need)) != 1)
        r = ERR_NOT_SUPPORTED;
    else if (pOut->pByData != nullptr && pOut->ui32Len == 0 && pOut->ui32MaxLen > 0) {
        if (pOut->ui32MaxLen < need)
            r = ERR_INVALID_FORMAT;
        else if ((bPrivate ? EVP_PKEY_get_raw_private_key(k, pOut->pByData, &need)
                           : EVP_PKEY_get_raw_public_key(k, pOut->pByData, &need)) != 1)
            r = ERR_FAILED;
    }
    EVP_PKEY_free(k);
    if (r != ERR_OK)
        return Fail(pOut, nullptr, r);
    pOut->ui32Len = (RTS_UI32)need;
    return ERR_OK;
}

// ---- operations ----------------------------------------------------------------------------

RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ui32Count, RtsByteString* pOut)
{
    RTS_RESULT r = Opening("CryptoGenerateRandomNumber", RTS_INVALID_HANDLE, kNoAlgorithm, pOut, nullptr, nullptr);
    if (r != ERR_OK)
        return r;
    // The count is the caller's and must fit the capacity. There is no size query here, so a null
    // buffer is an error.
    if (pOut == nullptr || pOut->pByData == nullptr || ui32Count == 0 || ui32Count > pOut->ui32MaxLen)
        return Fail(pOut, nullptr, ERR_PARAMETER);
    if (RAND_bytes(pOut->pByData, (int)ui32Count) != 1)
        return Fail(pOut, nullptr, ERR_FAILED);
    pOut->ui32Len = ui32Count;
    return ERR_OK;
}

RTS_RESULT CryptoGenerateHash(RTS_HANDLE hAlgo, const RtsByteString* pData, RtsByteString* pOut)
{
    const CryptoAlgorithm* a = nullptr;
    RTS_RESULT r = Opening("CryptoGenerateHash", hAlgo, CRYPTO_HASH, pOut, pData, &a);
    if (r != ERR_OK)
        return r;
    // EVP_DigestFinal_ex does not know the size of the buffer it writes to, so the capacity must
    // be checked here: 32 bytes for SHA-256, 64 for SHA-512.
    if (!HasInput(pData) || pOut == nullptr || pOut->pByData == nullptr || pOut->ui32MaxLen < DigestSize(a))
        return Fail(pOut, pData, ERR_PARAMETER);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr)
        return Fail(pOut, pData, ERR_NO_MEMORY);
    unsigned int n = 0;
    bool ok = EVP_DigestInit_ex(md, static_cast<const EVP_MD*>(ImplOf(a)->pObject), nullptr) == 1 &&
              EVP_DigestUpdate(md, pData->pByData, pData->ui32Len) == 1 &&
              EVP_DigestFinal_ex(md, pOut->pByData, &n) == 1;
    EVP_MD_CTX_free(md);
    if (!ok)
        return Fail(pOut, pData, ERR_FAILED);
    pOut->ui32Len = n;
    return ERR_OK;
}

RTS_RESULT CryptoHMACSign(RTS_HANDLE hAlgo, const RtsByteString* pData, const CryptoKey* pKey, RtsByteString* pOut)
{
    const CryptoAlgorithm* a = nullptr;
    RTS_RESULT r = Opening("CryptoHMACSign", hAlgo, CRYPTO_HMAC, pOut, pData, &a);
    if (r != ERR_OK)
        return r;
    if (!HmacArgsOk(pData, pKey) || pOut == nullptr || pOut->pByData == nullptr || pOut->ui32MaxLen < DigestSize(a))
        return Fail(pOut, pData, ERR_PARAMETER);
    size_t n = pOut->ui32MaxLen;
    r = Hmac(a, pData, pKey, pOut->pByData, &n);
    if (r != ERR_OK)
        return Fail(pOut, pData, r);
    pOut->ui32Len = (RTS_UI32)n;
    return ERR_OK;
}

RTS_RESULT CryptoHMACVerify(RTS_HANDLE hAlgo, const RtsByteString* pData, const CryptoKey* pKey,
                            const RtsByteString* pMac)
{
    const CryptoAlgorithm* a = nullptr;
    RTS_RESULT r = Opening("CryptoHMACVerify", hAlgo, CRYPTO_HMAC, nullptr, nullptr, &a);
    if (r != ERR_OK)
        return r;
    if (!HmacArgsOk(pData, pKey) || pMac == nullptr || pMac->pByData == nullptr || pMac->ui32Len < DigestSize(a))
        return ERR_PARAMETER;
    // Large enough for the longest digest OpenSSL has, so each HMAC entry fits. The MAC is
    // recomputed here and compared, since an HMAC has no verify step of its own.
    RTS_UI8 mac[EVP_MAX_MD_SIZE];
    size_t n = sizeof(mac);
    r = Hmac(a, pData, pKey, mac, &n);
    if (r != ERR_OK)
        return r;
    // constant time, so a forger learns nothing from how long the compare took
    r = CRYPTO_memcmp(mac, pMac->pByData, DigestSize(a)) == 0 ? ERR_OK : ERR_SIGNATURE_MISMATCH;
    // The buffer holds the correct MAC for this data even when the caller's did not match, so it
    // is wiped before the stack is reused.
    OPENSSL_cleanse(mac, sizeof(mac));
    return r;
}

namespace {
// The opening of a key operation with an output: state and algorithm checked,
// input and output present, the key acquired (the caller frees it).
RTS_RESULT OpeningWithKey(const char* pszName, RTS_HANDLE hAlgo, RTS_UI32 ulClass, const RtsByteString* pIn,
                          const CryptoKey* pKey, RtsByteString* pOut, const CryptoAlgorithm** ppAlgo,
                          EVP_PKEY** ppKey)
{
    RTS_RESULT r = Opening(pszName, hAlgo, ulClass, pOut, pIn, ppAlgo);
    if (r != ERR_OK)
        return r;
    // The key is acquired last, so no failure in this function leaves a reference behind. Null
    // input or output is caught before the caller can reach its own use of them.
    if (!HasInput(pIn) || pOut == nullptr)
        return Fail(pOut, pIn, ERR_PARAMETER);
    *ppKey = KeyAcquire(pKey);
    if (*ppKey == nullptr)
        return Fail(pOut, pIn, ERR_PARAMETER);
    return ERR_OK;
}
} // namespace

RTS_RESULT CryptoSignatureGenerate(RTS_HANDLE hAlgo, const RtsByteString* pData, const CryptoKey* pKey,
                                   RtsByteString* pOut)
{
    const CryptoAlgorithm* a = nullptr;
    EVP_PKEY* k = nullptr;
    RTS_RESULT r = OpeningWithKey("CryptoSignatureGenerate", hAlgo, CRYPTO_SIGNATURE, pData, pKey, pOut, &a, &k);
    if (r != ERR_OK)
        return r;
    // An RSA signature is as long as the modulus, 256 bytes for 2048 bits. There is no size query:
    // a null buffer is reported as too small, like a short one.
    if (pOut->pByData == nullptr || pOut->ui32MaxLen < (RTS_UI32)PKeySize(k)) {
        EVP_PKEY_free(k);
        return Fail(pOut, pData, ERR_BUFFER_TOO_SMALL);
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Created by the init below and owned by md. It goes away with EVP_MD_CTX_free and must not be
    // freed on its own.
    EVP_PKEY_CTX* pctx = nullptr;
    size_t n = pOut->ui32MaxLen;
    bool ok = md != nullptr &&
              EVP_DigestSignInit(md, &pctx, static_cast<const EVP_MD*>(ImplOf(a)->pObject), nullptr, k) == 1 &&
              SetSignaturePadding(pctx, ImplOf(a)) == ERR_OK &&
              EVP_DigestSignUpdate(md, pData->pByData, pData->ui32Len) == 1 &&
              EVP_DigestSignFinal(md, pOut->pByData, &n) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    if (!ok)
        return Fail(pOut, pData, ERR_FAILED);
    pOut->ui32Len = (RTS_UI32)n;
    return ERR_OK;
}

RTS_RESULT CryptoSignatureVerify(RTS_HANDLE hAlgo, const RtsByteString* pData, const CryptoKey* pKey,
                                 const RtsByteString* pSignature)
{
    const CryptoAlgorithm* a = nullptr;
    RTS_RESULT r = Opening("CryptoSignatureVerify", hAlgo, CRYPTO_SIGNATURE, nullptr, nullptr, &a);
    if (r != ERR_OK)
        return r;
    if (!HasInput(pData) || pSignature == nullptr || pSignature->pByData == nullptr)
        return ERR_PARAMETER;
    EVP_PKEY* k = KeyAcquire(pKey);
    if (k == nullptr)
        return ERR_PARAMETER;
    // A signature of any other length cannot match an RSA key, so it is reported as a mismatch and
    // not as a bad argument.
    if (pSignature->ui32Len != (RTS_UI32)PKeySize(k)) {
        EVP_PKEY_free(k);
        return ERR_SIGNATURE_MISMATCH;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // Starts as an error, so a failure in setup or update ends as ERR_FAILED. After the final step
    // 1 means the signature fits and 0 that it does not. Keeping these apart tells a caller
    // whether the data was judged at all.
    int v = -1;
    if (md != nullptr &&
        EVP_DigestVerifyInit(md, &pctx, static_cast<const EVP_MD*>(ImplOf(a)->pObject), nullptr, k) == 1 &&
        SetSignaturePadding(pctx, ImplOf(a)) == ERR_OK &&
        EVP_DigestVerifyUpdate(md, pData->pByData, pData->ui32Len) == 1)
        v = EVP_DigestVerifyFinal(md, pSignature->pByData, pSignature->ui32Len);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    ClearErrors();
    return v == 1 ? ERR_OK : v == 0 ? ERR_SIGNATURE_MISMATCH : ERR_FAILED;
}

// Encrypts input of any length by cutting it into pieces that fit one RSA block each and writing
// the blocks one after another. CryptoAsymmetricDecrypt undoes this when it gets the whole
// sequence.
RTS_RESULT CryptoAsymmetricEncrypt(RTS_HANDLE hAlgo, const RtsByteString* pPlain, const CryptoKey* pKey,
                                   RtsByteString* pOut)
{
    const CryptoAlgorithm* a = nullptr;
    EVP_PKEY* k = nullptr;
    RTS_RESULT r = OpeningWithKey("CryptoAsymmetricEncrypt", hAlgo, CRYPTO_ASYMMETRIC, pPlain, pKey, pOut, &a, &k);
    if (r != ERR_OK)
        return r;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    r = ctx != nullptr ? RsaSetup(ctx, ImplOf(a), true) : ERR_FAILED;
    RTS_UI64 blk = (RTS_UI64)PKeySize(k);
    RTS_I64 piece = (RTS_I64)blk - ImplOf(a)->iOverhead;
    RTS_UI64 n = 0, need = 0;
    // A key too small for the padding leaves no room for data. OAEP with SHA-256 needs more than
    // 66 bytes per block. Without this check the division below would use zero or a negative
    // number.
    if (r == ERR_OK && piece <= 0)
        r = ERR_FAILED;
    if (r == ERR_OK) {
        // Number of pieces, rounded up. For 500 bytes with a 2048-bit key and OAEP with SHA-1,
        // pieces hold 214 bytes: (500 + 213) / 214 gives 3 blocks, so 768 bytes are needed. The
        // product is 64 bits wide and must fit the 32-bit length field.
        n = (pPlain->ui32Len + (RTS_UI64)piece - 1) / (RTS_UI64)piece;
        need = blk * n;
        if (need > UINT32_MAX)
            r = ERR_FAILED;
    }
    if (r == ERR_OK && pOut->pByData != nullptr) {
        if (pOut->ui32MaxLen < need)
            r = ERR_BUFFER_TOO_SMALL;
        for (RTS_UI64 i = 0; r == ERR_OK && i < n; ++i) {
            RTS_UI64 off = i * (RTS_UI64)piece;
            // The last piece may be shorter: in the example of 500 bytes the pieces are 214, 214
            // and 72. Without padding each piece is a full block, and OpenSSL refuses a shorter
            // one, so the input must then be a multiple of the block size.
            RTS_UI64 len = pPlain->ui32Len - off < (RTS_UI64)piece ? pPlain->ui32Len - off : (RTS_UI64)piece;
            size_t outLen = blk;
            if (EVP_PKEY_encrypt(ctx, pOut->pByData + blk * i, &outLen, pPlain->pByData + off, len) <= 0)
                r = ERR_FAILED;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
    if (r != ERR_OK)
        return Fail(pOut, pPlain, r);
    pOut->ui32Len = (RTS_UI32)need; // also the answer of a size query
    return ERR_OK;
}

RTS_RESULT CryptoAsymmetricDecrypt(RTS_HANDLE hAlgo, const RtsByteString* pCipher, const CryptoKey* pKey,
                                   RtsByteString* pOut)
{
    const CryptoAlgorithm* a = nullptr;
    EVP_PKEY* k = nullptr;
    RTS_RESULT r = OpeningWithKey("CryptoAsymmetricDecrypt", hAlgo, CRYPTO_ASYMMETRIC, pCipher, pKey, pOut, &a, &k);
    if (r != ERR_OK)
        return r;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    r = ctx != nullptr ? RsaSetup(ctx, ImplOf(a), false) : ERR_FAILED;
    RTS_UI32 blk = (RTS_UI32)PKeySize(k);
    RTS_UI32 total = 0;
    // The cipher text must be whole blocks. The zero test comes first because it guards the
    // remainder operation.
    if (r == ERR_OK && (blk == 0 || pCipher->ui32Len % blk != 0))
        r = ERR_FAILED;
    bool query = pOut->pByData == nullptr;
    if (r == ERR_OK && !query) {
        // The buffer must be as large as the cipher text, although the plain text is shorter. For
        // 768 bytes made of 214-byte pieces, 428 are written before the third block, which leaves
        // 340, enough for the 256 OpenSSL asks for.
        if (pOut->ui32MaxLen < pCipher->ui32Len)
            r = ERR_BUFFER_TOO_SMALL;
        for (RTS_UI32 off = 0; r == ERR_OK && off < pCipher->ui32Len; off += blk) {
            // every plain piece is at most one block, so the room left is at least a block
            size_t outLen = pOut->ui32MaxLen - total;
            if (EVP_PKEY_decrypt(ctx, pOut->pByData + total, &outLen, pCipher->pByData + off, blk) <= 0)
                r = ERR_FAILED;
            else
                total += (RTS_UI32)outLen;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
    if (r != ERR_OK)
        return Fail(pOut, pCipher, r);
    // A size query gets the cipher length, an upper bound that also satisfies the capacity check
    // above. The exact length is known after decryption.
    pOut->ui32Len = query ? pCipher->ui32Len : total;
    return ERR_OK;
}

RTS_RESULT CryptoSymmetricEncrypt(RTS_HANDLE hAlgo, const RtsByteString* pPlain, const CryptoKey* pKey,
                                  const RtsByteString* pIv, RTS_BOOL bPadding, RtsByteString* pOut)
{
    return Symmetric(true, "CryptoSymmetricEncrypt", hAlgo, pPlain, pKey, pIv, bPadding, pOut);
}

RTS_RESULT CryptoSymmetricDecrypt(RTS_HANDLE hAlgo, const RtsByteString* pCipher, const CryptoKey* pKey,
                                  const RtsByteString* pIv, RTS_BOOL bPadding, RtsByteString* pOut)
{
    return Symmetric(false, "CryptoSymmetricDecrypt", hAlgo, pCipher, pKey, pIv, bPadding, pOut);
}

// Derives as many bytes as pOut has capacity, so the caller chooses the key length through
// ui32MaxLen. The length must be 0 on entry, and there is no size query. pParams matters for
// Scrypt alone, where it must point to a CryptoScryptParams.
RTS_RESULT CryptoDeriveKey(RTS_HANDLE hAlgo, const RtsByteString* pSecret, const RtsByteString* pSeed,
                           const void* pParams, RtsByteString* pOut)
{
    const CryptoAlgorithm* a = nullptr;
    RTS_RESULT r = Opening("CryptoDeriveKey", hAlgo, CRYPTO_KDF, pOut, pSecret, &a);
    if (r != ERR_OK)
        return r;
    // The secret may be empty as long as its pointer is not null, which is why HasInput is not
    // used for it. The seed must hold at least one byte.
    if (pSecret == nullptr || pSecret->pByData == nullptr || !HasInput(pSeed) || pOut == nullptr ||
        pOut->pByData == nullptr || pOut->ui32Len != 0 || pOut->ui32MaxLen == 0)
        return Fail(pOut, pSecret, ERR_PARAMETER);
    bool scrypt = a->ui32Id == RTSCRYPTOID_SCRYPT;
    if (scrypt && pParams == nullptr)
        return Fail(pOut, pSecret, ERR_PARAMETER);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(ImplOf(a)->iPKeyType, nullptr);
    if (ctx == nullptr)
        return Fail(pOut, pSecret, ERR_NO_MEMORY);
    r = EVP_PKEY_derive_init(ctx) == 1 ? ERR_OK : ERR_FAILED;
    if (r == ERR_OK && !scrypt) {
        // With a single digest OpenSSL's TLS1 PRF is plain P_hash over secret and seed. No label
        // is added here, so a protocol that uses one must place it in front of the seed in pSeed.
        if (EVP_PKEY_CTX_set_tls1_prf_md(ctx, static_cast<const EVP_MD*>(ImplOf(a)->pObject)) <= 0 ||
            EVP_PKEY_CTX_set1_tls1_prf_secret(ctx, pSecret->pByData, (int)pSecret->ui32Len) <= 0 ||
            EVP_PKEY_CTX_add1_tls1_prf_seed(ctx, pSeed->pByData, (int)pSeed->ui32Len) <= 0)
            r = ERR_FAILED;
    } else if (r == ERR_OK) {
        auto* p = static_cast<const CryptoScryptParams*>(pParams);
        // The seed serves as the salt. N must be a power of two above 1, and memory use is about
        // 128 * N * r bytes: N = 16384 with r = 8 takes 16 MiB. Values OpenSSL does not accept end
        // as ERR_FAILED.
        if (EVP_PKEY_CTX_set1_pbe_pass(ctx, reinterpret_cast<const char*>(pSecret->pByData), (int)pSecret->ui32Len) <= 0 ||
            EVP_PKEY_CTX_set1_scrypt_salt(ctx, pSeed->pByData, (int)pSeed->ui32Len) <= 0 ||
            EVP_PKEY_CTX_set_scrypt_N(ctx, p->ui32N) <= 0 || EVP_PKEY_CTX_set_scrypt_r(ctx, p->ui32R) <= 0 ||
            EVP_PKEY_CTX_set_scrypt_p(ctx, p->ui32P) <= 0)
            r = ERR_FAILED;
    }
    size_t n = pOut->ui32MaxLen;
    if (r == ERR_OK && EVP_PKEY_derive(ctx, pOut->pByData, &n) != 1)
        r = ERR_FAILED;
    EVP_PKEY_CTX_free(ctx);
    if (r != ERR_OK)
        return Fail(pOut, pSecret, r);
    pOut->ui32Len = pOut->ui32MaxLen;
    return ERR_OK;
}

RTS_RESULT CryptoKeyAgreement(RTS_HANDLE hAlgo, const CryptoKey* pOwnKey, const CryptoKey* pPeerKey,
                              RtsByteString* pOut)
{
    const CryptoAlgorithm* a = nullptr;
    if (RTS_RESULT ro = Opening("CryptoKeyAgreement", hAlgo, CRYPTO_KEY_AGREEMENT, pOut, nullptr, &a, ERR_CRYPTO_NOT_READY);
        ro != ERR_OK)
        return ro;
    if (pOut == nullptr)
        return ERR_PARAMETER;
    // Both keys are acquired before either is checked, so one may be held while the other is null.
    // The cleanup at the end frees both, which works because EVP_PKEY_free ignores null.
    EVP_PKEY* own = KeyAcquire(pOwnKey);
    EVP_PKEY* peer = KeyAcquire(pPeerKey);
    RTS_RESULT r = own != nullptr && peer != nullptr ? ERR_OK : ERR_PARAMETER;
    EVP_PKEY_CTX* ctx = r == ERR_OK ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
    if (r == ERR_OK && (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1))
        r = ERR_FAILED;
    size_t need = 0;
    // Asks for the length of the shared secret, 32 bytes for X25519. With a null buffer this is
    // the answer to the caller's size query.
    if (r == ERR_OK && EVP_PKEY_derive(ctx, nullptr, &need) != 1)
        r = ERR_NOT_SUPPORTED;
    if (r == ERR_OK && pOut->pByData != nullptr) {
        // The buffer must be marked empty as well as large enough. What is written is the raw
        // shared secret; CryptoDeriveKey can turn it into key material.
        if (pOut->ui32Len != 0 || pOut->ui32MaxLen < need)
            r = ERR_INVALID_FORMAT;
        else if (EVP_PKEY_derive(ctx, pOut->pByData, &need) != 1)
            r = ERR_FAILED;
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
    if (r != ERR_OK)
        return Fail(pOut, nullptr, r);
    pOut->ui32Len = (RTS_UI32)need;
    return ERR_OK;
}

RTS_RESULT CryptoBase64Encode(const RtsByteString* pData, RtsByteString* pOut)
{
    RTS_RESULT r = Opening("CryptoBase64Encode", RTS_INVALID_HANDLE, kNoAlgorithm, pOut, pData, nullptr);
    if (r != ERR_OK)
        return r;
    if (!HasInput(pData) || pOut == nullptr || pOut->pByData == nullptr)
        return Fail(pOut, pData, ERR_PARAMETER);
    // Every 3 bytes started become 4 characters. For 5 bytes that is 4 * ((5 + 2) / 3) + 1 = 9.
    // EVP_EncodeBlock writes the zero as well but does not count it, so ui32Len becomes 8 while
    // the buffer must hold 9.
    RTS_UI64 need = 4 * (((RTS_UI64)pData->ui32Len + 2) / 3) + 1; // the text and its terminating zero
    if (pOut->ui32MaxLen < need || need > INT32_MAX)
        return Fail(pOut, pData, ERR_BUFFER_TOO_SMALL);
    int n = EVP_EncodeBlock(pOut->pByData, pData->pByData, (int)pData->ui32Len);
    pOut->ui32Len = (RTS_UI32)n;
    return ERR_OK;
}

RTS_RESULT CryptoBase64Decode(const RtsByteString* pText, RtsByteString* pOut)
{
    RTS_RESULT r = Opening("CryptoBase64Decode", RTS_INVALID_HANDLE, kNoAlgorithm, pOut, pText, nullptr);
    if (r != ERR_OK)
        return r;
    if (!HasInput(pText) || pOut == nullptr || pOut->pByData == nullptr || pText->ui32Len > INT32_MAX)
        return Fail(pOut, pText, ERR_PARAMETER);
    // Room for every group of 4 characters, counted before padding is known. "QUJDRA==" has 8
    // characters and needs 6 bytes although it decodes to 4. Blanks around the text count too, so
    // a trailing line break raises the requirement to 9.
    RTS_UI64 need = 3 * (((RTS_UI64)pText->ui32Len + 3) / 4);
    if (pOut->ui32MaxLen < need)
        return Fail(pOut, pText, ERR_BUFFER_TOO_SMALL);
    int n = EVP_DecodeBlock(pOut->pByData, pText->pByData, (int)pText->ui32Len);
    if (n < 0)
        return Fail(pOut, pText, ERR_FAILED);
    // EVP_DecodeBlock counts each '=' as a zero byte; they are padding, not data
    RTS_UI32 end = pText->ui32Len;
    auto blank = [](RTS_UI8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // EVP_DecodeBlock drops trailing blanks by itself, so they have to be stepped over here to
    // find the '=' signs in front of them.
    while (end > 0 && blank(pText->pByData[end - 1]))
        --end;
    int pad = 0;
    // At most two '=' can end a valid text. For "QUJDRA==" the decoder returns 6, pad becomes 2,
    // and the length is set to 4.
    while (pad < 2 && end > 0 && pText->pByData[end - 1] == '=') {
        --end;
        ++pad;
    }
    pOut->ui32Len = (RTS_UI32)(n - pad);
    return ERR_OK;
}
