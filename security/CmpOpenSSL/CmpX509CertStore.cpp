// The certificate store: folders and lists, adding and removing, walks and
// searches, registrations, verification with quarantine, and PKCS#12.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "os/SysDir/SysDirItf.h"
#include "os/SysFile/SysFileItf.h"
#include "os/SysMem/SysMemItf.h"
#include "os/SysSem/RtsLock.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "security/CmpOpenSSL/CmpX509Internal.h"

namespace rts::openssl {

namespace {

enum : RTS_UI8 { HTAG_X509_STORE = 0x36, HTAG_X509_REGISTRATION = 0x37 };
constexpr RTS_UI32 kStoreKind = 1;
constexpr RTS_UI32 kRegKind = 1;
constexpr RTS_SIZE kMaxStoreFile = CMPOPENSSL_MAX_FOLDER_FILE;

// Indexed by trust level, so slot 0 stays null and X509_LEVEL_OWN (3) gives the third folder. The
// trailing slash is needed, as FileOf appends the file name directly.
const char* const kFolders[5] = {nullptr, "$.pki$/untrusted/", "$.pki$/trusted/cert/", "$.pki$/own/cert/",
                                 "$.pki$/quarantine/"};
// Nothing in the store writes here. LoadLists reads the folder at CH_INIT2, so a revocation list
// put there later counts from the next initialisation.
const char* const kCrlFolder = "$.pki$/trusted/crl/";

// X509_cmp compares certificates by hash and encoding, so the order of a list is stable but says
// nothing about names or dates. Insert, Find and the search's upper_bound must use this same
// order, or binary search misses entries.
bool Less(const X509* a, const X509* b) { return X509_cmp(a, b) < 0; }

// A sorted list of certificates, each holding one reference.
struct CertList {
    // Sorted by Less. Callers look with Find before they insert, which keeps the list free of
    // equal certificates.
    std::vector<X509*> v;
    ~CertList() { Clear(); }
    void Clear()
    {
        for (X509* x : v)
            X509_free(x);
        v.clear();
    }
    // The index of the certificate equal to x, or -1.
    long Find(const X509* x) const
    {
        // lower_bound gives the first element that is not less than x, which may be a different
        // certificate or the end, hence the equality test. The match is by content: a certificate
        // taken from a handle finds the list's own object.
        auto it = std::lower_bound(v.begin(), v.end(), x, Less);
        return it != v.end() && X509_cmp(*it, x) == 0 ? (long)(it - v.begin()) : -1;
    }
    // Takes over the reference.
    void Insert(X509* x) { v.insert(std::upper_bound(v.begin(), v.end(), x, Less), x); }
    // Needs a valid index, so a result of -1 from Find must be caught first. It drops the list's
    // reference, after which the certificate may be gone unless someone else holds it.
    void Erase(long i)
    {
        X509_free(v[(size_t)i]);
        v.erase(v.begin() + i);
    }
    // A stack over the list's certificates (no references of its own).
    STACK_OF(X509) * Stack() const
    {
        // An empty list gives an empty stack; null means that memory ran out. Release the result
        // with sk_X509_free, not with a pop_free, which would drop references the stack doesn't
        // hold. The list must stay locked and unchanged while the stack is in use.
        STACK_OF(X509)* s = sk_X509_new_null();
        for (size_t i = 0; s != nullptr && i < v.size(); ++i)
            if (sk_X509_push(s, v[i]) <= 0) {
                sk_X509_free(s);
                return nullptr;
            }
        return s;
    }
};

// What one open store handle stands for. Its level-6 certificates exist in memory for this handle
// alone: they are never written to a folder, they help to build chains in StoreVerifyWith without
// being trusted, and they go when the handle is closed.
struct StoreObj {
    // Names the opener in the log lines of open and close; no access decision depends on it.
    RTS_UI32 cmpId = 0;
    CertList level6; // guarded by the store lock
};

// A wish for an own certificate, described by a template, which GetRegisteredCert turns into a
// search. It is shared by pointer, so it can outlive its handle while a search still reads it.
struct Registration {
    // The key of this registration in StoreState::regs; Unregister needs it to find the map entry
    // from the handle.
    RTS_UI32 useKey = 0;
    std::atomic<RTS_UI32> seq{0};
    rts::RtsLock lock{RTS_RANK_SECURITY, "X509 registration"}; // guards the template
    // A deep copy owned by the registration. It starts zeroed because CopyTemplate releases the
    // old content before it writes the new.
    X509CertInfo tmpl{};
    ~Registration() { X509CertInfoExit(&tmpl); }
};

void FreeCrls(std::vector<X509_CRL*>& crls)
{
    for (X509_CRL* c : crls)
        X509_CRL_free(c);
    crls.clear();
}

// The state that all store handles share. The lists mirror the folders: LoadLists fills them at
// CH_INIT2, AddToLevel and RemoveCert change memory and disk together, and FreeAll empties the
// memory at CH_EXIT3 while the files stay for the next start.
struct StoreState {
    // The one lock of the lists, the revocation lists, the quarantine counters
    // and every store handle's level-6 list; taken after no other lock of this component.
    rts::RtsLock lock{RTS_RANK_SECURITY, "X509 store lists"};
    // Indexed by trust level like kFolders; slot 0 stays empty. One certificate may stand in
    // several lists at once, since duplicates are looked for within one level.
    CertList lists[5];
    // Owned here. Holding even one list switches revocation checks on in StoreVerifyWith, whatever
    // the setting says.
    std::vector<X509_CRL*> crls;
    // Sum of the DER sizes in the quarantine list, compared with QuarantineMaxBytes before another
    // certificate is let in.
    size_t quarantineBytes = 0;
    // Keeps the warning to one line while the quarantine stays full. Removing a quarantined
    // certificate or loading the lists arms it again.
    bool quarantineFullLogged = false;
    // Made at CH_PRE_INIT3 and freed at CH_EXIT3. It carries the store-backed verify callback; the
    // certificate lists above are not copied into it.
    X509_STORE* shared = nullptr;
    RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
    // The component's own store handle, open from CH_INIT3 to CH_EXIT3. TLS peers are judged
    // through it.
    RTS_HANDLE hOwnStore = RTS_INVALID_HANDLE;
    std::atomic<RTS_UI32> seq{0};
    rts::RtsLock regLock{RTS_RANK_SECURITY, "X509 registrations"}; // guards regs
    // Use key to registration handle; at most one registration per key.
    std::map<RTS_UI32, RTS_HANDLE> regs;
    // True between CH_PRE_INIT3 and CH_EXIT2. Outside that span Register answers
    // ERR_NOT_INITIALIZED, so no registration slips in after the exit hook has closed them.
    bool regsMade = false;
    ~StoreState();
};

StoreState::~StoreState()
{
    FreeCrls(crls); // a process that ends without the exit hooks leaves nothing behind
    X509_STORE_free(shared);
}

StoreState& St()
{
    static StoreState s;
    return s;
}

// Acquire returns a shared pointer, so a call that has looked up its StoreObj can finish even if
// another thread closes the handle meanwhile.
RtsHandleTable& Stores()
{
    static RtsHandleTable t(HTAG_X509_STORE);
    return t;
}

RtsHandleTable& Regs()
{
    static RtsHandleTable t(HTAG_X509_REGISTRATION);
    return t;
}

// An empty string stands for "no name", whether the lookup failed or gave an empty text;
// LogStoreUse then prints the number instead.
std::string CmpName(RTS_UI32 id)
{
    char name[64] = {};
    if (CMGetCmpName(id, name, (RTS_I32)sizeof(name)) == ERR_OK && name[0] != 0)
        return name;
    return std::string();
}

// "Component ... opened/closed the certificate store!", by name when the component has one.
void LogStoreUse(RTS_UI32 id, bool bOpened)
{
    std::string name = CmpName(id);
    if (!name.empty())
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_DEBUG, ERR_OK, 0,
               bOpened ? "Component %s opened the certificate store!" : "Component %s closed the certificate store!",
               name.c_str());
    else
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_DEBUG, ERR_OK, 0,
               bOpened ? "Component %d opened the certificate store!" : "Component %d closed the certificate store!",
               (int)id);
}

// Tells subscribers which level changed. Callers post after the list lock is released, so a
// handler that calls back into the store doesn't run under it. Before CH_PRE_INIT3 and after
// CH_EXIT2 there is no event and the change passes silently.
void PostChange(RTS_UI16 level)
{
    RTS_HANDLE h = St().hEvent;
    if (h == RTS_INVALID_HANDLE)
        return;
    // Lives on this stack frame, so the pointer in the post data is good only while EventPost
    // runs.
    EVTPARAM_X509CertStoreChanged p{level};
    EventPostData d{};
    d.ulEventId = EVT_X509CertStoreChanged;
    d.ulComponentId = CMPID_CmpOpenSSL;
    d.usParamId = EVTPARAMID_X509CertStoreChanged;
    d.usVersion = EVTVERSION_X509CertStoreChanged;
    d.pParameter = &p;
    EventPost(h, &d);
}

// Every regular file of the folder within the cap. A link is not followed: what
// it points at lies outside the store, where anyone may have put anything.
template <class Fn> void ForEachFile(const char* dir, Fn fn)
{
    // A file for which no bytes are delivered comes with a null pointer and is passed over.
    ForEachFolderFile(dir, false, [&](const std::string&, const std::vector<RTS_UI8>* pBytes) {
        if (pBytes != nullptr)
            fn(*pBytes);
    });
}

// The name derives from the thumbprint, so equal certificates give the same path within a level
// and adding and removing meet at the same file. For an own certificate that is
// "$.pki$/own/cert/", 40 characters and ".der". An empty result means the thumbprint could not be
// made.
std::string FileOf(RTS_UI16 level, const X509* x)
{
    char tp[41];
    if (!CertThumbprintText(x, tp))
        return std::string();
    return std::string(kFolders[level]) + tp + ".der";
}

size_t DerSize(const X509* x)
{
    // With a null output i2d_X509 only computes the length. A failure counts as 0 bytes.
    int n = i2d_X509(const_cast<X509*>(x), nullptr);
    return n > 0 ? (size_t)n : 0;
}

RTS_RESULT WriteDer(const std::string& path, const X509* x)
{
    // Must be null on entry: that makes i2d_X509 allocate the buffer, which is then freed here
    // whether or not the write succeeds.
    unsigned char* der = nullptr;
    int len = i2d_X509(const_cast<X509*>(x), &der);
    if (len <= 0) {
        ClearErrors();
        return ERR_FAILED;
    }
    RTS_RESULT r = WriteFolderFile(path, der, (size_t)len);
    OPENSSL_free(der);
    return r;
}

// Read afresh whenever a certificate is to be quarantined, so a changed setting counts from the
// next one. Lowering a limit does not evict what is already held.
void QuarantineLimits(RTS_I32* pCount, RTS_I32* pBytes)
{
    SettgGetIntValue(CMPOPENSSL_TAG, "QuarantineMaxCount", pCount, X509_QUARANTINE_MAX_COUNT_DEFAULT, 0);
    SettgGetIntValue(CMPOPENSSL_TAG, "QuarantineMaxBytes", pBytes, X509_QUARANTINE_MAX_BYTES_DEFAULT, 0);
}

// Rebuilds the lists and revocation lists from the folders. Existing content is dropped first, so
// running it twice doubles nothing. A file that can't be decoded is skipped and left on disk.
void LoadLists()
{
    StoreState& s = St();
    rts::RtsLockGuard g(s.lock);
    s.quarantineBytes = 0; // counted again from what the folder holds
    s.quarantineFullLogged = false;
    for (RTS_UI16 level = X509_LEVEL_UNTRUSTED; level <= X509_LEVEL_QUARANTINE; ++level) {
        s.lists[level].Clear();
        ForEachFile(kFolders[level], [&](const std::vector<RTS_UI8>& b) {
            if (X509* x = DecodeStoreCert(b.data(), b.size())) {
                if (s.lists[level].Find(x) >= 0) {
                    // The return leaves only the callback for this file; the walk goes on with the
                    // next one. The duplicate must be freed here because Insert, which would take
                    // it over, is not reached.
                    X509_free(x); // a copy under another name
                    return;
                }
                if (level == X509_LEVEL_QUARANTINE)
                    s.quarantineBytes += DerSize(x);
                s.lists[level].Insert(x);
            }
        });
    }
    FreeCrls(s.crls);
    ForEachFile(kCrlFolder, [&](const std::vector<RTS_UI8>& b) {
        if (X509_CRL* c = DecodeStoreCrl(b.data(), b.size()))
            s.crls.push_back(c);
    });
    // X509_CRL_cmp orders by issuer name. Lists of the same issuer are all kept and all offered to
    // the verification.
    std::sort(s.crls.begin(), s.crls.end(), [](const X509_CRL* a, const X509_CRL* b) { return X509_CRL_cmp(a, b) < 0; });
    ClearErrors();
}

// Empties memory and leaves the files. At CH_EXIT3 it runs after the store handles are closed.
void FreeAll()
{
    StoreState& s = St();
    rts::RtsLockGuard g(s.lock);
    for (auto& l : s.lists)
        l.Clear();
    FreeCrls(s.crls);
    s.quarantineBytes = 0;
    s.quarantineFullLogged = false;
}

// The common entry check: component state first, then the handle. A null name skips the state
// check. The shared pointer it hands out keeps the store object alive for the rest of the caller's
// work.
RTS_RESULT CheckStoreHandle(const char* pszName, RTS_HANDLE hStore, RTS_UI32 ulMask, std::shared_ptr<StoreObj>* pObj)
{
    RTS_RESULT r = pszName != nullptr ? CmpOpenSSLCheckState(pszName, ulMask) : ERR_OK;
    if (r != ERR_OK)
        return r;
    *pObj = Stores().Acquire<StoreObj>(hStore, kStoreKind);
    return *pObj != nullptr ? ERR_OK : ERR_INVALID_HANDLE;
}

// The level's list when level is one of 1 to 4.
CertList* ListOf(RTS_UI16 level)
{
    // The pointer leads into static state, so callers may fetch it before they lock, but reading
    // or changing the list needs the store lock. Levels 5 and 6 have no list here and give null.
    return level >= X509_LEVEL_UNTRUSTED && level <= X509_LEVEL_QUARANTINE ? &St().lists[level] : nullptr;
}

// Adds under the exclusive lock; the certificate goes to disk before the call
// returns, or leaves the list again.
RTS_RESULT AddToLevel(X509* copy, RTS_UI16 level)
{
    StoreState& s = St();
    // Worked out before the lock is taken. On this failure, as on every later one, the certificate
    // passed in is released here: the function owns it from the call on.
    std::string path = FileOf(level, copy);
    if (path.empty()) {
        X509_free(copy);
        return ERR_FAILED;
    }
    rts::RtsLockGuard g(s.lock);
    CertList& l = s.lists[level];
    // Only this level is searched. A certificate that is already untrusted can still be added as
    // trusted, and both entries then exist.
    if (l.Find(copy) >= 0) {
        X509_free(copy);
        return ERR_DUPLICATE;
    }
    size_t bytes = level == X509_LEVEL_QUARANTINE ? DerSize(copy) : 0;
    if (level == X509_LEVEL_QUARANTINE) {
        RTS_I32 maxCount = 0, maxBytes = 0;
        QuarantineLimits(&maxCount, &maxBytes);
        // The count is tested before the insert, so with a limit of 3 the third certificate enters
        // and the fourth is refused. Bytes may reach the limit exactly: 900 held plus 100 new
        // passes a limit of 1000, 101 new does not. Negative limits act as 0, which keeps nothing.
        if (l.v.size() >= (size_t)std::max<RTS_I32>(maxCount, 0) ||
            s.quarantineBytes + bytes > (size_t)std::max<RTS_I32>(maxBytes, 0)) {
            if (!s.quarantineFullLogged)
                LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_WARNING, ERR_LIMIT_REACHED, 0,
                       "X509CertStoreAddCert: The quarantine is full (%d certificates, %d bytes); further rejected certificates are not kept.",
                       (int)maxCount, (int)maxBytes);
            s.quarantineFullLogged = true;
            X509_free(copy);
            return ERR_LIMIT_REACHED;
        }
    }
    l.Insert(copy);
    RTS_RESULT r = WriteDer(path, copy);
    if (r != ERR_OK) {
        // Erase also drops the reference, so the certificate must not be touched afterwards.
        l.Erase(l.Find(copy)); // memory and disk stay in step
        return r;
    }
    // Counted only once the file is written; for the other levels the value is 0.
    s.quarantineBytes += bytes;
    return ERR_OK;
}

} // namespace

// Decodes one store file; null for empty, oversized or undecodable input. The caller owns the
// result.
X509* DecodeStoreCert(const RTS_UI8* p, size_t n)
{
    if (n == 0 || n > kMaxStoreFile)
        return nullptr;
    const unsigned char* q = p;
    X509* x = d2i_X509(nullptr, &q, (long)n);
    // A purpose of -1 checks nothing but makes OpenSSL parse and cache the extensions now, while
    // no other thread can see the certificate.
    if (x != nullptr)
        X509_check_purpose(x, -1, 0);
    ClearErrors();
    return x;
}

X509_CRL* DecodeStoreCrl(const RTS_UI8* p, size_t n)
{
    if (n == 0 || n > kMaxStoreFile)
        return nullptr;
    const unsigned char* q = p;
    X509_CRL* c = d2i_X509_CRL(nullptr, &q, (long)n);
    ClearErrors();
    return c;
}

// Answers for this moment only. Code that goes on to use the store object has to acquire it
// itself.
bool StoreHandleValid(RTS_HANDLE hStore) { return Stores().Acquire<StoreObj>(hStore, kStoreKind) != nullptr; }

// A borrowed pointer without a reference of its own: null before CH_PRE_INIT3, and freed at
// CH_EXIT3.
X509_STORE* SharedVerifyStore() { return St().shared; }

RTS_HANDLE OwnStore() { return St().hOwnStore; }

// Keeps a rejected certificate for later inspection. The caller's reference is untouched, since a
// copy goes into the list. ERR_DUPLICATE means it was there already, in which case no event is
// posted.
RTS_RESULT StoreQuarantine(X509* x)
{
    X509* copy = CertCopy(x);
    if (copy == nullptr) {
        ClearErrors();
        return ERR_FAILED;
    }
    RTS_RESULT r = AddToLevel(copy, X509_LEVEL_QUARANTINE);
    if (r == ERR_OK)
        PostChange(X509_LEVEL_QUARANTINE);
    return r;
}

namespace {
// A missing revocation list is no refusal where the rule lets it pass; every
// other verdict stays OpenSSL's.
int CrlMissing(int ok, X509_STORE_CTX* ctx, bool bLeafNeedsOne)
{
    // Depth 0 is the leaf. With bLeafNeedsOne a missing list at depth 0 keeps ok at 0 and fails
    // the chain, while at depth 1 or above it passes. A revoked certificate reports a different
    // error and is never let through here.
    if (ok == 0 && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL &&
        (!bLeafNeedsOne || X509_STORE_CTX_get_error_depth(ctx) > 0)) {
        // The error must be reset as well as the return value: StoreVerifyWith reads the context's
        // error even after a successful verification and would refuse the chain.
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    return ok;
}
} // namespace

// The first is used while VerifyUseCRL is 0, when a list is consulted if there is one; the second
// when the setting demands a list for the leaf.
int CrlMissingAllowed(int ok, X509_STORE_CTX* ctx) { return CrlMissing(ok, ctx, false); }
int CrlMissingAllowedAboveLeaf(int ok, X509_STORE_CTX* ctx) { return CrlMissing(ok, ctx, true); }

// The verdict behind X509CertVerify2, TLS peers and StoreVerify. The untrusted list refuses first;
// then OpenSSL builds a chain that must reach a certificate of the trusted list. pChain supplies
// intermediates and takes the place of the handle's level-6 certificates. An invalid hStore is
// allowed and merely means no level-6 helpers.
RTS_RESULT StoreVerifyWith(RTS_HANDLE hStore, X509* x, STACK_OF(X509) * pChain, RTS_UI64 ui64TimeMs,
                           const X509_VERIFY_PARAM* pInherit)
{
    if (x == nullptr)
        return ERR_INVALID_HANDLE;
    std::shared_ptr<StoreObj> so = hStore != RTS_INVALID_HANDLE ? Stores().Acquire<StoreObj>(hStore, kStoreKind)
                                                                : nullptr;
    RTS_I32 useCrl = 0;
    SettgGetIntValue(CMPOPENSSL_TAG, "VerifyUseCRL", &useCrl, 0, 0);
    StoreState& s = St();
    // Held until the end: the stacks below borrow certificates and revocation lists without
    // references, and so->level6 is guarded by the same lock.
    rts::RtsLockGuard g(s.lock);
    // Comes before any chain building, so an explicitly untrusted certificate is refused even if
    // it is also in the trusted list or was issued by a trusted one.
    if (s.lists[X509_LEVEL_UNTRUSTED].Find(x) >= 0)
        return ERR_X509_SIGNER_NOT_TRUSTED;
    // A revocation list the store holds is always consulted: every certificate of the chain
    // whose issuer has one is checked against it. "VerifyUseCRL" makes the leaf's own a must.
    bool checkCrls = useCrl != 0 || !s.crls.empty();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // X509_STORE_CTX_init gets a store without content, so trust can come only from the stack set
    // below.
    X509_STORE* empty = X509_STORE_new();
    // Passed as untrusted intermediates: they can fill a gap in the chain but cannot end it.
    STACK_OF(X509)* own = pChain == nullptr && so != nullptr ? so->level6.Stack() : nullptr;
    STACK_OF(X509)* trusted = s.lists[X509_LEVEL_TRUSTED].Stack();
    // Null when no checks are wanted, which the condition below tells apart from a failed
    // allocation by testing checkCrls too.
    STACK_OF(X509_CRL)* crls = checkCrls ? sk_X509_CRL_new_null() : nullptr;
    for (size_t i = 0; crls != nullptr && i < s.crls.size(); ++i)
        sk_X509_CRL_push(crls, s.crls[i]);
    // Stays in force if an allocation or the context setup fails, so a verification that could not
    // run counts as a refusal.
    RTS_RESULT r = ERR_FAILED;
    if (ctx != nullptr && empty != nullptr && trusted != nullptr && (!checkCrls || crls != nullptr) &&
        X509_STORE_CTX_init(ctx, empty, x, pChain != nullptr ? pChain : own) == 1) {
        // set0 calls borrow: the context frees neither this stack nor the revocation lists, which
        // is why both are released separately at the end.
        X509_STORE_CTX_set0_trusted_stack(ctx, trusted);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        // Brings in the demands of a running handshake, such as its purpose or host checks, before
        // the store adds its own flags.
        if (pInherit != nullptr)
            X509_VERIFY_PARAM_inherit(param, pInherit);
        // a trusted certificate anywhere in the chain, the certificate itself included, ends it
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
        if (checkCrls) {
            // CRL_CHECK alone covers the leaf; CRL_CHECK_ALL extends it to the whole chain.
            // OpenSSL then reports each issuer without a list as an error, and the callback set
            // here decides whether that error stands.
            X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
            X509_STORE_CTX_set0_crls(ctx, crls);
            X509_STORE_CTX_set_verify_cb(ctx, useCrl != 0 ? CrlMissingAllowedAboveLeaf : CrlMissingAllowed);
        }
        // Milliseconds become whole seconds: 1700000000999 gives 1700000000. With 0 no time is set
        // here, so the current time applies unless the inherited parameters carry one.
        if (ui64TimeMs != 0)
            X509_VERIFY_PARAM_set_time(param, (time_t)(ui64TimeMs / 1000));
        r = X509_verify_cert(ctx) == 1 ? ERR_OK : MapVerifyResult(X509_STORE_CTX_get_error(ctx));
        // A verify callback can return 1 and still leave an error in the context; such a result is
        // treated as a refusal.
        if (r == ERR_OK && X509_STORE_CTX_get_error(ctx) != X509_V_OK)
            r = MapVerifyResult(X509_STORE_CTX_get_error(ctx));
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(empty);
    // sk_X509_free releases the stacks and leaves the certificates to their lists. This includes
    // pChain's case, where own is null and the caller's stack isn't touched.
    sk_X509_free(own);
    sk_X509_free(trusted);
    sk_X509_CRL_free(crls);
    ClearErrors();
    return r;
}

RTS_RESULT StoreVerify(RTS_HANDLE hStore, X509* x, STACK_OF(X509) * pChain, RTS_UI64 ui64TimeMs)
{
    return StoreVerifyWith(hStore, x, pChain, ui64TimeMs, nullptr);
}

namespace {

// Given to the crypto part as its source of certificates with keys. On success the caller owns one
// reference to each output and must free both; an error that comes after the key lookup leaves
// ppKey null.
RTS_RESULT StoreCertificateWithKey(RTS_HANDLE hCert, X509** ppCert, EVP_PKEY** ppKey)
{
    auto c = CertAcquire(hCert);
    if (c == nullptr)
        return ERR_INVALID_HANDLE;
    if (!c->hasKey)
        return ERR_FAILED;
    CryptoKey key{};
    RTS_RESULT r = PrivateKeyOf(c->x, &key);
    if (r != ERR_OK)
        return r;
    *ppKey = KeyAcquire(&key);
    // The key handle is given up at once; the reference obtained through KeyAcquire keeps the key
    // itself usable.
    CryptoKeyExit(&key);
    if (*ppKey == nullptr)
        return ERR_FAILED;
    // The handle object c goes out of scope on return, so the caller needs a reference of its own.
    X509_up_ref(c->x);
    *ppCert = c->x;
    return ERR_OK;
}

// The store's part of a TLS handshake: its verdict on the peer (with the
// handshake's own checks inherited), a handle for the transport's callback,
// and the quarantine for a rejected peer.
RTS_RESULT PeerVerdict(X509_STORE_CTX* sctx, X509* cert)
{
    // The chain sent by the peer is passed as intermediates and never as trust. The handshake's
    // parameters are inherited, so its checks apply together with the store's.
    return StoreVerifyWith(St().hOwnStore, cert, X509_STORE_CTX_get0_untrusted(sctx), 0,
                           X509_STORE_CTX_get0_param(sctx));
}
// Trust level 5 marks a peer that belongs to no list, so RemoveCert and GetNextCert refuse this
// handle. The transport closes it through the X509CertClose entry of kTlsStore.
X509CertHandle PeerHandle(X509* cert) { return CertFromCopy(cert, X509_LEVEL_NOT_IN_STORE, false, nullptr); }
// The result is dropped on purpose of the rule that a rejected peer stays rejected: a full
// quarantine doesn't change the handshake's outcome.
void PeerRejected(X509* cert) { StoreQuarantine(cert); }

} // namespace
} // namespace rts::openssl

// A handshake calls these from inside the TLS library, which no exception may cross.
RTS_ON_THROW(rts::openssl::PeerHandle, Handle)

namespace rts::openssl {
namespace {

// The entries follow the order of the structure's fields. SetTlsCertificateStore keeps the
// address, so the table is static.
const TlsCertificateStore kTlsStore = {RTS_NOTHROW_FN(PeerVerdict), RTS_NOTHROW_FN(PeerHandle),
                                       RTS_NOTHROW_FN(X509CertClose), RTS_NOTHROW_FN(PeerRejected)};

void OnReset(EventPostData* pData);
// Subscriptions made at CH_INIT3 and ended at CH_EXIT3. An invalid handle means "not subscribed",
// which keeps a repeated CH_INIT3 from registering twice.
RTS_HANDLE s_hReset2 = RTS_INVALID_HANDLE;
RTS_HANDLE s_hReset4 = RTS_INVALID_HANDLE;

} // namespace

// Brings the store up and down in phases: folders and lists at CH_INIT2, the shared store, event
// and registrations at CH_PRE_INIT3, subscriptions and the TLS link at CH_INIT3. CH_EXIT3 and
// CH_EXIT2 undo these in reverse. Handles that are reset to invalid or null let a later start
// create them anew.
RTS_RESULT X509Hook(RTS_UI32 ulHook)
{
    StoreState& s = St();
    switch (ulHook) {
    case CH_INIT2:
        SetCertificateSource(RTS_NOTHROW_FN(StoreCertificateWithKey));
        // what the store keeps is its owner's alone; the exchange folders keep the usual modes
        for (const char* d : {"$.pki$", "$.pki$/own", "$.pki$/own/cert", "$.pki$/quarantine", "$.pki$/trusted",
                              "$.pki$/trusted/cert", "$.pki$/trusted/crl", "$.pki$/untrusted"})
            SysDirCreateOwnerOnly(d);
        for (const char* d : {"$cert$/import/", "$cert$/export/"})
            SysDirCreate2(d, 1);
        // Must follow the creation of the folders it reads.
        LoadLists();
        return ERR_OK;
    case CH_PRE_INIT3:
        // Kept if it already exists, so a repeated hook does not leak a store or pull it from
        // under a user.
        if (s.shared == nullptr) {
            s.shared = X509_STORE_new();
            if (s.shared == nullptr) {
                RaiseState(CMPOPENSSL_STATE_ERROR);
                return ERR_FAILED;
            }
            X509_STORE_set_verify_cb(s.shared, RTS_NOTHROW_FN(StoreBackedVerifyCallback)); // a throw rejects
        }
        // Created one phase before CH_INIT3, so subscribers can open it during that phase.
        if (s.hEvent == RTS_INVALID_HANDLE)
            s.hEvent = EventCreate(EVT_X509CertStoreChanged, CMPID_CmpOpenSSL, nullptr);
        {
            rts::RtsLockGuard g(s.regLock);
            s.regsMade = true;
        }
        return ERR_OK;
    case CH_INIT3:
        if (s_hReset2 == RTS_INVALID_HANDLE) {
            // events of a component outside this system: nothing here posts them
            s_hReset2 = EventOpen(0x10002u, 0x0Eu, nullptr);
            if (s_hReset2 != RTS_INVALID_HANDLE)
                EventRegisterCallbackFunction(s_hReset2, RTS_NOTHROW_FN(OnReset), 0);
            s_hReset4 = EventOpen(0x10004u, 0x0Eu, nullptr);
            if (s_hReset4 != RTS_INVALID_HANDLE)
                EventRegisterCallbackFunction(s_hReset4, RTS_NOTHROW_FN(OnReset), 0);
        }
        if (s.hOwnStore == RTS_INVALID_HANDLE)
            s.hOwnStore = X509CertStoreOpen(CMPID_CmpOpenSSL, nullptr);
        // from here on handshakes are judged by the store, through the component's own handle
        if (s.hOwnStore != RTS_INVALID_HANDLE)
            SetTlsCertificateStore(&kTlsStore);
        return ERR_OK;
    case CH_EXIT3:
        for (RTS_HANDLE* ph : {&s_hReset2, &s_hReset4})
            if (*ph != RTS_INVALID_HANDLE) {
                EventUnregisterCallbackFunction(*ph, RTS_NOTHROW_FN(OnReset));
                EventClose(*ph);
                *ph = RTS_INVALID_HANDLE;
            }
        if (s.hOwnStore != RTS_INVALID_HANDLE) {
            X509CertStoreClose(s.hOwnStore);
            s.hOwnStore = RTS_INVALID_HANDLE;
        }
        SetTlsCertificateStore(nullptr);
        CertCloseAll(); // handles of this life are refused from now on
        // Closes whatever components left open. Each store object frees its level-6 certificates
        // when its last user lets go.
        for (RTS_HANDLE h : Stores().Handles())
            Stores().Close(h, kStoreKind);
        if (s.shared != nullptr) {
            X509_STORE_free(s.shared);
            s.shared = nullptr;
        }
        FreeAll();
        return ERR_OK;
    // Undoes CH_PRE_INIT3. Clearing regsMade under the same lock as the map makes a concurrent
    // Register either finish before the map is emptied or be refused.
    case CH_EXIT2: {
        rts::RtsLockGuard g(s.regLock);
        for (auto& kv : s.regs)
            Regs().Close(kv.second, kRegKind);
        s.regs.clear();
        s.regsMade = false;
    }
        if (s.hEvent != RTS_INVALID_HANDLE) {
            EventDelete(s.hEvent);
            s.hEvent = RTS_INVALID_HANDLE;
        }
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

namespace {
// Serves both subscriptions, told apart by the event id. Event 0x10004 only gets a mark in word 2.
// The other event empties all four levels and the exchange folders, unless word 0 asks to leave
// them, and reports a failure in word 4. The parameter is read as an array of 32-bit words.
void OnReset(EventPostData* pData)
{
    if (pData == nullptr || pData->pParameter == nullptr)
        return;
    auto* words = static_cast<RTS_UI32*>(pData->pParameter);
    if (pData->ulEventId == 0x10004u) {
        words[2] |= 4u;
        return;
    }
    if (words[0] & 4u)
        return;
    RTS_HANDLE h = X509CertStoreOpen(CMPID_CmpOpenSSL, nullptr);
    bool failed = h == RTS_INVALID_HANDLE;
    for (RTS_UI16 level = X509_LEVEL_UNTRUSTED; !failed && level <= X509_LEVEL_QUARANTINE; ++level) {
        // Removes the first certificate until the level is empty, so the loop needs no position
        // that a removal could upset.
        for (;;) {
            X509CertHandle c = X509CertStoreGetFirstCert(h, RTS_INVALID_HANDLE, level, nullptr);
            if (c == RTS_INVALID_HANDLE)
                break;
            // The last argument also deletes the private key, which takes effect for own
            // certificates.
            RTS_RESULT r = X509CertStoreRemoveCert(h, RTS_INVALID_HANDLE, c, 1);
            X509CertClose(c);
            // Has to stop here: a certificate that can't be removed would stay first and be
            // fetched again without end.
            if (r != ERR_OK) {
                failed = true;
                break;
            }
        }
    }
    if (h != RTS_INVALID_HANDLE)
        X509CertStoreClose(h);
    // The exchange folders are emptied even when removing certificates failed.
    SysDirDelete2("$cert$/import", 1, 0);
    SysDirDelete2("$cert$/export", 1, 0);
    if (failed)
        words[4] |= 4u;
}
} // namespace

} // namespace rts::openssl

using namespace rts::openssl;

// ---- handles ----------------------------------------------------------------------------

X509CertStoreHandle X509CertStoreOpen(RTS_UI32 ui32CmpId, RTS_RESULT* pResult)
{
    // Allowed during initialisation as well, because the hook opens the component's own handle at
    // CH_INIT3.
    RTS_RESULT r = CmpOpenSSLCheckState("X509CertStoreOpen", CMPOPENSSL_MASK_INIT_OR_READY);
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    std::shared_ptr<StoreObj> o;
    // Turns a failed allocation into a result code, so no exception reaches the caller of this
    // API.
    try {
        o = std::make_shared<StoreObj>();
    } catch (...) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    o->cmpId = ui32CmpId;
    RTS_HANDLE h = Stores().Add(std::move(o), kStoreKind, &r);
    if (h == RTS_INVALID_HANDLE) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    LogStoreUse(ui32CmpId, true);
    RTS_SETRESULT(pResult, ERR_OK);
    return h;
}

// Ends the handle and drops its level-6 certificates. The shared lists and their files are not
// affected.
RTS_RESULT X509CertStoreClose(X509CertStoreHandle hStore)
{
    RTS_RESULT r = CmpOpenSSLCheckState("X509CertStoreClose", 28u);
    if (r != ERR_OK)
        return r;
    // Takes the handle out of the table, so a second close gets ERR_INVALID_HANDLE. The object
    // itself lives on through o.
    auto o = std::static_pointer_cast<StoreObj>(Stores().Close(hStore, kStoreKind));
    if (o == nullptr)
        return ERR_INVALID_HANDLE;
    LogStoreUse(o->cmpId, false);
    rts::RtsLockGuard g(St().lock); // the level-6 list is freed under the list lock
    // Another thread may have acquired the object before the close and be verifying with its
    // level-6 list, so the list can't simply be left to the destructor.
    o->level6.Clear();
    return ERR_OK;
}

// ---- adding and removing ------------------------------------------------------------------

RTS_RESULT X509CertStoreAddCert(X509CertStoreHandle hStore, RTS_HANDLE, X509CertHandle hCert, RTS_UI16 ui16TrustLevel)
{
    std::shared_ptr<StoreObj> so;
    RTS_RESULT r = CheckStoreHandle("X509CertStoreAddCert", hStore, CMPOPENSSL_MASK_READY, &so);
    if (r != ERR_OK)
        return r;
    // Accepts 1 to 4 and 6. Level 5 describes a certificate outside the store and can't be a
    // target.
    if (ui16TrustLevel < X509_LEVEL_UNTRUSTED || ui16TrustLevel > X509_LEVEL_STORE_HANDLE ||
        ui16TrustLevel == X509_LEVEL_NOT_IN_STORE)
        return ERR_PARAMETER;
    auto c = CertAcquire(hCert);
    if (c == nullptr)
        return ERR_INVALID_HANDLE;
    // Level 6 touches neither disk nor shared lists and posts no event. Adding a certificate twice
    // succeeds without a second entry.
    if (ui16TrustLevel == X509_LEVEL_STORE_HANDLE) {
        rts::RtsLockGuard g(St().lock);
        if (so->level6.Find(c->x) < 0) {
            // Insert takes over one reference, so the handle's own must be matched by a new one.
            X509_up_ref(c->x);
            so->level6.Insert(c->x);
        }
        c->trust = X509_LEVEL_STORE_HANDLE;
        return ERR_OK;
    }
    X509* copy = CertCopy(c->x);
    if (copy == nullptr) {
        ClearErrors();
        return ERR_FAILED;
    }
    // AddToLevel owns the copy from here on, also when it fails, so there is nothing to free
    // afterwards.
    r = AddToLevel(copy, ui16TrustLevel);
    // The handle's level is what RemoveCert and GetNextCert go by, so it is set for a duplicate
    // too, although the caller still sees ERR_DUPLICATE and no event is posted.
    if (r == ERR_OK || r == ERR_DUPLICATE)
        c->trust = ui16TrustLevel;
    if (r == ERR_OK)
        PostChange(ui16TrustLevel);
    return r;
}

RTS_RESULT X509CertStoreRemoveCert(X509CertStoreHandle hStore, RTS_HANDLE, X509CertHandle hCert, RTS_BOOL bDeleteKey)
{
    std::shared_ptr<StoreObj> so;
    RTS_RESULT r = CheckStoreHandle("X509CertStoreRemoveCert", hStore, CMPOPENSSL_MASK_READY, &so);
    if (r != ERR_OK)
        return r;
    auto c = CertAcquire(hCert);
    if (c == nullptr)
        return ERR_INVALID_HANDLE;
    // The handle decides which list is meant. If the certificate stands in several lists, only the
    // entry of this level goes.
    RTS_UI16 level = c->trust;
    StoreState& s = St();
    if (level == X509_LEVEL_STORE_HANDLE) {
        {
            rts::RtsLockGuard g(s.lock);
            long i = so->level6.Find(c->x);
            if (i < 0)
                return ERR_NOT_FOUND;
            so->level6.Erase(i);
        }
        c->trust = X509_LEVEL_NOT_IN_STORE;
        PostChange(X509_LEVEL_NOT_IN_STORE);
        return ERR_OK;
    }
    CertList* l = ListOf(level);
    // Level 5, a certificate in no list, ends here.
    if (l == nullptr)
        return ERR_FAILED;
    std::string path = FileOf(level, c->x);
    {
        rts::RtsLockGuard g(s.lock);
        long i = l->Find(c->x);
        // The handle may be out of date: another thread can have removed the certificate since the
        // handle was made.
        if (i < 0)
            return ERR_NOT_FOUND;
        if (level == X509_LEVEL_QUARANTINE) {
            // Measured before Erase, which may free the certificate. With 1500 bytes recorded and
            // 900 removed, 600 remain; the subtraction stops at 0 because the counter is unsigned.
            size_t n = DerSize(l->v[(size_t)i]);
            s.quarantineBytes = s.quarantineBytes > n ? s.quarantineBytes - n : 0;
            // There is room again, so the next time the quarantine fills up is worth a new
            // warning.
            s.quarantineFullLogged = false;
        }
        l->Erase(i);
        if (!path.empty())
            SysFileDelete(path.c_str());
    }
    // Done after the list lock is released. The key is found by the id of the public key, so own
    // certificates that share a key pair share the stored key as well.
    if (level == X509_LEVEL_OWN && bDeleteKey) {
        RTS_UI8 id[20];
        if (PublicKeyId(c->x, id) == ERR_OK) {
            RtsByteString bs{20, 20, id, 0};
            CryptoDeletePrivateKey(&bs);
        }
    }
    // A second removal through this handle now gets ERR_FAILED instead of touching the list again.
    c->trust = X509_LEVEL_NOT_IN_STORE;
    PostChange(level);
    return ERR_OK;
}

// ---- walks ------------------------------------------------------------------------------------

X509CertHandle X509CertStoreGetFirstCert(X509CertStoreHandle hStore, RTS_HANDLE, RTS_UI16 ui16TrustLevel,
                                         RTS_RESULT* pResult)
{
    std::shared_ptr<StoreObj> so;
    RTS_RESULT r = CheckStoreHandle("X509CertStoreGetFirstCert", hStore, CMPOPENSSL_MASK_READY, &so);
    CertList* l = ListOf(ui16TrustLevel);
    if (r == ERR_OK && l == nullptr)
        r = ERR_NOT_FOUND;
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    // From the look at the first entry until the handle is made the list must not change, or the
    // certificate could be freed in between.
    rts::RtsLockGuard g(St().lock);
    if (l->v.empty()) {
        RTS_SETRESULT(pResult, ERR_NOT_FOUND);
        return RTS_INVALID_HANDLE;
    }
    // The new handle carries the level, which is how GetNextCert knows the list to continue in.
    // The caller closes it.
    return CertFromCopy(l->v.front(), ui16TrustLevel, ui16TrustLevel == X509_LEVEL_OWN, pResult);
}

X509CertHandle X509CertStoreGetNextCert(X509CertStoreHandle hStore, RTS_HANDLE, X509CertHandle hPrev,
                                        RTS_RESULT* pResult)
{
    std::shared_ptr<StoreObj> so;
    RTS_RESULT r = CheckStoreHandle("X509CertStoreGetNextCert", hStore, CMPOPENSSL_MASK_READY, &so);
    auto prev = r == ERR_OK ? CertAcquire(hPrev) : nullptr;
    if (r == ERR_OK && prev == nullptr)
        r = ERR_INVALID_HANDLE;
    // The level comes from the previous handle, so a handle whose trust has changed since
    // continues in the other list or, at level 5 or 6, ends the walk.
    RTS_UI16 level = prev != nullptr ? (RTS_UI16)prev->trust : 0;
    CertList* l = ListOf(level);
    if (r == ERR_OK && l == nullptr)
        r = ERR_NOT_FOUND;
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    rts::RtsLockGuard g(St().lock);
    // The position is found again by content on each call, so additions between calls do no harm.
    // If the previous certificate has been removed the walk ends here, unlike SearchGetNext, which
    // goes on from the place where it stood. The previous handle is not closed.
    long i = l->Find(prev->x);
    if (i < 0 || (size_t)i + 1 >= l->v.size()) {
        RTS_SETRESULT(pResult, ERR_NOT_FOUND);
        return RTS_INVALID_HANDLE;
    }
    return CertFromCopy(l->v[(size_t)i + 1], level, level == X509_LEVEL_OWN, pResult);
}

// ---- searching -----------------------------------------------------------------------------------

namespace {

// The filter entries boiled down to one record. The subject is built here and owned; eku and
// thumbprint point into the caller's filter, which must stay valid during the search.
struct Criteria {
    RTS_UI16 level = 0;
    X509_NAME* subject = nullptr;
    bool exact = false;
    bool validDates = false;
    RTS_UI32 keyUsage = 0;
    const X509OidList* eku = nullptr;
    const RtsByteString* thumbprint = nullptr;
    ~Criteria() { X509_NAME_free(subject); }
};

// Folds the entries into Criteria. A trust level is required; without one the result is
// ERR_FAILED. A second level or subject is an error, while a later usage list or thumbprint
// replaces the earlier one. On an early return the subject is freed by the Criteria destructor.
RTS_RESULT ParseFilter(const X509CertFilter* pFilter, RTS_UI32 n, Criteria* c)
{
    bool haveLevel = false, haveSubject = false;
    for (RTS_UI32 i = 0; i < n; ++i) {
        const X509CertFilter& f = pFilter[i];
        switch (f.ui16Type) {
        case X509_FILTER_TRUST_LEVEL:
            if (haveLevel) {
                LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_PARAMETER, 0,
                       "X509CertStoreSearchGetFirst: Only one trust level per filter is allowed.");
                return ERR_PARAMETER;
            }
            haveLevel = true;
            c->level = f.value.ui16TrustLevel;
            break;
        case X509_FILTER_SUBJECT:
            if (haveSubject) {
                LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_PARAMETER, 0,
                       "X509CertStoreSearchGetFirst: Only one subject per filter is allowed.");
                return ERR_PARAMETER;
            }
            haveSubject = true;
            c->subject = NameFromList(f.value.pSubject);
            if (c->subject == nullptr)
                return ERR_PARAMETER;
            break;
        case X509_FILTER_EXACT_SUBJECT:
            c->exact = true;
            break;
        case X509_FILTER_VALID_DATES:
            c->validDates = true;
            break;
        case X509_FILTER_KEY_USAGE:
            // Several entries add up: 0x001 and 0x004 make 0x005, and a certificate must then have
            // both bits.
            c->keyUsage |= f.value.ui32KeyUsage;
            break;
        case X509_FILTER_EXT_KEY_USAGE:
            if (f.value.pExtKeyUsage == nullptr ||
                (f.value.pExtKeyUsage->ui32Count != 0 && f.value.pExtKeyUsage->pOids == nullptr))
                return ERR_PARAMETER;
            c->eku = f.value.pExtKeyUsage;
            break;
        case X509_FILTER_THUMBPRINT:
            if (f.value.pThumbprint == nullptr || f.value.pThumbprint->pByData == nullptr ||
                f.value.pThumbprint->ui32Len != 20)
                return ERR_PARAMETER;
            c->thumbprint = f.value.pThumbprint;
            break;
        default:
            // Unknown filter types are ignored, so they don't narrow the result.
            break;
        }
    }
    return haveLevel ? ERR_OK : ERR_FAILED;
}

// Full equality matches at once. Without the exact flag it is enough that each wanted entry occurs
// somewhere in the subject, in any order: O=b, CN=a is found in CN=a, C=d, O=b.
bool SubjectMatches(X509* x, const Criteria& c)
{
    const X509_NAME* sub = X509_get_subject_name(x);
    int want = X509_NAME_entry_count(c.subject);
    if (X509_NAME_entry_count(sub) < want)
        return false;
    // X509_NAME_cmp works on the normalised form, which ignores letter case and extra spaces. The
    // entry comparison below is stricter: string type and bytes must be equal.
    if (X509_NAME_cmp(sub, c.subject) == 0)
        return true;
    if (c.exact)
        return false;
    for (int i = 0; i < want; ++i) {
        const X509_NAME_ENTRY* fe = X509_NAME_get_entry(c.subject, i);
        bool found = false;
        for (int j = 0; !found && j < X509_NAME_entry_count(sub); ++j) {
            const X509_NAME_ENTRY* se = X509_NAME_get_entry(sub, j);
            found = OBJ_cmp(X509_NAME_ENTRY_get_object(fe), X509_NAME_ENTRY_get_object(se)) == 0 &&
                    ASN1_STRING_cmp(X509_NAME_ENTRY_get_data(fe), X509_NAME_ENTRY_get_data(se)) == 0;
        }
        if (!found)
            return false;
    }
    return true;
}

bool Matches(X509* x, const Criteria& c)
{
    if (c.subject != nullptr && !SubjectMatches(x, c))
        return false;
    // X509_cmp_current_time returns 0 for a time it can't read; both comparisons then fail, so
    // such a certificate doesn't match.
    if (c.validDates &&
        !(X509_cmp_current_time(X509_get0_notBefore(x)) < 0 && X509_cmp_current_time(X509_get0_notAfter(x)) > 0))
        return false;
    // All wanted bits must be present: for 0x005 a certificate with 0x001 is refused and one with
    // 0x007 passes.
    if (c.keyUsage != 0 && (KeyUsageOf(x) & c.keyUsage) != c.keyUsage)
        return false;
    // An empty usage list sets no condition.
    if (c.eku != nullptr && c.eku->ui32Count != 0 && !HasEkus(x, c.eku->ui32Count, c.eku->pOids))
        return false;
    if (c.thumbprint != nullptr) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (X509_digest(x, EVP_sha1(), md, &n) != 1 || n != 20 || std::memcmp(md, c.thumbprint->pByData, 20) != 0)
            return false;
    }
    return true;
}

} // namespace

X509CertHandle X509CertStoreSearchGetNext(X509CertStoreHandle hStore, X509CertHandle hPrev,
                                          const X509CertFilter* pFilter, RTS_UI32 ui32Entries, RTS_RESULT* pResult)
{
    std::shared_ptr<StoreObj> so;
    RTS_RESULT r = CheckStoreHandle("X509CertStoreSearchGetNext", hStore, CMPOPENSSL_MASK_READY, &so);
    if (r == ERR_OK && (pFilter == nullptr || ui32Entries == 0))
        r = ERR_PARAMETER;
    std::shared_ptr<CertObj> prev;
    // An invalid hPrev is the start of a search. Any other handle must be open, but it needn't be
    // in the list any more.
    if (r == ERR_OK && hPrev != RTS_INVALID_HANDLE && (prev = CertAcquire(hPrev)) == nullptr)
        r = ERR_INVALID_HANDLE;
    Criteria c;
    if (r == ERR_OK)
        r = ParseFilter(pFilter, ui32Entries, &c);
    CertList* l = r == ERR_OK ? ListOf(c.level) : nullptr;
    if (r == ERR_OK && l == nullptr)
        r = ERR_NOT_FOUND;
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    rts::RtsLockGuard g(St().lock);
    size_t start = 0;
    if (prev != nullptr) {
        // from the element after the previous certificate, or where it would stand
        auto it = std::upper_bound(l->v.begin(), l->v.end(), prev->x, Less);
        // upper_bound gives the first element after prev in list order, so a removed certificate
        // doesn't break the search: in A, C, D with B removed it resumes at C.
        start = (size_t)(it - l->v.begin());
    }
    for (size_t i = start; i < l->v.size(); ++i) {
        if (Matches(l->v[i], c)) {
            X509CertHandle h = CertFromCopy(l->v[i], c.level, c.level == X509_LEVEL_OWN, pResult);
            ClearErrors();
            return h;
        }
    }
    ClearErrors();
    RTS_SETRESULT(pResult, ERR_NOT_FOUND);
    return RTS_INVALID_HANDLE;
}

X509CertHandle X509CertStoreSearchGetFirst(X509CertStoreHandle hStore, const X509CertFilter* pFilter,
                                           RTS_UI32 ui32Entries, RTS_RESULT* pResult)
{
    return X509CertStoreSearchGetNext(hStore, RTS_INVALID_HANDLE, pFilter, ui32Entries, pResult);
}

// ---- registrations -----------------------------------------------------------------------------

namespace {
// A deep copy of a template's subject and usages (what a registration needs).
RTS_RESULT CopyTemplate(const X509CertInfo* src, X509CertInfo* dst)
{
    // Releases what dst holds, so dst must be zeroed or filled by an earlier copy, and must not be
    // src itself. Issuer, dates and alternative names are not carried over.
    X509CertInfoExit(dst);
    X509CertInfoInit(dst, X509_CERT_INFO_SIZE);
    dst->ui32KeyUsage = src->ui32KeyUsage;
    if (src->subject.ui32Count != 0 && src->subject.pEntries != nullptr) {
        RTS_RESULT r = ERR_OK;
        dst->subject.pEntries = static_cast<X509NameEntry*>(
            SysMemAllocData(CMPOPENSSL_TAG, src->subject.ui32Count * sizeof(X509NameEntry), &r));
        if (dst->subject.pEntries == nullptr)
            return ERR_NO_MEMORY;
        // Zeroed and counted before the entries are filled, so that X509CertInfoExit can release a
        // half-made copy after an error in the loop.
        std::memset(dst->subject.pEntries, 0, src->subject.ui32Count * sizeof(X509NameEntry));
        dst->subject.ui32Count = src->subject.ui32Count;
        for (RTS_UI32 i = 0; i < src->subject.ui32Count; ++i) {
            const X509NameEntry& e = src->subject.pEntries[i];
            if (OidSet(&dst->subject.pEntries[i].type, OidBytes(&e.type), e.type.ui32Len) != ERR_OK)
                return ERR_NO_MEMORY;
            // A missing value becomes an empty text, so the copy has no null values.
            const char* v = e.pszValue != nullptr ? e.pszValue : "";
            dst->subject.pEntries[i].pszValue = TextCopy(reinterpret_cast<const unsigned char*>(v), (int)std::strlen(v));
            if (dst->subject.pEntries[i].pszValue == nullptr)
                return ERR_NO_MEMORY;
        }
    }
    if (src->ui32ExtKeyUsages != 0 && src->pExtKeyUsages != nullptr) {
        RTS_RESULT r = ERR_OK;
        dst->pExtKeyUsages =
            static_cast<RtsOID*>(SysMemAllocData(CMPOPENSSL_TAG, src->ui32ExtKeyUsages * sizeof(RtsOID), &r));
        if (dst->pExtKeyUsages == nullptr)
            return ERR_NO_MEMORY;
        std::memset(dst->pExtKeyUsages, 0, src->ui32ExtKeyUsages * sizeof(RtsOID));
        dst->ui32ExtKeyUsages = src->ui32ExtKeyUsages;
        for (RTS_UI32 i = 0; i < src->ui32ExtKeyUsages; ++i)
            if (OidSet(&dst->pExtKeyUsages[i], OidBytes(&src->pExtKeyUsages[i]), src->pExtKeyUsages[i].ui32Len) !=
                ERR_OK)
                return ERR_NO_MEMORY;
    }
    return ERR_OK;
}
} // namespace

X509CertRegistration X509CertStoreRegister(X509CertStoreHandle hStore, RTS_UI32 ui32UseKey,
                                           const X509CertInfo* pTemplate, RTS_RESULT* pResult)
{
    if (hStore == RTS_INVALID_HANDLE || ui32UseKey == 0 || pTemplate == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    StoreState& s = St();
    // Held for the whole call, so two threads registering the same key can't both create an entry.
    rts::RtsLockGuard g(s.regLock);
    if (!s.regsMade) {
        RTS_SETRESULT(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    // A known key keeps its registration: the template is replaced and the same handle comes back,
    // so handles given out earlier see the new template.
    auto it = s.regs.find(ui32UseKey);
    std::shared_ptr<Registration> reg = it != s.regs.end() ? Regs().Acquire<Registration>(it->second, kRegKind)
                                                           : nullptr;
    RTS_HANDLE h = reg != nullptr ? it->second : RTS_INVALID_HANDLE;
    if (reg == nullptr) {
        try {
            reg = std::make_shared<Registration>();
        } catch (...) {
            RTS_SETRESULT(pResult, ERR_NO_MEMORY);
            return RTS_INVALID_HANDLE;
        }
        reg->useKey = ui32UseKey;
    }
    RTS_RESULT r = ERR_OK;
    {
        // A search may be copying the template at this moment; regLock alone wouldn't stop it, as
        // GetRegisteredCert takes only the registration's lock.
        rts::RtsLockGuard rg(reg->lock);
        r = CopyTemplate(pTemplate, &reg->tmpl);
    }
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    reg->seq = ++s.seq;
    if (h == RTS_INVALID_HANDLE) {
        h = Regs().Add(reg, kRegKind, &r);
        if (h == RTS_INVALID_HANDLE) {
            RTS_SETRESULT(pResult, r);
            return RTS_INVALID_HANDLE;
        }
        // Entered only once a valid handle exists. If Add fails, the new registration is freed
        // with reg and the map stays as it was.
        s.regs[ui32UseKey] = h;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return h;
}

RTS_RESULT X509CertStoreUnregister(X509CertStoreHandle, X509CertRegistration hReg)
{
    if (hReg == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    StoreState& s = St();
    rts::RtsLockGuard g(s.regLock);
    // After this the handle is refused, and reg still gives access to the key needed for the map.
    auto reg = std::static_pointer_cast<Registration>(Regs().Close(hReg, kRegKind));
    if (reg == nullptr)
        return ERR_INVALID_HANDLE;
    s.regs.erase(reg->useKey);
    return ERR_OK; // a search that still uses it keeps it alive until it ends
}

X509CertHandle X509CertStoreGetRegisteredCert(X509CertStoreHandle hStore, X509CertRegistration hReg,
                                              RTS_RESULT* pResult)
{
    std::shared_ptr<StoreObj> so;
    RTS_RESULT r = CheckStoreHandle("X509CertStoreGetRegisteredCert", hStore, CMPOPENSSL_MASK_INIT_OR_READY, &so);
    auto reg = r == ERR_OK ? Regs().Acquire<Registration>(hReg, kRegKind) : nullptr;
    if (r == ERR_OK && reg == nullptr)
        r = ERR_INVALID_HANDLE;
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    X509CertInfo t{};
    X509CertInfoInit(&t, X509_CERT_INFO_SIZE);
    {
        // The template is copied so that the lock is not held during the search, and a Register
        // call meanwhile can't change the filter halfway.
        rts::RtsLockGuard rg(reg->lock);
        r = CopyTemplate(&reg->tmpl, &t);
    }
    // Borrows the usage list of t, as the subject filter does with its subject, so t may be
    // released only after the last search step.
    X509OidList eku{t.ui32ExtKeyUsages, t.pExtKeyUsages};
    // Five slots suffice: level and dates are always set, subject, key usage and extended usage
    // only if the template has them.
    X509CertFilter f[5] = {};
    RTS_UI32 n = 0;
    f[n].ui16Type = X509_FILTER_TRUST_LEVEL;
    f[n++].value.ui16TrustLevel = X509_LEVEL_OWN;
    f[n++].ui16Type = X509_FILTER_VALID_DATES;
    if (t.subject.ui32Count != 0) {
        f[n].ui16Type = X509_FILTER_SUBJECT;
        f[n++].value.pSubject = &t.subject;
    }
    if (t.ui32KeyUsage != 0) {
        f[n].ui16Type = X509_FILTER_KEY_USAGE;
        f[n++].value.ui32KeyUsage = t.ui32KeyUsage;
    }
    if (eku.ui32Count != 0) {
        f[n].ui16Type = X509_FILTER_EXT_KEY_USAGE;
        f[n++].value.pExtKeyUsage = &eku;
    }
    X509CertHandle best = RTS_INVALID_HANDLE;
    bool bestSelf = false;
    RTS_UI64 bestNotAfter = 0;
    RTS_I32 bestBits = 0;
    X509CertHandle cur = r == ERR_OK ? X509CertStoreSearchGetFirst(hStore, f, n, nullptr) : RTS_INVALID_HANDLE;
    while (cur != RTS_INVALID_HANDLE) {
        auto c = CertAcquire(cur);
        bool self = X509CertIsSelfSigned(cur, nullptr) == 1;
        RTS_UI64 notAfter = c != nullptr ? TimeMs(X509_get0_notAfter(c->x)) : 0;
        EVP_PKEY* pk = c != nullptr ? X509_get0_pubkey(c->x) : nullptr;
        RTS_I32 bits = pk != nullptr ? EVP_PKEY_bits(pk) : 0;
        // An issued certificate beats a self-signed one whatever the dates. Among equals the later
        // end wins, then the longer key: with the same end 4096 bits beat 2048. A full tie keeps
        // the one found first.
        bool better = best == RTS_INVALID_HANDLE || (bestSelf && !self) ||
                      (bestSelf == self && (notAfter > bestNotAfter || (notAfter == bestNotAfter && bits > bestBits)));
        // Fetched before cur can be closed, because cur marks the position in the list.
        X509CertHandle next = X509CertStoreSearchGetNext(hStore, cur, f, n, nullptr);
        if (better) {
            // The former best is closed when it is beaten, and a loser is closed below, so just
            // one handle is left for the caller to close.
            if (best != RTS_INVALID_HANDLE)
                X509CertClose(best);
            best = cur;
            bestSelf = self;
            bestNotAfter = notAfter;
            bestBits = bits;
        } else {
            X509CertClose(cur);
        }
        cur = next;
    }
    X509CertInfoExit(&t);
    ClearErrors();
    RTS_SETRESULT(pResult, r != ERR_OK ? r : best != RTS_INVALID_HANDLE ? ERR_OK : ERR_NOT_FOUND);
    return best;
}

// ---- PKCS#12 ----------------------------------------------------------------------------------------

namespace {
// Turns OpenSSL's error queue into a result code of the import. It reads the queue before clearing
// it, so it must run directly after the failed parse.
RTS_RESULT P12ParseError()
{
    unsigned long last = ERR_peek_last_error();
    unsigned long first = ERR_peek_error();
    RTS_RESULT r = 1872;
    // The MAC depends on the password, so a wrong password shows up here, as does a damaged
    // bundle.
    if (ERR_GET_LIB(last) == ERR_LIB_PKCS12 && ERR_GET_REASON(last) == PKCS12_R_MAC_VERIFY_FAILURE) {
        r = 1873;
    } else if (ERR_GET_LIB(last) == ERR_LIB_PKCS12 && ERR_GET_REASON(last) == PKCS12_R_PARSE_ERROR) {
        // The newest error only says that parsing failed; the oldest one holds the cause. If it
        // comes from the EVP library its reason selects the code, for instance 160 gives 1874;
        // anything else gives 1877.
        int reason = ERR_GET_LIB(first) == ERR_LIB_EVP ? ERR_GET_REASON(first) : 0;
        r = reason == 160 ? 1874 : reason == 161 ? 1875 : reason == 169 ? 1876 : 1877;
    }
    ClearErrors();
    return r;
}
// The sender of a bundle chooses how often its MAC is iterated, and the check
// of the MAC runs before the password is known to be right: a count beyond the
// bound would cost minutes of CPU per import.
bool P12MacIterationsAllowed(const PKCS12* p12)
{
    const ASN1_INTEGER* iter = nullptr;
    // iter points into p12 and must not be freed.
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
    if (iter == nullptr)
        return true; // no MAC, or the default of one iteration
    long n = ASN1_INTEGER_get(iter); // -1 for a count beyond a long, or a negative one
    if (n >= 0 && n <= X509_P12_MAX_MAC_ITERATIONS)
        return true;
    ClearErrors();
    LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_LIMIT_REACHED, 0,
           "X509CertStoreImportP12: The bundle's MAC iteration count %ld is outside 0 to %ld; the bundle is refused.",
           n, (long)X509_P12_MAX_MAC_ITERATIONS);
    return false;
}
} // namespace

// Decodes the bundle, bounds its MAC work, parses it, then stores the key before the certificate,
// so that an own certificate isn't added when its key could not be stored. r carries the first
// failure past the later steps, and the end of the function releases whatever has not been handed
// over.
X509CertHandle X509CertStoreImportP12_2(X509CertStoreHandle hStore, RTS_HANDLE hReserved, const RtsByteString* pBundle,
                                        const char* pszPassword, RTS_BOOL bExportable, RTS_RESULT* pResult)
{
    RTS_RESULT r = CmpOpenSSLCheckState("X509CertStoreImportP12", CMPOPENSSL_MASK_READY);
    if (r == ERR_OK && (hStore == RTS_INVALID_HANDLE || pBundle == nullptr || pBundle->pByData == nullptr ||
                        pBundle->ui32Len == 0 || pBundle->ui32Len > 0x7FFFFFFF))
        r = ERR_PARAMETER;
    if (r != ERR_OK) {
        RTS_SETRESULT(pResult, r);
        return RTS_INVALID_HANDLE;
    }
    PKCS12* p12 = DecodeP12(pBundle->pByData, pBundle->ui32Len);
    if (p12 == nullptr) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    EVP_PKEY* pkey = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // P12ParseError looks at the oldest error too, so leftovers of earlier calls must be gone.
    ClearErrors();
    if (!P12MacIterationsAllowed(p12))
        r = ERR_LIMIT_REACHED;
    else if (PKCS12_parse(p12, pszPassword, &pkey, &cert, &ca) != 1)
        r = P12ParseError();
    else if (cert == nullptr)
        // the parser picks the certificate that matches the key; others come back as the chain
        r = sk_X509_num(ca) <= 0 ? 1880 : pkey == nullptr ? 1879 : 1878;
    else if (pkey == nullptr)
        r = 1879;
    else if (X509_check_private_key(cert, pkey) <= 0)
        r = 1878;
    PKCS12_free(p12);
    sk_X509_pop_free(ca, X509_free);
    ClearErrors();
    X509CertHandle h = RTS_INVALID_HANDLE;
    if (r == ERR_OK) {
        X509_check_purpose(cert, -1, 0);
        // The handle takes over the certificate, hence the null: the X509_free at the end must not
        // release it again.
        h = CertAdopt(cert, X509_LEVEL_OWN, true, &r);
        cert = nullptr;
    }
    if (r == ERR_OK) {
        CryptoKey key{};
        r = KeyAdd(pkey, CRYPTO_KEY_FORM_PRIVATE, bExportable ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, &key);
        // KeyAdd has taken the key over; without this line it would be freed twice.
        pkey = nullptr;
        if (r == ERR_OK) {
            RTS_UI8 id[20];
            // Receives the id under which the key is stored; the value isn't needed further here.
            RtsByteString bs{0, 20, id, 0};
            r = CryptoStorePrivateKey(&key, &bs);
            CryptoKeyExit(&key);
        }
    }
    if (r == ERR_OK) {
        r = X509CertStoreAddCert(hStore, hReserved, h, X509_LEVEL_OWN);
        if (r == ERR_DUPLICATE)
            r = ERR_OK; // already own: the key is stored again, the certificate stays
    }
    if (r != ERR_OK && h != RTS_INVALID_HANDLE) {
        X509CertClose(h);
        h = RTS_INVALID_HANDLE;
    }
    X509_free(cert);
    EVP_PKEY_free(pkey);
    RTS_SETRESULT(pResult, r);
    return h;
}

// Imports with a key that is not marked exportable; ExportP12 refuses such a key.
X509CertHandle X509CertStoreImportP12(X509CertStoreHandle hStore, RTS_HANDLE hReserved, const RtsByteString* pBundle,
                                      const char* pszPassword, RTS_RESULT* pResult)
{
    return X509CertStoreImportP12_2(hStore, hReserved, pBundle, pszPassword, 0, pResult);
}

// Packs an own certificate and its private key into a password-protected bundle. It needs a key
// that was marked exportable; otherwise ERR_ACCESS_DENIED.
RTS_RESULT X509CertStoreExportP12(X509CertStoreHandle hStore, X509CertHandle hCert, RtsByteString* pOut,
                                  const char* pszPassword)
{
    RTS_RESULT r = CmpOpenSSLCheckState("X509CertStoreExportP12", CMPOPENSSL_MASK_READY);
    if (r != ERR_OK)
        return r;
    if (hStore == RTS_INVALID_HANDLE || pOut == nullptr)
        return ERR_PARAMETER;
    // a private key never leaves without a password to protect it
    if (pszPassword == nullptr || pszPassword[0] == 0)
        return ERR_PARAMETER;
    if (CMUtlCheckUtf8Encoding(pszPassword, std::strlen(pszPassword)) != ERR_OK)
        return ERR_INVALID_ENCODING;
    auto c = CertAcquire(hCert);
    if (c == nullptr)
        return ERR_INVALID_HANDLE;
    CryptoKey key{};
    r = X509CertGetPrivateKey(hStore, hCert, &key);
    if (r != ERR_OK)
        return r;
    RTS_UI32 flags = 0;
    // Fetches the key together with its flags, so the decision below rests on the key itself and
    // not on the certificate handle.
    EVP_PKEY* pkey = KeyAcquire(&key, nullptr, &flags);
    CryptoKeyExit(&key);
    if (pkey == nullptr)
        return ERR_FAILED;
    if ((flags & CRYPTO_KEY_FLAG_EXPORTABLE) == 0) {
        EVP_PKEY_free(pkey);
        return ERR_ACCESS_DENIED;
    }
    // Key and certificate are both encrypted with AES-256-CBC. The zeros leave iteration counts
    // and key type at the library's defaults, and no friendly name or issuer chain is added.
    PKCS12* p12 = PKCS12_create(pszPassword, nullptr, pkey, c->x, nullptr, NID_aes_256_cbc, NID_aes_256_cbc, 0, 0, 0);
    EVP_PKEY_free(pkey);
    if (p12 == nullptr) {
        ClearErrors();
        return ERR_FAILED;
    }
    BIO* b = BIO_new(BIO_s_mem());
    if (b == nullptr)
        r = ERR_NO_MEMORY;
    else
        r = i2d_PKCS12_bio(b, p12) == 1 ? ToOut(b, pOut) : ERR_FAILED;
    BIO_free(b);
    PKCS12_free(p12);
    ClearErrors();
    return r;
}

// The bound keeps the length within a 32-bit long, so the cast below can't turn it negative. The
// caller frees the result with PKCS12_free.
PKCS12* rts::openssl::DecodeP12(const RTS_UI8* p, size_t n)
{
    if (n == 0 || n > 0x7FFFFFFF)
        return nullptr;
    const unsigned char* q = p;
    PKCS12* p12 = d2i_PKCS12(nullptr, &q, (long)n);
    ClearErrors();
    return p12;
}

// ---- back ends and verification -----------------------------------------------------------------

RTS_HANDLE X509CertStoreGetFirstBackend(X509CertStoreHandle, RTS_RESULT* pResult)
{
    // There are no back ends to walk: first and next alike report the end of the list.
    RTS_SETRESULT(pResult, ERR_NOT_FOUND);
    return RTS_INVALID_HANDLE;
}

RTS_HANDLE X509CertStoreGetNextBackend(X509CertStoreHandle, RTS_HANDLE, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_NOT_FOUND);
    return RTS_INVALID_HANDLE;
}

RTS_RESULT X509CertStorGetBackendInfo(X509CertStoreHandle, RTS_HANDLE, void*) { return ERR_NOT_IMPLEMENTED; }

// Verifies and, on any refusal, puts a copy of the certificate into quarantine. A time of 0 means
// now. Entries in other lists are left as they are, and the return value is the verdict, not the
// result of the quarantine.
RTS_RESULT X509CertVerify2(X509CertStoreHandle hStore, X509CertHandle hCert, RTS_UI64 ui64Time)
{
    std::shared_ptr<StoreObj> so;
    RTS_RESULT r = CheckStoreHandle("X509CertVerify", hStore, CMPOPENSSL_MASK_READY, &so);
    if (r != ERR_OK)
        return r;
    auto c = CertAcquire(hCert);
    if (c == nullptr)
        return ERR_INVALID_HANDLE;
    // No chain is passed, so the level-6 certificates of hStore serve as intermediates.
    r = StoreVerify(hStore, c->x, nullptr, ui64Time);
    if (r != ERR_OK) {
        RTS_RESULT q = StoreQuarantine(c->x);
        // Once the certificate is in quarantine the handle follows, so RemoveCert on it would take
        // it out again. If the quarantine is full the handle keeps its former level.
        if (q == ERR_OK || q == ERR_DUPLICATE)
            c->trust = X509_LEVEL_QUARANTINE;
    }
    return r;
}

RTS_RESULT X509CertVerify(X509CertStoreHandle hStore, X509CertHandle hCert) { return X509CertVerify2(hStore, hCert, 0); }
