// Creation of key pairs with certificate requests or self-signed certificates.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "security/CmpOpenSSL/CmpX509Internal.h"

using namespace rts::openssl;

namespace {

// Used both as the starting value and as the default of the setting, so it applies when nothing is
// configured.
#define X509_MIN_KEY_DEFAULT 2048

// The key size rule and the key pair; the key record is the caller's.
RTS_RESULT MakeKey(RTS_I32 iBits, CryptoKey* pKey)
{
    RTS_I32 min = X509_MIN_KEY_DEFAULT;
    SettgGetIntValue(CMPOPENSSL_TAG, "MinAsymmetricKeySize", &min, X509_MIN_KEY_DEFAULT, 0);
    // Zero asks for the configured minimum. Without a setting, 0 becomes 2048 and 1024 is refused;
    // with the setting at 3072, 2048 is refused too.
    if (iBits == 0)
        iBits = min;
    if (iBits < min) {
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_PARAMETER, 0,
               "The minimum size of new created private keys is %d bits.", (int)min);
        return ERR_PARAMETER;
    }
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hAlgo = CryptoGetAlgorithmById(RTSCRYPTOID_RSA_NO_PADDING, &r);
    // Cleared before the algorithm handle is tested, so the caller's record is in a defined state
    // even when no key is generated.
    std::memset(pKey, 0, sizeof(*pKey));
    return hAlgo == RTS_INVALID_HANDLE ? ERR_FAILED : CryptoGenerateAsymmetricKeyPair(hAlgo, iBits, pKey, 0);
}

// Bit i of flags becomes named bit i of the X.509 KeyUsage string, which defines bits 0 to 8;
// higher flags are ignored. For example, 0x21 sets bits 0 and 5, digitalSignature and keyCertSign.
// The extension is marked critical, and the caller owns it.
X509_EXTENSION* KeyUsageExt(RTS_UI32 flags)
{
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    if (bits == nullptr)
        return nullptr;
    for (int i = 0; i < 9; ++i)
        if (flags & (1u << i))
            ASN1_BIT_STRING_set_bit(bits, i, 1);
    X509_EXTENSION* e = X509V3_EXT_i2d(NID_key_usage, 1, bits);
    ASN1_BIT_STRING_free(bits);
    return e;
}

// One OID that cannot be converted fails the whole extension, so a certificate does not end up
// with fewer usages than requested. The result is a critical extension owned by the caller.
X509_EXTENSION* EkuExt(const X509CertInfo* t)
{
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    if (eku == nullptr)
        return nullptr;
    bool ok = true;
    for (RTS_UI32 i = 0; ok && i < t->ui32ExtKeyUsages; ++i) {
        ASN1_OBJECT* o = OidToObj(&t->pExtKeyUsages[i]);
        ok = o != nullptr && sk_ASN1_OBJECT_push(eku, o) > 0;
        // A pushed object belongs to the stack and is freed with it; one that was not pushed has
        // to be freed here.
        if (!ok)
            ASN1_OBJECT_free(o);
    }
    X509_EXTENSION* e = ok ? X509V3_EXT_i2d(NID_ext_key_usage, 1, eku) : nullptr;
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return e;
}

// Collects the names in a list, encodes it and frees it; the extension holds its own encoding. The
// caller chooses criticality: the request passes 1, the self-signed certificate 0.
X509_EXTENSION* AltNameExt(const X509CertInfo* t, int crit)
{
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    if (names == nullptr)
        return nullptr;
    bool ok = true;
    for (RTS_UI32 i = 0; ok && i < t->ui32AltNames; ++i) {
        const X509AltName& a = t->pAltNames[i];
        GENERAL_NAME* g = nullptr;
        switch (a.ui16Type) {
        case X509_ALTNAME_EMAIL:
        case X509_ALTNAME_DNS:
        case X509_ALTNAME_URI: {
            // An entry without text is skipped and ok stays true, unlike a failed allocation,
            // which fails the extension.
            if (a.value.pszText == nullptr)
                break;
            ASN1_IA5STRING* s = ASN1_IA5STRING_new();
            if (s == nullptr || ASN1_STRING_set(s, a.value.pszText, -1) != 1) {
                ASN1_IA5STRING_free(s);
                ok = false;
                break;
            }
            g = GENERAL_NAME_new();
            if (g == nullptr) {
                ASN1_IA5STRING_free(s);
                ok = false;
                break;
            }
            // From here g owns s, so freeing g is enough.
            GENERAL_NAME_set0_value(g, a.ui16Type == X509_ALTNAME_EMAIL ? GEN_EMAIL
                                       : a.ui16Type == X509_ALTNAME_DNS ? GEN_DNS
                                                                        : GEN_URI,
                                    s);
            break;
        }
        case X509_ALTNAME_IP: {
            ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
            g = GENERAL_NAME_new();
            // Exactly four bytes are copied, so an IPv4 address is expected. Either allocation may
            // have failed, and the free functions accept null.
            if (s == nullptr || g == nullptr || ASN1_OCTET_STRING_set(s, a.value.abyIP, 4) != 1) {
                ASN1_OCTET_STRING_free(s);
                GENERAL_NAME_free(g);
                // The break leaves just the switch, and the push below tests g, so a freed pointer
                // must not remain in it.
                g = nullptr;
                ok = false;
                break;
            }
            GENERAL_NAME_set0_value(g, GEN_IPADD, s);
            break;
        }
        case X509_ALTNAME_RID: {
            ASN1_OBJECT* o = OidToObj(&a.value.oid);
            g = o != nullptr ? GENERAL_NAME_new() : nullptr;
            if (g == nullptr) {
                ASN1_OBJECT_free(o);
                ok = false;
                break;
            }
            GENERAL_NAME_set0_value(g, GEN_RID, o);
            break;
        }
        default:
            break; // other types are left out
        }
        // Shared by all name types; g is null for skipped and failed entries. After a successful
        // push the list owns g.
        if (g != nullptr && sk_GENERAL_NAME_push(names, g) <= 0) {
            GENERAL_NAME_free(g);
            ok = false;
        }
    }
    X509_EXTENSION* e = ok ? X509V3_EXT_i2d(NID_subject_alt_name, crit, names) : nullptr;
    GENERAL_NAMES_free(names);
    return e;
}

// Shared entry check of both creation functions. It needs the ready state, so no new keys are made
// during shutdown.
RTS_RESULT CheckCreation(const char* pszName, RTS_HANDLE hStore, const X509CertInfo* pTemplate)
{
    RTS_RESULT r = CmpOpenSSLCheckState(pszName, CMPOPENSSL_MASK_READY);
    if (r != ERR_OK)
        return r;
    if (!StoreHandleValid(hStore))
        return ERR_INVALID_HANDLE;
    return pTemplate == nullptr ? ERR_PARAMETER : ERR_OK;
}

// The identifier buffer starts empty with room for 20 bytes and is dropped on return. A caller
// that needs the id has to compute it, as X509CertCreateSelfSigned does with PublicKeyId.
RTS_RESULT StoreKey(const CryptoKey* pKey)
{
    RTS_UI8 id[20];
    RtsByteString bs{0, 20, id, 0};
    return CryptoStorePrivateKey(pKey, &bs);
}

} // namespace

RTS_RESULT X509CertCreateCSR(RTS_HANDLE hStore, RTS_HANDLE, const X509CertInfo* pTemplate, RTS_I32 iKeyBits,
                             RTS_UI16 ui16Format, RtsByteString* pOut)
{
    RTS_RESULT r = CheckCreation("X509CertCreateCSR", hStore, pTemplate);
    // The format is checked before the key is made, because RSA key generation is slow.
    if (r == ERR_OK && (pOut == nullptr || (ui16Format != X509_FORMAT_DER && ui16Format != X509_FORMAT_PEM)))
        r = ERR_PARAMETER;
    if (r != ERR_OK) {
        // Each failure path empties pOut, so the caller cannot mistake old content for a request.
        if (pOut != nullptr)
            CryptoRtsByteStringExit(pOut);
        return r;
    }
    CryptoKey key{};
    r = MakeKey(iKeyBits, &key);
    if (r != ERR_OK) {
        CryptoRtsByteStringExit(pOut);
        return r;
    }
    EVP_PKEY* pkey = KeyAcquire(&key);
    X509_REQ* req = X509_REQ_new();
    X509_NAME* subject = NameFromList(&pTemplate->subject);
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // requests have version 0, the only one the request syntax defines
    bool ok = pkey != nullptr && req != nullptr && subject != nullptr && exts != nullptr &&
              X509_REQ_set_version(req, 0) == 1 && X509_REQ_set_subject_name(req, subject) == 1 &&
              X509_REQ_set_pubkey(req, pkey) == 1;
    // The stack takes ownership of a pushed extension; a rejected one is freed here. A null
    // extension means its builder failed, so it clears ok too.
    auto push = [&](X509_EXTENSION* e) {
        if (e == nullptr || sk_X509_EXTENSION_push(exts, e) <= 0) {
            X509_EXTENSION_free(e);
            ok = false;
        }
    };
    // Zero usage leaves the extension out of the request.
    if (ok && pTemplate->ui32KeyUsage != 0)
        push(KeyUsageExt(pTemplate->ui32KeyUsage));
    if (ok && pTemplate->ui32ExtKeyUsages != 0 && pTemplate->pExtKeyUsages != nullptr)
        push(EkuExt(pTemplate));
    if (ok && pTemplate->ui32AltNames != 0 && pTemplate->pAltNames != nullptr)
        push(AltNameExt(pTemplate, 1));
    // Without extensions the request gets no extension attribute at all, rather than an empty one.
    if (ok && sk_X509_EXTENSION_num(exts) > 0)
        ok = X509_REQ_add_extensions(req, exts) == 1;
    // The signature covers the subject, the key and the extensions, so it has to come after them.
    // X509_REQ_sign returns the signature length, hence the test for more than 0.
    ok = ok && X509_REQ_sign(req, pkey, EVP_sha256()) > 0;
    BIO* b = ok ? BIO_new(BIO_s_mem()) : nullptr;
    ok = b != nullptr && (ui16Format == X509_FORMAT_DER ? i2d_X509_REQ_bio(b, req) == 1
                                                        : PEM_write_bio_X509_REQ(b, req) == 1);
    // Releases what pOut held before it is allocated again, so the caller must pass an initialised
    // byte string.
    CryptoRtsByteStringExit(pOut);
    if (ok) {
        char* data = nullptr;
        // data points into the BIO's own memory, so the copy must be made before BIO_free.
        long n = BIO_get_mem_data(b, &data);
        ok = n > 0 && CryptoRtsByteStringInit3(pOut, (RTS_UI32)n, nullptr, 1) == ERR_OK;
        if (ok) {
            std::memcpy(pOut->pByData, data, (size_t)n);
            pOut->ui32Len = (RTS_UI32)n;
        }
    }
    // The key is stored last, once the request is complete, so a failed encoding leaves no
    // orphaned key. If storing fails, the request is withdrawn too, since nobody would hold its
    // private key.
    if (ok)
        ok = StoreKey(&key) == ERR_OK;
    if (!ok)
        CryptoRtsByteStringExit(pOut);
    BIO_free(b);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_NAME_free(subject);
    X509_REQ_free(req);
    EVP_PKEY_free(pkey);
    CryptoKeyExit(&key);
    ClearErrors();
    return ok ? ERR_OK : ERR_FAILED;
}

// Makes no key and leaves the output untouched.
RTS_RESULT X509CertCreateCSRAsync(RTS_HANDLE, RTS_HANDLE, const X509CertInfo*, RTS_I32, RTS_UI16, RtsByteString*)
{
    return ERR_NOT_SUPPORTED;
}

X509CertHandle X509CertCreateSelfSigned(RTS_HANDLE hStore, RTS_HANDLE hReserved, const X509CertInfo* pTemplate,
                                        RTS_I32 iKeyBits, RTS_RESULT* pResult)
{
    RTS_RESULT r = CheckCreation("X509CertCreateSelfSigned", hStore, pTemplate);
    CryptoKey key{};
    if (r == ERR_OK)
        r = MakeKey(iKeyBits, &key);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    EVP_PKEY* pkey = KeyAcquire(&key);
    X509* x = X509_new();
    X509_NAME* subject = NameFromList(&pTemplate->subject);
    // Serves twice: as key identifier in the certificate and, if a later step fails, as the name
    // under which the stored key is deleted.
    RTS_UI8 keyId[20] = {};
    // The encoded value 2 means X.509 version 3, which extensions require.
    bool ok = pkey != nullptr && x != nullptr && subject != nullptr && X509_set_version(x, 2) == 1;
    // a random positive 64-bit serial: regenerated certificates of one subject never share issuer and serial
    if (ok) {
        RTS_UI8 serial[8];
        ok = RAND_bytes(serial, sizeof(serial)) == 1;
        // Clearing the top bit keeps the number positive, and setting the lowest bit of this first
        // byte keeps it from being zero, so the serial fills eight bytes. For example, 0x80
        // becomes 0x01 and 0xFE becomes 0x7F.
        serial[0] = (RTS_UI8)((serial[0] & 0x7F) | 0x01);
        BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof(serial), nullptr) : nullptr;
        ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
        BN_free(bn);
    }
    // Issuer and subject are the same name, which makes the certificate self-issued. Template
    // times are in milliseconds: 1700000000999 becomes 1700000000 seconds. PublicKeyId reads the
    // key from x, so it must follow X509_set_pubkey.
    ok = ok && X509_set_subject_name(x, subject) == 1 && X509_set_issuer_name(x, subject) == 1 &&
         ASN1_TIME_set(X509_getm_notBefore(x), (time_t)(pTemplate->ui64NotBefore / 1000)) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(x), (time_t)(pTemplate->ui64NotAfter / 1000)) != nullptr &&
         X509_set_pubkey(x, pkey) == 1 && PublicKeyId(x, keyId) == ERR_OK;
    // Unlike push in the request function, this assigns ok instead of just clearing it, so it may
    // be called just while ok is true; otherwise it would hide an earlier failure. X509_add_ext
    // stores a copy, so e is freed in either case.
    auto add = [&](X509_EXTENSION* e) {
        ok = e != nullptr && X509_add_ext(x, e, -1) == 1;
        X509_EXTENSION_free(e);
    };
    // Certificate signing is added to whatever the template asks for, so this extension is present
    // even when the template's usage is zero.
    if (ok)
        add(KeyUsageExt(pTemplate->ui32KeyUsage | X509_KU_KEY_CERT_SIGN));
    if (ok && pTemplate->ui32ExtKeyUsages != 0 && pTemplate->pExtKeyUsages != nullptr)
        add(EkuExt(pTemplate));
    if (ok && pTemplate->ui32AltNames != 0 && pTemplate->pAltNames != nullptr)
        add(AltNameExt(pTemplate, 0));
    if (ok) {
        ASN1_OCTET_STRING* skid = ASN1_OCTET_STRING_new();
        ok = skid != nullptr && ASN1_OCTET_STRING_set(skid, keyId, 20) == 1;
        if (ok)
            add(X509V3_EXT_i2d(NID_subject_key_identifier, 0, skid));
        AUTHORITY_KEYID* akid = ok ? AUTHORITY_KEYID_new() : nullptr;
        if (akid != nullptr) {
            // Both identifiers are equal because the certificate is its own issuer. Ownership of
            // skid moves to akid, and clearing the pointer prevents a second free below.
            akid->keyid = skid;
            skid = nullptr;
            add(X509V3_EXT_i2d(NID_authority_key_identifier, 0, akid));
            AUTHORITY_KEYID_free(akid);
        } else {
            ok = false;
        }
        ASN1_OCTET_STRING_free(skid);
    }
    if (ok) {
        BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
        // A path length of 0 allows the certificate to issue end-entity certificates but no
        // further CA below it.
        ok = bc != nullptr && (bc->pathlen = ASN1_INTEGER_new()) != nullptr && ASN1_INTEGER_set(bc->pathlen, 0) == 1;
        if (ok) {
            // DER encodes a true BOOLEAN as 0xFF.
            bc->ca = 0xFF;
            add(X509V3_EXT_i2d(NID_basic_constraints, 1, bc));
        }
        BASIC_CONSTRAINTS_free(bc);
    }
    // Must follow the last extension, since changing the certificate afterwards would invalidate
    // the signature.
    ok = ok && X509_sign(x, pkey, EVP_sha256()) > 0;
    X509CertHandle h = RTS_INVALID_HANDLE;
    if (ok) {
        h = CertFromCopy(x, X509_LEVEL_OWN, true, &r);
        ok = h != RTS_INVALID_HANDLE;
    }
    bool keyStored = false;
    if (ok)
        ok = keyStored = StoreKey(&key) == ERR_OK;
    if (ok) {
        // Comes after the key is stored, so a certificate added here already has its private key
        // in place.
        r = X509CertStoreAddCert(hStore, hReserved, h, X509_LEVEL_OWN);
        ok = r == ERR_OK;
    }
    // Undoes the finished steps: the stored key is deleted and the handle closed. A failing
    // OpenSSL step leaves r at ERR_OK, so it is turned into ERR_FAILED, while a code from
    // CertFromCopy or X509CertStoreAddCert is passed on.
    if (!ok) {
        if (keyStored) {
            RtsByteString id{20, 20, keyId, 0};
            CryptoDeletePrivateKey(&id); // no key without its certificate stays behind
        }
        if (h != RTS_INVALID_HANDLE)
            X509CertClose(h);
        h = RTS_INVALID_HANDLE;
        if (r == ERR_OK)
            r = ERR_FAILED;
    }
    X509_NAME_free(subject);
    X509_free(x);
    EVP_PKEY_free(pkey);
    CryptoKeyExit(&key);
    ClearErrors();
    // On success the caller receives the open handle h and has to close it.
    RTS_SETRESULT(pResult, ok ? ERR_OK : r);
    return h;
}

X509CertHandle X509CertCreateSelfSignedAsync(RTS_HANDLE, RTS_HANDLE, const X509CertInfo*, RTS_I32,
                                             RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
    return RTS_INVALID_HANDLE;
}
