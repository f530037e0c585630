// X.509 certificates: handles, encodings, the information record, checks,
// object identifiers and key access.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <string>

#include "os/SysMem/SysMemItf.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "security/CmpOpenSSL/CmpX509Internal.h"

namespace rts::openssl {

namespace {
// Holds X.509 certificates behind handles and reads, checks, encodes and compares them with
// OpenSSL. Parsing or copying yields an X509 object that CertAdopt puts into a handle table; the
// other calls acquire a shared reference by handle and work on that, so a concurrent close cannot
// free a certificate in use. Names, identifiers and texts are copied into caller records with the
// component's allocator and must be released with X509CertInfoExit or RtsOIDClear. OpenSSL's error
// queue is cleared after calls that may fail, so old errors do not surface in later ones.
enum : RTS_UI8 { HTAG_X509_CERT = 0x35 };
constexpr RTS_UI32 kCertKind = 1;

// A function-local static is built on first use, with thread-safe initialization, so the table
// does not depend on the order in which static objects of the program are constructed.
RtsHandleTable& Certs()
{
    static RtsHandleTable t(HTAG_X509_CERT);
    return t;
}
} // namespace

// The object owns its X509. The release runs when the last shared reference goes, which may be
// after the handle was closed if a call is still working on the certificate.
CertObj::~CertObj() { X509_free(x); }

std::shared_ptr<CertObj> CertAcquire(X509CertHandle h) { return Certs().Acquire<CertObj>(h, kCertKind); }

// Removes the table's references only; a certificate held by a running call is freed when that
// call lets go of it.
void CertCloseAll()
{
    for (RTS_HANDLE h : Certs().Handles())
        Certs().Close(h, kCertKind);
}

// Takes ownership of x in every outcome, so the caller must not free it even when an invalid
// handle comes back.
X509CertHandle CertAdopt(X509* x, RTS_UI16 trust, bool hasKey, RTS_RESULT* pResult)
{
    std::shared_ptr<CertObj> o;
    try {
        o = std::make_shared<CertObj>();
    } catch (...) {
        // At this point no object owns x yet, so it has to be freed by hand. After the assignment
        // below, the destructor of CertObj does it, also when adding to the table fails.
        X509_free(x);
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    o->x = x;
    o->trust = trust;
    o->hasKey = hasKey;
    return Certs().Add(std::move(o), kCertKind, pResult);
}

// Copies by encoding to DER and parsing again, which gives an independent object with no reference
// count or cached state shared with the source. The caller owns the result; null means that
// encoding or parsing failed.
X509* CertCopy(const X509* x)
{
    unsigned char* der = nullptr;
    int len = i2d_X509(const_cast<X509*>(x), &der);
    if (len <= 0)
        return nullptr;
    // d2i_X509 moves the pointer it is given past the parsed bytes, so a second pointer is passed
    // and der keeps the address to free.
    const unsigned char* p = der;
    X509* c = d2i_X509(nullptr, &p, len);
    OPENSSL_free(der);
    if (c != nullptr)
        X509_check_purpose(c, -1, 0); // caches digest and extensions, so later readers share no lazy state
    return c;
}

// Leaves x with the caller, unlike CertAdopt: only the copy goes into the table.
X509CertHandle CertFromCopy(const X509* x, RTS_UI16 trust, bool hasKey, RTS_RESULT* pResult)
{
    X509* c = CertCopy(x);
    if (c == nullptr) {
        ClearErrors();
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    return CertAdopt(c, trust, hasKey, pResult);
}

// The SHA-1 digest as lowercase hex: 20 bytes give 40 digits plus the closing zero, hence 41
// characters.
bool CertThumbprintText(const X509* x, char (&text)[41])
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(x, EVP_sha1(), md, &n) != 1 || n != 20)
        return false;
    // Each step writes two digits and a zero, and the next step overwrites that zero. The last
    // one, i = 19, fills positions 38 and 39 and leaves the zero at 40, the end of the array.
    for (unsigned i = 0; i < 20; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", md[i]);
    return true;
}

// ---- object identifiers and texts ---------------------------------------------------------

const RTS_UI8* OidBytes(const RtsOID* o) { return o->ui32Len > X509_OID_INLINE ? o->data.pbyData : o->data.abyInline; }

// Up to X509_OID_INLINE bytes are stored in the record, longer ones in an allocated block. The
// length alone tells which member of data is valid. The target is overwritten without being
// released, so it must not own a block when passed in.
RTS_RESULT OidSet(RtsOID* o, const unsigned char* p, size_t n)
{
    std::memset(o, 0, sizeof(*o));
    if (n > X509_OID_INLINE) {
        RTS_RESULT r = ERR_NO_MEMORY;
        auto* d = static_cast<RTS_UI8*>(SysMemAllocData(CMPOPENSSL_TAG, n, &r));
        if (d == nullptr)
            return r == ERR_OK ? ERR_NO_MEMORY : r;
        std::memcpy(d, p, n);
        o->data.pbyData = d;
    } else if (n > 0) {
        std::memcpy(o->data.abyInline, p, n);
    }
    // Set last, so that after a failed allocation the length is still 0 and RtsOIDClear does not
    // try to free a block that was never stored.
    o->ui32Len = (RTS_UI32)n;
    return ERR_OK;
}

// A null object counts as an empty identifier rather than an error, so optional fields can be
// passed straight through.
RTS_RESULT OidFromObj(RtsOID* o, const ASN1_OBJECT* obj)
{
    if (obj == nullptr) {
        std::memset(o, 0, sizeof(*o));
        return ERR_OK;
    }
    return OidSet(o, OBJ_get0_data(obj), OBJ_length(obj));
}

// The created object holds its own copy of the bytes, so the record may change afterwards. The
// caller frees the object; an empty or over-long identifier gives null.
ASN1_OBJECT* OidToObj(const RtsOID* o)
{
    if (o == nullptr || o->ui32Len == 0 || o->ui32Len > 0x7FFF)
        return nullptr;
    return ASN1_OBJECT_create(NID_undef, const_cast<unsigned char*>(OidBytes(o)), (int)o->ui32Len, nullptr, nullptr);
}

// The lengths are compared first, which keeps memcmp within both buffers. Two empty identifiers
// are equal without touching their data.
bool OidEquals(const RtsOID* a, const ASN1_OBJECT* b)
{
    return b != nullptr && a->ui32Len == (RTS_UI32)OBJ_length(b) &&
           (a->ui32Len == 0 || std::memcmp(OidBytes(a), OBJ_get0_data(b), a->ui32Len) == 0);
}

// Returns a terminated copy, with a negative length treated as empty text. Null therefore has one
// meaning, out of memory, and callers report it as such.
char* TextCopy(const unsigned char* p, int n)
{
    if (n < 0)
        n = 0;
    RTS_RESULT r = ERR_OK;
    auto* t = static_cast<char*>(SysMemAllocData(CMPOPENSSL_TAG, (RTS_SIZE)n + 1, &r));
    if (t == nullptr)
        return nullptr;
    if (n > 0)
        std::memcpy(t, p, (size_t)n);
    t[n] = 0;
    return t;
}

void FreeData(void* p)
{
    if (p != nullptr)
        SysMemFreeData(CMPOPENSSL_TAG, p);
}

// Milliseconds since 1970 in UTC; timegm ignores the local time zone. 1 January 2000, 00:00 gives
// 946684800 s and so 946684800000. A missing or unreadable time and one before 1970 all give 0.
RTS_UI64 TimeMs(const ASN1_TIME* t)
{
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
        return 0;
    time_t s = timegm(&tm);
    return s < 0 ? 0 : (RTS_UI64)s * 1000u;
}

// ---- the information record ---------------------------------------------------------------------

namespace {

// Also works on a half-filled name: entries that were not reached are still zero, so their
// identifiers are empty and their text pointers null.
void ClearName(X509Name* n)
{
    for (RTS_UI32 i = 0; n->pEntries != nullptr && i < n->ui32Count; ++i) {
        RtsOIDClear(&n->pEntries[i].type);
        FreeData(n->pEntries[i].pszValue);
    }
    FreeData(n->pEntries);
    n->pEntries = nullptr;
    n->ui32Count = 0;
}

// Returns null both for n = 0 and when memory runs out, so callers test the count before treating
// null as an error. The zeroing is what lets the cleanup code walk arrays that were only partly
// filled.
template <class T> T* AllocArray(size_t n)
{
    if (n == 0)
        return nullptr;
    RTS_RESULT r = ERR_OK;
    auto* p = static_cast<T*>(SysMemAllocData(CMPOPENSSL_TAG, n * sizeof(T), &r));
    if (p != nullptr)
        std::memset(p, 0, n * sizeof(T));
    return p;
}

RTS_RESULT FillName(X509Name* out, const X509_NAME* name)
{
    int n = X509_NAME_entry_count(name);
    if (n <= 0)
        return ERR_OK;
    out->pEntries = AllocArray<X509NameEntry>((size_t)n);
    if (out->pEntries == nullptr)
        return ERR_NO_MEMORY;
    // The count is stored before the entries are filled. If an entry fails midway, ClearName then
    // visits the whole array and frees what was already copied.
    out->ui32Count = (RTS_UI32)n;
    for (int i = 0; i < n; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        if (OidFromObj(&out->pEntries[i].type, X509_NAME_ENTRY_get_object(e)) != ERR_OK)
            return ERR_NO_MEMORY;
        // the value bytes as stored; an embedded zero ends the text for readers, never the copy
        out->pEntries[i].pszValue = TextCopy(ASN1_STRING_get0_data(v), ASN1_STRING_length(v));
        if (out->pEntries[i].pszValue == nullptr)
            return ERR_NO_MEMORY;
    }
    return ERR_OK;
}

// A null result from OpenSSL means no usable extension; the record then keeps zero names and the
// call succeeds. After that point errors are carried in r instead of returned, so that the decoded
// list is freed on a single path.
RTS_RESULT FillAltNames(X509CertInfo* info, X509* x)
{
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        ClearErrors();
        return ERR_OK;
    }
    RTS_RESULT r = ERR_OK;
    int n = sk_GENERAL_NAME_num(names);
    if (n > 0) {
        info->pAltNames = AllocArray<X509AltName>((size_t)n);
        if (info->pAltNames == nullptr)
            r = ERR_NO_MEMORY;
        else
            info->ui32AltNames = (RTS_UI32)n;
    }
    for (int i = 0; r == ERR_OK && i < n; ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        X509AltName& a = info->pAltNames[i];
        switch (g->type) {
        case GEN_EMAIL:
        case GEN_DNS:
        // The type is set before the text is copied. If the copy fails, cleanup sees a text entry
        // with a null pointer, which FreeData accepts.
        case GEN_URI: {
            // each kind keeps its own type: an e-mail address is no URI to an identity check
            a.ui16Type = g->type == GEN_EMAIL ? X509_ALTNAME_EMAIL : g->type == GEN_DNS ? X509_ALTNAME_DNS
                                                                                        : X509_ALTNAME_URI;
            const ASN1_IA5STRING* s = g->d.ia5;
            a.value.pszText = TextCopy(ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
            if (a.value.pszText == nullptr)
                r = ERR_NO_MEMORY;
            break;
        }
        case GEN_IPADD:
            // only an IPv4 address fits the record; other lengths stay a zeroed entry
            if (ASN1_STRING_length(g->d.ip) == 4) {
                a.ui16Type = X509_ALTNAME_IP;
                std::memcpy(a.value.abyIP, ASN1_STRING_get0_data(g->d.ip), 4);
            }
            break;
        case GEN_RID:
            a.ui16Type = X509_ALTNAME_RID;
            r = OidFromObj(&a.value.oid, g->d.rid);
            break;
        // Other kinds keep a zeroed entry, so the array has as many entries as the extension and a
        // reader must skip those whose type is not set.
        default:
            break;
        }
    }
    GENERAL_NAMES_free(names);
    return r;
}

// Follows the scheme of FillAltNames: no extension is success with zero entries, and the count is
// stored before the identifiers so a partial result can be released.
RTS_RESULT FillEku(X509CertInfo* info, X509* x)
{
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
    if (eku == nullptr) {
        ClearErrors();
        return ERR_OK;
    }
    RTS_RESULT r = ERR_OK;
    int n = sk_ASN1_OBJECT_num(eku);
    if (n > 0) {
        info->pExtKeyUsages = AllocArray<RtsOID>((size_t)n);
        if (info->pExtKeyUsages == nullptr)
            r = ERR_NO_MEMORY;
        else
            info->ui32ExtKeyUsages = (RTS_UI32)n;
    }
    for (int i = 0; r == ERR_OK && i < n; ++i)
        r = OidFromObj(&info->pExtKeyUsages[i], sk_ASN1_OBJECT_value(eku, i));
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return r;
}

} // namespace

// Renumbers OpenSSL's flags so that bit i stands for the i-th table entry. Digital signature and
// certificate signing are entries 0 and 5, so a certificate with both gives 1 + 32 = 33.
RTS_UI32 KeyUsageOf(X509* x)
{
    // Without this test a certificate lacking the extension would look as if all usages were set,
    // because OpenSSL reports all bits for it. Here it gives 0.
    if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) == 0)
        return 0;
    RTS_UI32 ku = X509_get_key_usage(x);
    static const RTS_UI32 kBits[9] = {KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT,
                                      KU_DATA_ENCIPHERMENT, KU_KEY_AGREEMENT,   KU_KEY_CERT_SIGN,
                                      KU_CRL_SIGN,          KU_ENCIPHER_ONLY,   KU_DECIPHER_ONLY};
    RTS_UI32 out = 0;
    for (int i = 0; i < 9; ++i)
        if (ku & kBits[i])
            out |= 1u << i;
    return out;
}

// Stops at the first error and leaves what was filled in place; releasing it is the caller's duty,
// as X509CertGetContent does. The record must hold no earlier data, since its pointers are
// overwritten.
RTS_RESULT FillInfo(X509CertInfo* info, X509* x)
{
    RTS_RESULT r = FillName(&info->issuer, X509_get_issuer_name(x));
    if (r == ERR_OK)
        r = FillName(&info->subject, X509_get_subject_name(x));
    if (r == ERR_OK)
        r = FillAltNames(info, x);
    if (r == ERR_OK)
        r = FillEku(info, x);
    if (r == ERR_OK) {
        info->ui32KeyUsage = KeyUsageOf(x);
        info->ui64NotBefore = TimeMs(X509_get0_notBefore(x));
        info->ui64NotAfter = TimeMs(X509_get0_notAfter(x));
        // OBJ_nid2obj returns an entry of OpenSSL's own table, so the object is copied and not
        // freed.
        r = OidFromObj(&info->signatureAlgorithm, OBJ_nid2obj(X509_get_signature_nid(x)));
    }
    return r;
}

// True only if all requested identifiers occur in the certificate, in whatever order. An empty
// request is false, as is a certificate without the extension.
bool HasEkus(X509* x, RTS_UI32 count, const RtsOID* oids)
{
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
    ClearErrors();
    // A shorter list fails before the search: two usages requested from a certificate listing one
    // gives false. The same condition guards the loop against a null list.
    bool ok = count >= 1 && eku != nullptr && (RTS_UI32)sk_ASN1_OBJECT_num(eku) >= count;
    for (RTS_UI32 i = 0; ok && i < count; ++i) {
        bool found = false;
        for (int j = 0; !found && j < sk_ASN1_OBJECT_num(eku); ++j)
            found = OidEquals(&oids[i], sk_ASN1_OBJECT_value(eku, j));
        ok = found;
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return ok;
}

// Builds an OpenSSL name that the caller must free. A null list gives an empty name, while one
// unusable entry discards the whole name and gives null, so a partial name is never returned.
X509_NAME* NameFromList(const X509Name* pName)
{
    X509_NAME* n = X509_NAME_new();
    if (n == nullptr || pName == nullptr)
        return n;
    for (RTS_UI32 i = 0; i < pName->ui32Count && pName->pEntries != nullptr; ++i) {
        const X509NameEntry& e = pName->pEntries[i];
        ASN1_OBJECT* obj = OidToObj(&e.type);
        // Length -1 takes the text up to its zero, position -1 appends, and set 0 opens a new name
        // component, so the entries keep the order of the list.
        bool ok = obj != nullptr && e.pszValue != nullptr &&
                  X509_NAME_add_entry_by_OBJ(n, obj, MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(e.pszValue), -1, -1, 0) == 1;
        ASN1_OBJECT_free(obj);
        if (!ok) {
            X509_NAME_free(n);
            ClearErrors();
            return nullptr;
        }
    }
    return n;
}

// Serves both steps of the size query. With a null buffer it reports the length and succeeds; with
// 512 bytes for 900 bytes of data it sets the length to 900 and returns ERR_BUFFER_TOO_SMALL. The
// data pointer belongs to the BIO and is valid only until that is freed.
RTS_RESULT ToOut(BIO* b, RtsByteString* pOut)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    if (n < 0)
        return ERR_FAILED;
    if (pOut->pByData == nullptr) {
        pOut->ui32Len = (RTS_UI32)n;
        return ERR_OK;
    }
    if ((RTS_UI32)n > pOut->ui32MaxLen) {
        pOut->ui32Len = (RTS_UI32)n; // the size it needs; nothing is written
        return ERR_BUFFER_TOO_SMALL;
    }
    if (n > 0)
        std::memcpy(pOut->pByData, data, (size_t)n);
    pOut->ui32Len = (RTS_UI32)n;
    return ERR_OK;
}

} // namespace rts::openssl

using namespace rts::openssl;

// ---- handles --------------------------------------------------------------------------------

X509CertHandle X509ParseCertificate(const RtsByteString* pBytes, RTS_UI16 ui16Format, RTS_RESULT* pResult)
{
    RTS_RESULT r = CmpOpenSSLCheckState("X509ParseCertificate", CMPOPENSSL_MASK_READY);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // The upper bound protects the casts below: BIO_new_mem_buf takes an int, and a larger length
    // would turn negative.
    if (pBytes == nullptr || pBytes->pByData == nullptr || pBytes->ui32Len == 0 || pBytes->ui32Len > 0x7FFFFFFF) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    X509* x = nullptr;
    if (ui16Format == X509_FORMAT_DER) {
        const unsigned char* p = pBytes->pByData;
        x = d2i_X509(nullptr, &p, (long)pBytes->ui32Len);
    } else if (ui16Format == X509_FORMAT_PEM) {
        // The memory BIO reads the caller's bytes in place, so they have to stay unchanged until
        // the parse is done.
        BIO* b = BIO_new_mem_buf(pBytes->pByData, (int)pBytes->ui32Len);
        if (b != nullptr)
            x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
    }
    // Bad data and an unknown format both end here, since x stays null when neither branch ran.
    if (x == nullptr) {
        ClearErrors();
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // Fills the cached extension data while this thread is still the only one that knows the
    // certificate, as CertCopy does for copies.
    X509_check_purpose(x, -1, 0);
    ClearErrors();
    // Marked as outside any store and without a key, so X509CertGetPrivateKey refuses this handle.
    return CertAdopt(x, X509_LEVEL_NOT_IN_STORE, false, pResult);
}

RTS_RESULT X509CertClose(X509CertHandle hCert)
{
    return Certs().Close(hCert, kCertKind) != nullptr ? ERR_OK : ERR_INVALID_HANDLE;
}

namespace {
// The state check, then the handle's object.
std::shared_ptr<CertObj> Checked(const char* pszName, X509CertHandle h, RTS_RESULT* pResult,
                                 RTS_UI32 ulMask = CMPOPENSSL_MASK_READY)
{
    // A null name skips the state check and leaves only the handle lookup.
    RTS_RESULT r = pszName != nullptr ? CmpOpenSSLCheckState(pszName, ulMask) : ERR_OK;
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return nullptr;
    }
    auto c = CertAcquire(h);
    RTS_SETRESULT(pResult, c != nullptr ? ERR_OK : ERR_INVALID_HANDLE);
    return c;
}
} // namespace

RTS_RESULT X509CertGetBinary(X509CertHandle hCert, RTS_UI16 ui16Format, RtsByteString* pOut)
{
    RTS_RESULT r = ERR_OK;
    auto c = Checked("X509CertGetBinary", hCert, &r);
    if (c == nullptr)
        return r;
    // A null buffer asks for the size, but only with both lengths zero; a null pointer with a
    // claimed length is a contradiction and is refused.
    if (pOut == nullptr || (pOut->pByData == nullptr && (pOut->ui32Len != 0 || pOut->ui32MaxLen != 0)))
        return ERR_PARAMETER;
    if (ui16Format != X509_FORMAT_DER && ui16Format != X509_FORMAT_PEM)
        return ERR_PARAMETER;
    BIO* b = BIO_new(BIO_s_mem());
    if (b == nullptr)
        return ERR_NO_MEMORY;
    bool ok = ui16Format == X509_FORMAT_DER ? i2d_X509_bio(b, c->x) == 1 : PEM_write_bio_X509(b, c->x) == 1;
    // ToOut copies the bytes out, which is why the BIO can be freed directly afterwards.
    r = ok ? ToOut(b, pOut) : ERR_FAILED;
    BIO_free(b);
    ClearErrors();
    return r;
}

// Has to run before the first X509CertGetContent, which releases the pointers it finds in the
// record; an uninitialized record would make it free arbitrary addresses. The size must match
// exactly.
RTS_RESULT X509CertInfoInit(X509CertInfo* pInfo, RTS_UI32 ui32Size)
{
    if (pInfo == nullptr || ui32Size != X509_CERT_INFO_SIZE)
        return ERR_PARAMETER;
    std::memset(pInfo, 0, sizeof(*pInfo));
    pInfo->ui32Size = ui32Size;
    return ERR_OK;
}

// Releases everything the record owns and then zeroes it, size included. A second call finds
// nothing to free, and the record needs X509CertInfoInit before it can be filled again.
RTS_RESULT X509CertInfoExit(X509CertInfo* pInfo)
{
    if (pInfo == nullptr)
        return ERR_PARAMETER;
    ClearName(&pInfo->issuer);
    ClearName(&pInfo->subject);
    for (RTS_UI32 i = 0; pInfo->pAltNames != nullptr && i < pInfo->ui32AltNames; ++i) {
        X509AltName& a = pInfo->pAltNames[i];
        // The type tells which member of the value is valid. Address entries and entries without a
        // type own no memory.
        if (a.ui16Type == X509_ALTNAME_EMAIL || a.ui16Type == X509_ALTNAME_DNS || a.ui16Type == X509_ALTNAME_URI)
            FreeData(a.value.pszText);
        else if (a.ui16Type == X509_ALTNAME_RID)
            RtsOIDClear(&a.value.oid);
    }
    FreeData(pInfo->pAltNames);
    for (RTS_UI32 i = 0; pInfo->pExtKeyUsages != nullptr && i < pInfo->ui32ExtKeyUsages; ++i)
        RtsOIDClear(&pInfo->pExtKeyUsages[i]);
    FreeData(pInfo->pExtKeyUsages);
    RtsOIDClear(&pInfo->signatureAlgorithm);
    std::memset(pInfo, 0, sizeof(*pInfo));
    return ERR_OK;
}

RTS_RESULT X509CertGetContent(X509CertHandle hCert, X509CertInfo* pInfo)
{
    RTS_RESULT r = ERR_OK;
    auto c = Checked("X509CertGetContent", hCert, &r);
    if (c == nullptr)
        return r;
    if (pInfo == nullptr || pInfo->ui32Size != X509_CERT_INFO_SIZE)
        return ERR_PARAMETER;
    X509CertInfoExit(pInfo); // a record filled before is filled anew, not leaked
    pInfo->ui32Size = X509_CERT_INFO_SIZE;
    r = FillInfo(pInfo, c->x);
    // On failure the partial content is released and the size restored, so the caller gets an
    // empty record that can be used again directly.
    if (r != ERR_OK) {
        X509CertInfoExit(pInfo);
        pInfo->ui32Size = X509_CERT_INFO_SIZE;
    }
    return r;
}

// 1 only for two open handles with equal certificates. A bad handle or component state also gives
// 0, so 0 alone does not show that the certificates differ.
RTS_I32 X509CertCompare(X509CertHandle hA, X509CertHandle hB)
{
    if (CmpOpenSSLCheckState("X509CertCompare", CMPOPENSSL_MASK_READY) != ERR_OK)
        return 0;
    auto a = CertAcquire(hA);
    auto b = CertAcquire(hB);
    return a != nullptr && b != nullptr && X509_cmp(a->x, b->x) == 0 ? 1 : 0;
}

// ---- checks ------------------------------------------------------------------------------------

RTS_I32 X509CertCheckHost(X509CertHandle hCert, const char* pszHost, RTS_UI32 ui32Flags, RTS_RESULT* pResult)
{
    auto c = CertAcquire(hCert);
    if (c == nullptr || pszHost == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    // The result code covers the arguments only. ERR_OK with return value 0 means that the check
    // ran and the host did not match.
    RTS_SETRESULT(pResult, ERR_OK);
    // Length 0 lets OpenSSL measure the name itself, and only the five lowest flag bits are passed
    // on. OpenSSL returns negative values for internal errors; comparing with 1 makes those count
    // as no match.
    int ok = X509_check_host(c->x, pszHost, 0, ui32Flags & 0x1F, nullptr);
    ClearErrors();
    return ok == 1 ? 1 : 0;
}

RTS_I32 X509CertCheckIP(X509CertHandle hCert, const RTS_UI8* pbyIPv4, RTS_UI32 ui32Flags, RTS_RESULT* pResult)
{
    auto c = CertAcquire(hCert);
    if (c == nullptr || pbyIPv4 == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    // The 4 is the length of an IPv4 address, so pbyIPv4 must point to at least four bytes in
    // network order.
    int ok = X509_check_ip(c->x, pbyIPv4, 4, ui32Flags & 1);
    ClearErrors();
    return ok == 1 ? 1 : 0;
}

RTS_I32 X509CertHasExtendedKeyUsage(X509CertHandle hCert, RTS_UI32 ui32Count, const RtsOID* pOids,
                                    RTS_RESULT* pResult)
{
    if (pOids == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_RESULT r = ERR_OK;
    auto c = Checked("X509CertHasExtendedKeyUsage", hCert, &r);
    RTS_SETRESULT(pResult, r);
    // A failed lookup and a missing usage both return 0; the result code set just before tells
    // them apart.
    return c != nullptr && HasEkus(c->x, ui32Count, pOids) ? 1 : 0;
}

RTS_I32 X509CertIsDateValid(X509CertHandle hCert, RTS_RESULT* pResult)
{
    RTS_RESULT r = ERR_OK;
    auto c = Checked("X509CertIsDateValid", hCert, &r);
    RTS_SETRESULT(pResult, r);
    // X509_cmp_current_time is negative for a past time, positive for a future one and 0 on error.
    // The strict comparisons therefore make an unreadable date count as not valid.
    return c != nullptr && X509_cmp_current_time(X509_get0_notBefore(c->x)) < 0 &&
                   X509_cmp_current_time(X509_get0_notAfter(c->x)) > 0
               ? 1
               : 0;
}

RTS_I32 X509CertIsSelfSigned(X509CertHandle hCert, RTS_RESULT* pResult)
{
    RTS_RESULT r = ERR_OK;
    auto c = Checked("X509CertIsSelfSigned", hCert, &r);
    RTS_SETRESULT(pResult, r);
    // Decided by the names alone: the answer is 1 when issuer and subject are equal, and no
    // signature is computed.
    return c != nullptr && X509_NAME_cmp(X509_get_issuer_name(c->x), X509_get_subject_name(c->x)) == 0 ? 1 : 0;
}

RTS_RESULT X509CertGetThumbprint(X509CertHandle hCert, RTS_UI32* pui32Algo, RtsByteString* pOut)
{
    RTS_RESULT r = ERR_OK;
    auto c = Checked("X509CertGetThumbprint", hCert, &r);
    if (c == nullptr)
        return r;
    if (pui32Algo == nullptr || pOut == nullptr)
        return ERR_PARAMETER;
    *pui32Algo = RTSCRYPTOID_SHA1;
    // The algorithm is already set at this point, so a size query with a null buffer returns both
    // the algorithm and the 20 bytes needed.
    if (pOut->pByData == nullptr) {
        pOut->ui32Len = 20;
        return ERR_OK;
    }
    if (pOut->ui32MaxLen < 20)
        return ERR_BUFFER_TOO_SMALL;
    unsigned int n = 0;
    if (X509_digest(c->x, EVP_sha1(), pOut->pByData, &n) != 1 || n != 20) {
        ClearErrors();
        return ERR_FAILED;
    }
    pOut->ui32Len = 20;
    return ERR_OK;
}

// ---- keys ----------------------------------------------------------------------------------------

RTS_RESULT X509CertGetPublicKey(X509CertHandle hCert, CryptoKey* pKey)
{
    RTS_RESULT r = ERR_OK;
    auto c = Checked("X509CertGetPublicKey", hCert, &r);
    if (c == nullptr)
        return r;
    if (pKey == nullptr)
        return ERR_PARAMETER;
    // X509_get_pubkey returns a counted reference, so the key can outlive the certificate. It is
    // handed to KeyAdd and not freed here.
    EVP_PKEY* k = X509_get_pubkey(c->x);
    if (k == nullptr) {
        ClearErrors();
        return ERR_FAILED;
    }
    return KeyAdd(k, CRYPTO_KEY_FORM_PUBLIC, 0, pKey);
}

namespace rts::openssl {
// The identifier is the SHA-1 of the DER-encoded public key structure, including its algorithm.
// Certificates renewed with the same key thus share one identifier, which PrivateKeyOf uses to
// find the key.
RTS_RESULT PublicKeyId(X509* x, RTS_UI8 (&id)[20])
{
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(X509_get0_pubkey(x), &der);
    unsigned int len = 0;
    bool ok = n > 0 && EVP_Digest(der, (size_t)n, id, &len, EVP_sha1(), nullptr) == 1 && len == 20;
    OPENSSL_free(der);
    ClearErrors();
    return ok ? ERR_OK : ERR_FAILED;
}

// Looks the private key up by the identifier of the public key and then proves that the two belong
// together. On ERR_OK the caller owns pKey and closes it.
RTS_RESULT PrivateKeyOf(X509* x, CryptoKey* pKey)
{
    RTS_UI8 id[20];
    if (PublicKeyId(x, id) != ERR_OK)
        return ERR_FAILED;
    // The byte string only points at the local array, so the identifier is usable just within this
    // function.
    RtsByteString bs{20, 20, id, 0};
    std::memset(pKey, 0, sizeof(*pKey));
    RTS_RESULT r = CryptoLoadPrivateKey(&bs, pKey);
    if (r != ERR_OK)
        return ERR_FAILED;
    EVP_PKEY* k = KeyAcquire(pKey);
    // Finding a key under the right identifier is not taken as proof; the key itself is compared
    // with the certificate, and a mismatch closes it so that no foreign key reaches the caller.
    bool match = k != nullptr && X509_check_private_key(x, k) > 0;
    EVP_PKEY_free(k);
    ClearErrors();
    if (!match) {
        CryptoKeyExit(pKey);
        return ERR_FAILED;
    }
    return ERR_OK;
}
} // namespace rts::openssl

RTS_RESULT X509CertGetPrivateKey(RTS_HANDLE hStore, X509CertHandle hCert, CryptoKey* pKey)
{
    RTS_RESULT r = CmpOpenSSLCheckState("X509CertGetPrivateKey", CMPOPENSSL_MASK_READY);
    if (r != ERR_OK)
        return r;
    if (!StoreHandleValid(hStore))
        return ERR_INVALID_HANDLE;
    if (pKey == nullptr)
        return ERR_PARAMETER;
    auto c = CertAcquire(hCert);
    if (c == nullptr)
        return ERR_INVALID_HANDLE;
    // Set when the certificate was adopted; without it no key lookup is attempted.
    if (!c->hasKey)
        return ERR_FAILED;
    return PrivateKeyOf(c->x, pKey);
}

RTS_RESULT X509CertKeyClose(CryptoKey* pKey) { return CryptoKeyExit(pKey); }

// ---- object identifiers ---------------------------------------------------------------------------

RTS_RESULT RtsOIDCreate(const char* pszText, RtsOID* pOid)
{
    RTS_RESULT r = CmpOpenSSLCheckState("RtsOIDCreate", CMPOPENSSL_MASK_READY_OR_SHUTDOWN);
    if (r != ERR_OK)
        return r;
    if (pszText == nullptr || pOid == nullptr)
        return ERR_PARAMETER;
    ASN1_OBJECT* o = OBJ_txt2obj(pszText, 1);
    ClearErrors();
    if (o == nullptr || OBJ_length(o) == 0) {
        ASN1_OBJECT_free(o);
        return ERR_FAILED;
    }
    r = OidFromObj(pOid, o);
    ASN1_OBJECT_free(o);
    return r;
}

RTS_RESULT RtsOIDClear(RtsOID* pOid)
{
    if (pOid == nullptr)
        return ERR_PARAMETER;
    // Must use the same limit as OidSet. Changing ui32Len by hand would make this free inline
    // bytes as a pointer or lose an allocated block.
    if (pOid->ui32Len > X509_OID_INLINE)
        FreeData(pOid->data.pbyData);
    std::memset(pOid, 0, sizeof(*pOid));
    return ERR_OK;
}

namespace {
RTS_RESULT OidText(const RtsOID* pOid, RtsByteString* pOut, int iNumeric)
{
    if (pOid == nullptr || pOut == nullptr)
        return ERR_PARAMETER;
    // Unlike ToOut, this offers no size query through a null buffer: it returns
    // ERR_BUFFER_TOO_SMALL and leaves the length untouched.
    if (pOut->pByData == nullptr || pOut->ui32MaxLen == 0)
        return ERR_BUFFER_TOO_SMALL;
    ASN1_OBJECT* o = OidToObj(pOid);
    if (o == nullptr) {
        ClearErrors();
        return ERR_FAILED;
    }
    int cap = pOut->ui32MaxLen > 0x7FFFFFFF ? 0x7FFFFFFF : (int)pOut->ui32MaxLen;
    int n = OBJ_obj2txt(reinterpret_cast<char*>(pOut->pByData), cap, o, iNumeric);
    ASN1_OBJECT_free(o);
    ClearErrors();
    if (n <= 0) {
        pOut->ui32Len = 0;
        return ERR_FAILED;
    }
    if (n >= cap) {
        // the text was cut: report the size it needs rather than a length past the buffer
        pOut->ui32Len = (RTS_UI32)n + 1;
        return ERR_BUFFER_TOO_SMALL;
    }
    pOut->ui32Len = (RTS_UI32)n;
    return ERR_OK;
}
} // namespace

RTS_RESULT RtsOIDGetID(const RtsOID* pOid, RtsByteString* pOut) { return OidText(pOid, pOut, 1); }

// An identifier that OpenSSL has no name for comes back in dotted form, so the result is not
// necessarily a name.
RTS_RESULT RtsOIDGetName(const RtsOID* pOid, RtsByteString* pOut) { return OidText(pOid, pOut, 0); }
