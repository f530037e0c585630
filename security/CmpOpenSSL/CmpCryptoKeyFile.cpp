// Private key files: DER private keys named by the SHA-1 of the key's public
// part, in two folders of the certificate store. Files are written for their
// owner only, in folders only the owner may enter.
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

#include "os/SysDir/SysDirItf.h"
#include "os/SysFile/SysFileItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"

using namespace rts::openssl;

namespace {

// Key files are small; anything bigger is no key file of this system.
constexpr RTS_SIZE kMaxKeyFile = 64 * 1024;

// Turns each id byte into two lowercase hex digits, so the bytes 0a ff in folder F give F followed
// by "0aff.key". No separator is inserted between the folder and the digits.
std::string FileName(const char* pszFolder, const RtsByteString* pId)
{
    std::string n = pszFolder;
    // Two digits and the terminating zero.
    char hex[3];
    for (RTS_UI32 i = 0; i < pId->ui32Len; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", pId->pByData[i]);
        n += hex;
    }
    return n + ".key";
}

// A regular file with content (a size of 0 also answers for what is no file).
bool HasFile(const std::string& name)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_SIZE size = SysFileGetSize(name.c_str(), &r);
    return r == ERR_OK && size > 0;
}

// An id longer than the maximum cannot belong to a stored key, so it answers "not found" rather
// than a parameter error. This also bounds the length of the file name.
RTS_RESULT CheckId(const RtsByteString* pId)
{
    if (pId == nullptr || pId->pByData == nullptr || pId->ui32Len == 0)
        return ERR_PARAMETER;
    if (pId->ui32Len > CRYPTO_KEY_FILE_ID_MAX)
        return ERR_NOT_FOUND;
    return ERR_OK;
}

RTS_RESULT StoreFailed(RtsByteString* pIdOut, RTS_RESULT r)
{
    CryptoRtsByteStringExit(pIdOut);
    ClearErrors();
    return r;
}

} // namespace

RTS_RESULT CryptoStorePrivateKey(const CryptoKey* pKey, RtsByteString* pIdOut)
{
    RTS_RESULT r = CmpOpenSSLCheckState("CryptoStorePrivateKey", CMPOPENSSL_MASK_READY);
    if (r != ERR_OK)
        return StoreFailed(pIdOut, r);
    // The digest goes straight into the caller's buffer, and EVP_Digest is not told its capacity,
    // so the room must be checked first.
    if (pIdOut == nullptr || pIdOut->pByData == nullptr || pIdOut->ui32Len != 0 ||
        pIdOut->ui32MaxLen < CRYPTO_KEY_FILE_ID_SIZE)
        return StoreFailed(pIdOut, ERR_PARAMETER);
    RTS_UI32 form = 0, flags = 0;
    // The key obtained here is released with EVP_PKEY_free on every path below.
    EVP_PKEY* k = KeyAcquire(pKey, &form, &flags);
    if (k == nullptr)
        return StoreFailed(pIdOut, ERR_PARAMETER);
    if (form != CRYPTO_KEY_FORM_PRIVATE) {
        EVP_PKEY_free(k);
        return StoreFailed(pIdOut, ERR_NOT_SUPPORTED);
    }
    // A null pointer makes i2d_PUBKEY allocate the buffer itself, hence the OPENSSL_free
    // afterwards.
    unsigned char* der = nullptr;
    int derLen = i2d_PUBKEY(k, &der);
    unsigned int idLen = 0;
    bool ok = derLen > 0 && EVP_Digest(der, (size_t)derLen, pIdOut->pByData, &idLen, EVP_sha1(), nullptr) == 1 &&
              idLen == CRYPTO_KEY_FILE_ID_SIZE;
    OPENSSL_free(der);
    if (!ok) {
        EVP_PKEY_free(k);
        return StoreFailed(pIdOut, ERR_FAILED);
    }
    // FileName reads this length, so it must be set before the name is built.
    pIdOut->ui32Len = idLen;
    // The folder is the only record of the exportable flag; CryptoLoadPrivateKey restores the flag
    // from where it finds the file.
    const char* folder = (flags & CRYPTO_KEY_FLAG_EXPORTABLE) ? CRYPTO_KEY_FOLDER_EXPORTABLE : CRYPTO_KEY_FOLDER;
    SysDirCreateOwnerOnly(folder); // made at start-up; again here in case it went away since
    std::string name = FileName(folder, pIdOut);
    r = ERR_FAILED;
    RTS_HANDLE h = SysFileOpenOwnerOnly(name.c_str(), &r);
    BIO* bio = h != RTS_INVALID_HANDLE ? BioWrapSysFile(h) : nullptr;
    if (bio == nullptr && h != RTS_INVALID_HANDLE)
        SysFileClose(h);
    // The flush counts towards success, so a write error that shows only there still gets the file
    // deleted.
    ok = bio != nullptr && i2d_PrivateKey_bio(bio, k) == 1 && BIO_flush(bio) == 1;
    BIO_free(bio);
    EVP_PKEY_free(k);
    if (!ok) {
        // Without a handle this call has opened nothing, so a file already under that name is left
        // alone.
        if (h != RTS_INVALID_HANDLE)
            SysFileDelete(name.c_str()); // no half-written key stays behind
        return StoreFailed(pIdOut, ERR_FAILED);
    }
    return ERR_OK;
}

RTS_RESULT CryptoLoadPrivateKey(const RtsByteString* pId, CryptoKey* pKeyOut)
{
    RTS_RESULT r = CmpOpenSSLCheckState("CryptoLoadPrivateKey", CMPOPENSSL_MASK_READY);
    if (r != ERR_OK)
        return r;
    r = CheckId(pId);
    if (r != ERR_OK)
        return r;
    if (pKeyOut == nullptr)
        return ERR_PARAMETER;
    std::string name = FileName(CRYPTO_KEY_FOLDER, pId);
    bool exportable = false;
    if (!HasFile(name)) {
        name = FileName(CRYPTO_KEY_FOLDER_EXPORTABLE, pId);
        if (!HasFile(name))
            return ERR_NOT_FOUND;
        exportable = true;
    }
    RTS_RESULT rs = ERR_FAILED;
    // Checked before decoding: 65536 bytes still pass, 65537 do not.
    if (SysFileGetSize(name.c_str(), &rs) > kMaxKeyFile)
        return ERR_FAILED;
    BIO* bio = BIO_new_sysfile(name.c_str(), AM_READ);
    if (bio == nullptr)
        return ERR_FAILED;
    EVP_PKEY* k = d2i_PrivateKey_bio(bio, nullptr);
    BIO_free(bio);
    // Entries left in the thread's error queue could make a later SSL_get_error report a failure
    // that is not its own.
    ClearErrors();
    if (k == nullptr)
        return ERR_FAILED;
    return KeyAdd(k, CRYPTO_KEY_FORM_PRIVATE, exportable ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, pKeyOut);
}

// Searches the folders in the same order as CryptoLoadPrivateKey and removes at most one file per
// call.
RTS_RESULT CryptoDeletePrivateKey(const RtsByteString* pId)
{
    RTS_RESULT r = CmpOpenSSLCheckState("CryptoDeletePrivateKey", CMPOPENSSL_MASK_READY);
    if (r != ERR_OK)
        return r;
    r = CheckId(pId);
    if (r != ERR_OK)
        return r;
    for (const char* folder : {CRYPTO_KEY_FOLDER, CRYPTO_KEY_FOLDER_EXPORTABLE}) {
        std::string name = FileName(folder, pId);
        RTS_RESULT rs = ERR_FAILED;
        SysFileGetSize(name.c_str(), &rs);
        // Unlike HasFile this ignores the size, so an empty key file can be deleted although it
        // cannot be loaded.
        if (rs == ERR_OK)
            return SysFileDelete(name.c_str());
    }
    return ERR_NOT_FOUND;
}
