// The certificate store over a temporary "$.pki$": verification against the
// trusted folder with quarantine and revocation, PKCS#12 round trips, adding
// and removing with their files, searches, the best own certificate, folder
// loading, the quarantine caps, and concurrent verifications.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "support/LogCapture.h"
#include "support/TlsBufferPair.h"
#include "support/X509TestKit.h"

using namespace rts::test;
namespace fs = std::filesystem;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new X509Environment);

size_t FilesIn(const std::string& rel)
{
    // Counts the direct files of a store folder. The error_code form gives an empty range for a
    // missing folder, so the result is 0 and nothing is thrown.
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Env().Pki(rel), ec))
        n += e.is_regular_file() ? 1 : 0;
    return n;
}

// Every certificate of a level, taken out of the store again (files too).
void EmptyLevel(Store& s, RTS_UI16 level)
{
    for (;;) {
        // Asks for the first certificate again after each removal. Walking on from a handle that
        // has just left the store would have no defined place to continue from.
        X509CertHandle h = X509CertStoreGetFirstCert(s.h, RTS_INVALID_HANDLE, level, nullptr);
        if (h == RTS_INVALID_HANDLE)
            return;
        EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, h, 0), ERR_OK);
        // The handle from the store is the caller's own and stays open after the removal, so it is
        // closed separately.
        X509CertClose(h);
    }
}

// A store with certificates at given levels, emptied afterwards.
class StoreTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, while the store handle is still open, so one test's
    // certificates do not reach the next one.
    void TearDown() override
    {
        // The levels 1 to 4 are untrusted, trusted, own and quarantine, in the order of
        // kLevelFolders further down.
        for (RTS_UI16 level = 1; level <= 4; ++level)
            EmptyLevel(s, level);
        // The setting is shared by the whole program, so a value left at 1 would change the
        // verdicts of later tests.
        SettgSetIntValue("CmpOpenSSL", "VerifyUseCRL", 0, 0);
    }
    // The returned reference stays good when more certificates are added, because the vector holds
    // pointers and the Cert objects do not move.
    Cert& Add(const char* name, RTS_UI16 level)
    {
        certs.push_back(std::make_unique<Cert>(name));
        EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, certs.back()->h, level), ERR_OK) << name;
        return *certs.back();
    }
    // Declared before certs: members are destroyed in reverse order, so the certificates go first
    // and the store handle last.
    Store s;
    std::vector<std::unique_ptr<Cert>> certs;
};

// ---- verification ---------------------------------------------------------------------

TEST_F(StoreTest, VerificationCases)
{
    Add("ca", X509_LEVEL_TRUSTED);
    Add("int", X509_LEVEL_STORE_HANDLE); // the intermediate travels with the store handle
    struct Case {
        const char* name;
        RTS_RESULT want;
        bool quarantined;
    } cases[] = {
        {"leaf", ERR_OK, false},      // through the intermediate to the trusted root
        {"plain", ERR_OK, false},     // issued by the root itself
        {"ca", ERR_OK, false},        // a trusted certificate ends the chain at once
        {"self", 1809, true},         // self-signed and unknown
        {"expired", 1801, true},      // issued by the root, but out of date
        {"revoked", ERR_OK, false},   // the store holds no revocation list to refuse it by
    };
    for (const Case& c : cases) {
        Cert x(c.name);
        // The file name is worked out first, so the check also shows that an accepted certificate
        // leaves nothing behind.
        std::string q = StoreFile("quarantine/", x.h);
        EXPECT_EQ(X509CertVerify(s.h, x.h), c.want) << c.name;
        // The expired certificate lands in quarantine although its issuer is trusted: a refusal
        // for whatever listed reason keeps the peer, not just an unknown origin.
        EXPECT_EQ(FileExists(q), c.quarantined) << c.name;
    }
    // another handle without the intermediate cannot build the chain
    Store bare;
    Cert leaf("leaf");
    // The trusted root is still there; only the intermediate is missing, since it was tied to the
    // other store handle and not to a shared level.
    EXPECT_EQ(X509CertVerify(bare.h, leaf.h), 1811); // no issuer certificate for the leaf
}

TEST_F(StoreTest, UnknownSelfSignedLandsInQuarantineOnce)
{
    Cert self("self");
    // The file is named after the certificate, so one certificate can have at most one file in the
    // folder.
    std::string q = StoreFile("quarantine/", self.h);
    EXPECT_EQ(X509CertVerify(s.h, self.h), 1809);
    EXPECT_TRUE(FileExists(q));
    // the handle now belongs to the quarantine; a second failure adds nothing
    size_t before = FilesIn("quarantine");
    EXPECT_EQ(X509CertVerify(s.h, self.h), 1809);
    EXPECT_EQ(FilesIn("quarantine"), before);
    X509CertHandle first = X509CertStoreGetFirstCert(s.h, RTS_INVALID_HANDLE, X509_LEVEL_QUARANTINE, nullptr);
    // Wrapping the handle makes sure it is closed at the end; the comparison shows that the
    // quarantine holds this very certificate.
    Cert held(first);
    EXPECT_EQ(X509CertCompare(held.h, self.h), 1);
    // an operator moves it to the trusted folder: then it verifies
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, self.h, 0), ERR_OK);
    EXPECT_FALSE(FileExists(q));
    EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, self.h, X509_LEVEL_TRUSTED), ERR_OK);
    // The same handle passes now, so the earlier refusal was not remembered with it.
    EXPECT_EQ(X509CertVerify(s.h, self.h), ERR_OK);
}

TEST_F(StoreTest, UntrustedListWinsOverTrust)
{
    Add("ca", X509_LEVEL_TRUSTED);
    Add("plain", X509_LEVEL_UNTRUSTED);
    // A fresh handle of the listed certificate: distrust goes by the certificate, not by the
    // handle that was added.
    Cert plain("plain");
    EXPECT_EQ(X509CertVerify(s.h, plain.h), ERR_X509_SIGNER_NOT_TRUSTED);
    // The same certificate may stand at two levels at once; the duplicate rule counts within one
    // level.
    Add("ca", X509_LEVEL_UNTRUSTED);
    Cert ca("ca");
    EXPECT_EQ(X509CertVerify(s.h, ca.h), ERR_X509_SIGNER_NOT_TRUSTED); // even when also trusted
}

// A revocation list put into the folder by other means, under any name, read at start-up.
struct CrlInStore {
    // Holds a revocation list in the store for the length of a scope. The path is set first,
    // because the constructor copies to it and the destructor deletes it.
    explicit CrlInStore(const char* fixture) : path(Env().Pki(std::string("trusted/crl/") + fixture))
    {
        fs::copy_file(Env().Fx(fixture), path, fs::copy_options::overwrite_existing);
        // The store works from memory, so CH_INIT2 has to read the folders again before the list
        // counts.
        EXPECT_EQ(CryptoHook(CH_INIT2), ERR_OK);
    }
    ~CrlInStore()
    {
        fs::remove(path);
        // Read again after the file is gone; otherwise the list would live on in memory and refuse
        // certificates in later tests.
        EXPECT_EQ(CryptoHook(CH_INIT2), ERR_OK);
    }
    std::string path;
};

TEST_F(StoreTest, RevocationListsTheStoreHoldsAreAlwaysConsulted)
{
    CrlInStore crl("ca.crl");
    Add("ca", X509_LEVEL_TRUSTED);
    Add("int", X509_LEVEL_STORE_HANDLE);
    // The setting makes no difference to a certificate whose issuer has a list. It decides about a
    // missing one: at 0 the leaf passes unchecked, at 1 the missing list is itself the refusal.
    struct Case {
        RTS_I32 useCrl;
        const char* name;
        RTS_RESULT want;
    } cases[] = {
        {0, "revoked", 1814}, // the root's list names it
        {0, "plain", ERR_OK},
        {0, "leaf", ERR_OK},  // its issuer, the intermediate, has no list to check it against
        {1, "revoked", 1814},
        {1, "plain", ERR_OK},
        {1, "leaf", 1794},    // asked for, the leaf's issuer must have a list
    };
    for (const Case& c : cases) {
        // The new value takes effect at the next verification, with no new start-up in between.
        ASSERT_EQ(SettgSetIntValue("CmpOpenSSL", "VerifyUseCRL", c.useCrl, 0), ERR_OK);
        Cert x(c.name);
        EXPECT_EQ(X509CertVerify(s.h, x.h), c.want) << c.name << " VerifyUseCRL=" << c.useCrl;
    }
}

TEST_F(StoreTest, VerificationTimeIsTheCallersWhenGiven)
{
    Add("ca", X509_LEVEL_TRUSTED);
    Cert devshort("devshort"), plain("plain");
    const RTS_UI64 mid2030 = 1906675200000ull; // 2030-06-01, after devshort's end
    // A time of 0 stands for the present, as with X509CertVerify.
    EXPECT_EQ(X509CertVerify2(s.h, devshort.h, 0), ERR_OK);
    // The same handle and store, only the time differs, so the refusal comes from the end date
    // alone.
    EXPECT_EQ(X509CertVerify2(s.h, devshort.h, mid2030), 1801);
    EXPECT_EQ(X509CertVerify2(s.h, plain.h, mid2030), ERR_OK);
    // The time applies to the whole chain: 1593561600000 is 2020-07-01 in milliseconds, and a
    // chain is as valid as its parts at that moment.
    EXPECT_EQ(X509CertVerify2(s.h, plain.h, 1593561600000ull), 1800); // 2020: the root is not valid yet
}

// ---- PKCS#12 ------------------------------------------------------------------------------

TEST_F(StoreTest, Pkcs12ImportExportRoundTrip)
{
    std::vector<RTS_UI8> p12 = Fixture("rsa.p12");
    RtsByteString b = In(p12);
    RTS_RESULT r = ERR_FAILED;

    // A bundle that can be read but not opened has a code of its own, so a user can be asked for
    // the password again. Bytes that are no bundle give the general ERR_FAILED below.
    EXPECT_EQ(X509CertStoreImportP12(s.h, RTS_INVALID_HANDLE, &b, "wrong", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, 1873u);
    std::vector<RTS_UI8> junk = Text("no bundle at all");
    RtsByteString j = In(junk);
    EXPECT_EQ(X509CertStoreImportP12(s.h, RTS_INVALID_HANDLE, &j, "secret", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    // A bundle must bring both a certificate and its key. Each missing half has its own code,
    // although the password is right in both cases.
    for (auto [name, want] : {std::pair<const char*, RTS_RESULT>{"nokey.p12", 1879}, {"nocert.p12", 1880}}) {
        std::vector<RTS_UI8> part = Fixture(name);
        RtsByteString pb = In(part);
        EXPECT_EQ(X509CertStoreImportP12(s.h, RTS_INVALID_HANDLE, &pb, "secret", &r), RTS_INVALID_HANDLE) << name;
        EXPECT_EQ(r, want) << name;
    }
    // Four refused imports came before, so a certificate written before the checks were done would
    // show up here.
    EXPECT_EQ(FilesIn("own/cert"), 0u); // nothing of a refused bundle stays

    // kept without the export right: it stays inside
    {
        Cert own(X509CertStoreImportP12(s.h, RTS_INVALID_HANDLE, &b, "secret", &r));
        ASSERT_EQ(r, ERR_OK);
        EXPECT_TRUE(FileExists(StoreFile("own/cert/", own.h)));
        Out out(8192);
        // The export right is fixed at import; the plain import does not grant it, and holding the
        // certificate's handle does not help.
        EXPECT_EQ(X509CertStoreExportP12(s.h, own.h, &out.bs, "pw"), ERR_ACCESS_DENIED);
        // The last argument of 1 removes the private key as well, which the failed key lookup
        // further down confirms.
        EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, own.h, 1), ERR_OK);
    }
    // The longer form takes the export right as a separate argument, here 1, so the exports below
    // get past the access check.
    Cert own(X509CertStoreImportP12_2(s.h, RTS_INVALID_HANDLE, &b, "secret", 1, &r));
    ASSERT_EQ(r, ERR_OK);
    // no key leaves unprotected
    Out out(8192);
    EXPECT_EQ(X509CertStoreExportP12(s.h, own.h, &out.bs, ""), ERR_PARAMETER);
    EXPECT_EQ(X509CertStoreExportP12(s.h, own.h, &out.bs, nullptr), ERR_PARAMETER);
    // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is no continuation byte (those run from 0x80
    // to 0xBF), so the password is malformed text.
    EXPECT_EQ(X509CertStoreExportP12(s.h, own.h, &out.bs, "\xC3\x28"), ERR_INVALID_ENCODING);
    RtsByteString query{};
    // 0xC3 0xA9 is one accented letter in UTF-8. The password with it must work in both
    // directions, so export and import have to convert it alike.
    ASSERT_EQ(X509CertStoreExportP12(s.h, own.h, &query, "n\xC3\xA9w pass"), ERR_OK);
    EXPECT_GT(query.ui32Len, 0u);
    ASSERT_EQ(X509CertStoreExportP12(s.h, own.h, &out.bs, "n\xC3\xA9w pass"), ERR_OK);

    // the exported bundle brings back the same certificate with a working key
    ASSERT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, own.h, 1), ERR_OK);
    CryptoKey gone{};
    // The certificate's handle is still open, but its key is gone from the store, so the import
    // below cannot succeed by an old key left in place.
    EXPECT_EQ(X509CertGetPrivateKey(s.h, own.h, &gone), ERR_FAILED);
    std::vector<RTS_UI8> exported = out.Bytes();
    RtsByteString e = In(exported);
    // The bundle is bound to the export password; the one it was first imported with no longer
    // opens it.
    EXPECT_EQ(X509CertStoreImportP12(s.h, RTS_INVALID_HANDLE, &e, "secret", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, 1873u);
    Cert back(X509CertStoreImportP12(s.h, RTS_INVALID_HANDLE, &e, "n\xC3\xA9w pass", &r));
    ASSERT_EQ(r, ERR_OK);
    // Compared with the handle from before the removal, which still carries the certificate's
    // contents.
    EXPECT_EQ(X509CertCompare(back.h, own.h), 1);
    CryptoKey key{};
    ASSERT_EQ(X509CertGetPrivateKey(s.h, back.h, &key), ERR_OK);
    X509CertKeyClose(&key);
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, back.h, 1), ERR_OK);
}

// ---- adding, removing, walking --------------------------------------------------------------

TEST_F(StoreTest, AddTwiceAndRemoveTwice)
{
    Cert c("plain");
    std::string file = StoreFile("trusted/cert/", c.h);
    // Taken before the first add, so the later count proves exactly one new file for two attempts.
    size_t before = FilesIn("trusted/cert");
    ASSERT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, c.h, X509_LEVEL_TRUSTED), ERR_OK);
    EXPECT_TRUE(FileExists(file));
    Cert again("plain");
    // Found by contents: the second handle comes from a parse of its own and has never been in the
    // store.
    EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, again.h, X509_LEVEL_TRUSTED), ERR_DUPLICATE);
    EXPECT_EQ(FilesIn("trusted/cert"), before + 1);
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, again.h, 0), ERR_OK); // it got the level
    EXPECT_FALSE(FileExists(file));
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, again.h, 0), ERR_FAILED); // now not in the store
    // The codes differ by the handle's past: this one was added but never removed itself, so the
    // store looks for its entry and misses it, while the other handle had already left.
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, c.h, 0), ERR_NOT_FOUND);

    // The values 5 and 0 lie just outside the levels 1 to 4. Both are refused before memory or
    // disk is touched.
    EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, c.h, 5), ERR_PARAMETER);
    EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, c.h, 0), ERR_PARAMETER);
    EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, 2), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertStoreAddCert(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, c.h, 2), ERR_INVALID_HANDLE);
}

TEST_F(StoreTest, WalkVisitsEveryCertificateOfALevelOnce)
{
    const char* names[] = {"plain", "leaf", "smime", "tsa"};
    for (const char* n : names)
        Add(n, X509_LEVEL_UNTRUSTED);
    size_t seen = 0;
    RTS_RESULT r = ERR_OK;
    // Each step returns a new handle that the caller has to close.
    X509CertHandle h = X509CertStoreGetFirstCert(s.h, RTS_INVALID_HANDLE, X509_LEVEL_UNTRUSTED, &r);
    while (h != RTS_INVALID_HANDLE) {
        ++seen;
        // The next certificate is fetched before the current handle is closed, because the walk
        // finds its place through that handle.
        X509CertHandle next = X509CertStoreGetNextCert(s.h, RTS_INVALID_HANDLE, h, &r);
        X509CertClose(h);
        h = next;
    }
    // ERR_NOT_FOUND is the normal end of a walk, so a caller can tell it from an aborted one. An
    // empty level ends the same way at once.
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(seen, 4u);
    EXPECT_EQ(X509CertStoreGetFirstCert(s.h, RTS_INVALID_HANDLE, X509_LEVEL_QUARANTINE, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    EXPECT_EQ(X509CertStoreGetFirstCert(s.h, RTS_INVALID_HANDLE, 7, &r), RTS_INVALID_HANDLE);
}

TEST_F(StoreTest, AFailedFileWriteTakesTheCertificateOutAgain)
{
    Cert c("plain");
    fs::path folder = Env().Pki("trusted/cert");
    fs::path aside = Env().Pki("trusted/cert.aside");
    // The folder is moved aside, not emptied, so whatever is in it comes back unchanged
    // afterwards.
    fs::rename(folder, aside);
    // A file in the folder's place makes a write fail for a process with full rights too, which
    // taking away write permission would not.
    std::ofstream(folder.string()) << "in the way"; // the folder is a file now: every write fails
    EXPECT_NE(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, c.h, X509_LEVEL_TRUSTED), ERR_OK);
    // The blocking file has to go first; a folder cannot be renamed onto an existing file.
    fs::remove(folder);
    fs::rename(aside, folder);
    // memory agrees with the disk: the certificate is not trusted and can be added again
    Cert ca("ca");
    // Had the certificate stayed in memory after the failed write, it would count as trusted here
    // and verify.
    EXPECT_EQ(X509CertVerify(s.h, c.h), 1811);
    // A leftover entry would make this add return ERR_DUPLICATE.
    EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, c.h, X509_LEVEL_TRUSTED), ERR_OK);
}

TEST_F(StoreTest, FoldersAreReadAtStartUp)
{
    // DER files under any name are read; PEM files, folders and junk are skipped
    fs::copy_file(Env().Fx("ca.der"), Env().Pki("trusted/cert/root.cer"), fs::copy_options::overwrite_existing);
    fs::copy_file(Env().Fx("int.pem"), Env().Pki("trusted/cert/int.pem"), fs::copy_options::overwrite_existing);
    // Stands beside the real certificate, so the successful check of "plain" below also shows that
    // a bad file does not stop the folder from being read.
    std::ofstream(Env().Pki("trusted/cert/junk.der")) << "not a certificate";
    // A folder with a certificate's name: the ending alone must not get it opened as a file.
    fs::create_directories(Env().Pki("trusted/cert/sub.der"));
    ASSERT_EQ(CryptoHook(CH_INIT2), ERR_OK);
    Cert plain("plain"), leaf("leaf");
    // The root came from a file called root.cer, so neither a thumbprint as name nor a special
    // ending is needed.
    EXPECT_EQ(X509CertVerify(s.h, plain.h), ERR_OK);
    EXPECT_EQ(X509CertVerify(s.h, leaf.h), 1811); // the PEM intermediate was not taken
    for (const char* n : {"root.cer", "int.pem", "junk.der", "sub.der"})
        fs::remove_all(Env().Pki(std::string("trusted/cert/") + n));
    // Reading again replaces what memory held: with the files gone the root is no anchor any more,
    // and the last check fails for want of an issuer.
    ASSERT_EQ(CryptoHook(CH_INIT2), ERR_OK);
    EXPECT_EQ(X509CertVerify(s.h, plain.h), 1811);
}

// Every change of a level is posted with that level, after the store's lock is left.
std::vector<RTS_UI16>& Posted()
{
    // The callback receives only the event data and no pointer of the test's own, so the record is
    // a shared static. It keeps its contents between tests and has to be cleared before use.
    static std::vector<RTS_UI16> v;
    return v;
}
void OnStoreChanged(EventPostData* d)
{
    // The parameter is read during the callback, and just the level is kept from it.
    Posted().push_back(static_cast<const EVTPARAM_X509CertStoreChanged*>(d->pParameter)->ui16TrustLevel);
    // a listener may look into the store again
    Store again;
    // This call needs the store itself. If the event were posted with the store's lock held, the
    // listener could block here, so the test would hang.
    X509CertHandle h = X509CertStoreGetFirstCert(again.h, RTS_INVALID_HANDLE, X509_LEVEL_TRUSTED, nullptr);
    if (h != RTS_INVALID_HANDLE)
        X509CertClose(h);
}

TEST_F(StoreTest, ChangesArePostedWithTheirLevel)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE ev = EventOpen(EVT_X509CertStoreChanged, CMPID_CmpOpenSSL, &r);
    ASSERT_NE(ev, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(ev, OnStoreChanged, 0), ERR_OK);
    // Other changes may have been recorded earlier; from here on the list holds this test's events
    // alone.
    Posted().clear();
    Cert plain("plain"), again("plain"), self("self");
    EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, plain.h, X509_LEVEL_TRUSTED), ERR_OK);
    // A duplicate changes nothing in the store, so no event may follow.
    EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, again.h, X509_LEVEL_TRUSTED), ERR_DUPLICATE);
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, plain.h, 0), ERR_OK);
    EXPECT_EQ(X509CertVerify(s.h, self.h), 1809);
    // The add and the removal each post "trusted", the refused duplicate posts nothing, and the
    // failed verification posts "quarantine": three entries, in this order.
    EXPECT_EQ(Posted(), (std::vector<RTS_UI16>{X509_LEVEL_TRUSTED, X509_LEVEL_TRUSTED, X509_LEVEL_QUARANTINE}));
    // Taken off before the handle is closed, so later store changes no longer reach the callback.
    EventUnregisterCallbackFunction(ev, OnStoreChanged);
    EventClose(ev);
}

TEST_F(StoreTest, ResetEventEmptiesEveryLevelAndTheExchangeFolders)
{
    // the reset events belong to a component outside this system; a stand-in creates them here
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE reset = EventCreate(0x10002u, 0x0Eu, &r);
    RTS_HANDLE query = EventCreate(0x10004u, 0x0Eu, &r);
    ASSERT_NE(reset, RTS_INVALID_HANDLE);
    ASSERT_NE(query, RTS_INVALID_HANDLE);
    // The handlers can only be attached to events that exist, so this step has to follow the two
    // creations.
    ASSERT_EQ(CryptoHook(CH_INIT3), ERR_OK); // registers now that they exist

    Add("ca", X509_LEVEL_TRUSTED);
    Add("plain", X509_LEVEL_UNTRUSTED);
    Add("devself", X509_LEVEL_OWN);
    Cert self("self");
    // Its refusal is wanted here, as it puts a certificate into quarantine, the one level that Add
    // is not used for.
    X509CertVerify(s.h, self.h);
    // A subfolder and a file, so the exchange folders are not empty when the reset has to remove
    // them.
    fs::create_directories(Env().Dir() / "cert/import/sub");
    std::ofstream((Env().Dir() / "cert/export/old.p12")) << "x";

    // Event data shared by both events: the handler answers the query in this array and reads the
    // reset request from it.
    RTS_UI32 words[8] = {};
    EventPostData d{};
    d.pParameter = words;
    d.ulEventId = 0x10004u;
    d.ulComponentId = 0x0Eu;
    ASSERT_EQ(EventPost(query, &d), ERR_OK);
    // The store answers by setting the bit of value 4 in the third word, the same bit that spares
    // it in the reset request.
    EXPECT_EQ(words[2] & 4u, 4u);

    words[0] = 4u; // "keep the store": nothing happens
    d.ulEventId = 0x10002u;
    ASSERT_EQ(EventPost(reset, &d), ERR_OK);
    // With the bit set the trusted file must survive. This run comes first, since after a real
    // reset there would be nothing left to spare.
    EXPECT_EQ(FilesIn("trusted/cert"), 1u);
    words[0] = 0;
    ASSERT_EQ(EventPost(reset, &d), ERR_OK);
    EXPECT_EQ(words[4] & 4u, 0u);
    // The files on disk are checked apart from the levels in memory below; a reset of one alone
    // would bring certificates back at the next start or leave them trusted until then.
    for (const char* folder : {"trusted/cert", "untrusted", "own/cert", "quarantine"})
        EXPECT_EQ(FilesIn(folder), 0u) << folder;
    for (RTS_UI16 level = 1; level <= 4; ++level)
        EXPECT_EQ(X509CertStoreGetFirstCert(s.h, RTS_INVALID_HANDLE, level, nullptr), RTS_INVALID_HANDLE) << level;
    EXPECT_FALSE(fs::exists(Env().Dir() / "cert/import"));
    EXPECT_FALSE(fs::exists(Env().Dir() / "cert/export"));
    // The reset deletes the exchange folders themselves and not just their contents, so they are
    // made again for the tests that follow.
    fs::create_directories(Env().Dir() / "cert/import");
    fs::create_directories(Env().Dir() / "cert/export");
}

// ---- searching -------------------------------------------------------------------------------

struct Subject {
    // Builds a subject of one common name. The name points to e and e to text, all inside this
    // object, so it must not be copied or moved while a filter or a template uses it.
    Subject(const char* cn)
    {
        RtsOIDCreate("2.5.4.3", &e.type);
        text = cn;
        e.pszValue = text.data();
        name.ui32Count = 1;
        name.pEntries = &e;
    }
    // Releases the identifier alone; the entry and its text are members.
    ~Subject() { RtsOIDClear(&e.type); }
    X509NameEntry e{};
    std::string text;
    X509Name name{};
};

TEST_F(StoreTest, SearchFilters)
{
    for (const char* n : {"leaf", "plain", "smime", "tsa", "expired"})
        Add(n, X509_LEVEL_UNTRUSTED);
    Subject leafCn("leaf.example"), plainCn("plain"), nobody("nobody");
    RtsOID serverAuth{}, timeStamping{};
    RtsOIDCreate("1.3.6.1.5.5.7.3.1", &serverAuth);
    RtsOIDCreate("1.3.6.1.5.5.7.3.8", &timeStamping);
    X509OidList ekuServer{1, &serverAuth}, ekuTs{1, &timeStamping};
    Cert leaf("leaf");
    RTS_UI8 tpBytes[20];
    // Room for exactly one SHA-1 thumbprint; the filter later reads the length that the call fills
    // in.
    RtsByteString tp{0, 20, tpBytes, 0};
    RTS_UI32 algo = 0;
    ASSERT_EQ(X509CertGetThumbprint(leaf.h, &algo, &tp), ERR_OK);

    // These helpers build one filter entry each. The value is shared between the kinds, so
    // ui16Type has to match the member that is set.
    auto level = [](RTS_UI16 l) { X509CertFilter f{}; f.ui16Type = X509_FILTER_TRUST_LEVEL; f.value.ui16TrustLevel = l; return f; };
    auto subject = [](const X509Name* n) { X509CertFilter f{}; f.ui16Type = X509_FILTER_SUBJECT; f.value.pSubject = n; return f; };
    // For the kinds that carry no value: exact subject and valid dates are switches that are on
    // when present.
    auto flag = [](RTS_UI16 t) { X509CertFilter f{}; f.ui16Type = t; return f; };
    auto ku = [](RTS_UI32 k) { X509CertFilter f{}; f.ui16Type = X509_FILTER_KEY_USAGE; f.value.ui32KeyUsage = k; return f; };
    auto eku = [](const X509OidList* l) { X509CertFilter f{}; f.ui16Type = X509_FILTER_EXT_KEY_USAGE; f.value.pExtKeyUsage = l; return f; };
    auto thumb = [](const RtsByteString* b) { X509CertFilter f{}; f.ui16Type = X509_FILTER_THUMBPRINT; f.value.pThumbprint = b; return f; };

    // The entries of a filter must hold together. Of the five certificates three have the digital
    // signature usage, but only two have key encipherment too, so the row with both bits finds 2.
    // The exact flag turns the leaf's single hit into 0.
    struct Case {
        const char* what;
        std::vector<X509CertFilter> filter;
        size_t found;
    } cases[] = {
        {"whole level", {level(X509_LEVEL_UNTRUSTED)}, 5},
        {"other level", {level(X509_LEVEL_TRUSTED)}, 0},
        {"common name only, partial", {level(1), subject(&leafCn.name)}, 1},       // the subject has O= too
        {"common name only, exact", {level(1), subject(&leafCn.name), flag(X509_FILTER_EXACT_SUBJECT)}, 0},
        {"whole name, exact", {level(1), subject(&plainCn.name), flag(X509_FILTER_EXACT_SUBJECT)}, 1},
        {"nobody", {level(1), subject(&nobody.name)}, 0},
        {"valid dates", {level(1), flag(X509_FILTER_VALID_DATES)}, 4},
        {"key usage", {level(1), ku(X509_KU_DIGITAL_SIGNATURE)}, 3},                // leaf, smime, tsa
        {"two key usages", {level(1), ku(X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_ENCIPHERMENT)}, 2},
        {"server EKU", {level(1), eku(&ekuServer)}, 1},
        {"time-stamping EKU", {level(1), eku(&ekuTs)}, 1},
        {"thumbprint", {level(1), thumb(&tp)}, 1},
        {"usage and dates together", {level(1), flag(X509_FILTER_VALID_DATES), ku(X509_KU_KEY_ENCIPHERMENT)}, 2},
    };
    for (const Case& c : cases) {
        size_t found = 0;
        RTS_RESULT r = ERR_OK;
        X509CertHandle h = X509CertStoreSearchGetFirst(s.h, c.filter.data(), (RTS_UI32)c.filter.size(), &r);
        while (h != RTS_INVALID_HANDLE) {
            ++found;
            // Each step gets the same filter again besides the current handle; the next hit is
            // looked for from that handle onwards.
            X509CertHandle next = X509CertStoreSearchGetNext(s.h, h, c.filter.data(), (RTS_UI32)c.filter.size(), &r);
            X509CertClose(h);
            h = next;
        }
        EXPECT_EQ(found, c.found) << c.what;
        // Running out of hits is reported as ERR_NOT_FOUND, also after a search that found some.
        EXPECT_EQ(r, ERR_NOT_FOUND) << c.what;
    }

    // One byte short of a SHA-1 hash: such a thumbprint is refused as a mistake instead of simply
    // matching nothing.
    RTS_UI8 shortBytes[19] = {};
    RtsByteString shortTp{19, 19, shortBytes, 0};
    // A contradictory filter is an error in the arguments, while one without a level gives
    // ERR_FAILED. The last member is null where no log message is checked.
    struct Bad {
        const char* what;
        std::vector<X509CertFilter> filter;
        RTS_RESULT want;
        const char* log;
    } bad[] = {
        {"two levels", {level(1), level(2)}, ERR_PARAMETER, "Only one trust level per filter is allowed."},
        {"two subjects", {level(1), subject(&leafCn.name), subject(&plainCn.name)}, ERR_PARAMETER,
         "Only one subject per filter is allowed."},
        {"no level", {subject(&leafCn.name)}, ERR_FAILED, nullptr},
        {"short thumbprint", {level(1), thumb(&shortTp)}, ERR_PARAMETER, nullptr},
    };
    for (const Bad& b : bad) {
        // Set to ERR_OK for each row so that a code left over from the row before cannot pass.
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(X509CertStoreSearchGetFirst(s.h, b.filter.data(), (RTS_UI32)b.filter.size(), &r), RTS_INVALID_HANDLE)
            << b.what;
        EXPECT_EQ(r, b.want) << b.what;
        if (b.log != nullptr) {
            EXPECT_TRUE(LogContains(b.log, CMPID_CmpOpenSSL)) << b.what;
        }
    }
    RTS_RESULT r = ERR_OK;
    // A count of 1 without an array must be refused before the first entry is read.
    EXPECT_EQ(X509CertStoreSearchGetFirst(s.h, nullptr, 1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    RtsOIDClear(&serverAuth);
    RtsOIDClear(&timeStamping);
}

TEST_F(StoreTest, BestOwnCertificateForARegisteredUse)
{
    Subject device("device");
    X509CertInfo tmpl{};
    X509CertInfoInit(&tmpl, X509_CERT_INFO_SIZE);
    // The template borrows the entries of the subject object, which therefore has to outlive the
    // registration call.
    tmpl.subject = device.name;
    RTS_RESULT r = ERR_FAILED;
    X509CertRegistration reg = X509CertStoreRegister(s.h, 0x4711, &tmpl, &r);
    ASSERT_EQ(r, ERR_OK);
    // The use's number is the key: asking again returns the existing registration and makes no
    // second one.
    EXPECT_EQ(X509CertStoreRegister(s.h, 0x4711, &tmpl, &r), reg); // the same use keeps its registration
    // The number 0 is not accepted as a use.
    EXPECT_EQ(X509CertStoreRegister(s.h, 0, &tmpl, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);

    EXPECT_EQ(X509CertStoreGetRegisteredCert(s.h, reg, &r), RTS_INVALID_HANDLE);
    // The registration stands but no own certificate fits yet, which is "not found" and differs
    // from the invalid handle after unregistering.
    EXPECT_EQ(r, ERR_NOT_FOUND);
    // self-signed until about 2040 loses against CA-issued until 2030; between
    // those two the longer key wins
    struct Step {
        const char* add;
        const char* best;
    } steps[] = {{"devself", "devself"}, {"devshort", "devshort"}, {"devlong", "devlong"}, {"plain", "devlong"}};
    for (const Step& st : steps) {
        // The certificates stay in the store from step to step, so each newcomer competes with all
        // before it.
        Add(st.add, X509_LEVEL_OWN);
        Cert best(X509CertStoreGetRegisteredCert(s.h, reg, &r));
        ASSERT_EQ(r, ERR_OK) << st.add;
        Cert want(st.best);
        EXPECT_EQ(X509CertCompare(best.h, want.h), 1) << st.add << " -> " << st.best;
    }
    EXPECT_EQ(X509CertStoreUnregister(s.h, reg), ERR_OK);
    EXPECT_EQ(X509CertStoreGetRegisteredCert(s.h, reg, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
    // Unregistering twice finds nothing the second time, as the first call ended the handle's
    // validity.
    EXPECT_EQ(X509CertStoreUnregister(s.h, reg), ERR_INVALID_HANDLE);
}

// ---- quarantine caps and concurrency ------------------------------------------------------------

// A fresh self-signed certificate no store knows.
std::vector<RTS_UI8> Stranger(int i)
{
    // A new key for each call, so no two strangers have the same bytes or thumbprint, even with
    // equal numbers.
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    // Offset by one so that the serial number for i = 0 is not zero.
    ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
    X509_NAME* n = X509_get_subject_name(x);
    std::string cn = "stranger " + std::to_string(i);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // n belongs to the certificate and is already filled; the issuer gets a copy of it, and equal
    // names make the certificate self-issued.
    X509_set_issuer_name(x, n);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid from now for 86400 seconds, one day, so a refusal comes from the missing trust and not
    // from the dates.
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, k);
    // Signing comes last because the signature covers the fields set above; a later change would
    // break it.
    X509_sign(x, k, EVP_sha256());
    unsigned char* der = nullptr;
    // With a null pointer i2d_X509 allocates the buffer. The bytes are copied into the vector
    // before it is given back.
    int len = i2d_X509(x, &der);
    std::vector<RTS_UI8> v(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(k);
    return v;
}

TEST_F(StoreTest, QuarantineIsCappedByCountAndBytes)
{
    // A small cap with three candidates: the first two are kept and the third is refused without a
    // file.
    ASSERT_EQ(SettgSetIntValue("CmpOpenSSL", "QuarantineMaxCount", 2, 0), ERR_OK);
    std::vector<std::vector<RTS_UI8>> ders;
    for (int i = 0; i < 3; ++i)
        ders.push_back(Stranger(100 + i));
    for (auto& d : ders) {
        RtsByteString b = In(d);
        Cert c(X509ParseCertificate(&b, 0, nullptr));
        // A full quarantine changes what is kept, not the verdict.
        EXPECT_EQ(X509CertVerify(s.h, c.h), 1809); // refused all the same
    }
    EXPECT_EQ(FilesIn("quarantine"), 2u);
    EXPECT_TRUE(LogContains("The quarantine is full", CMPID_CmpOpenSSL));
    // Emptied between the two halves, so the files counted later were kept under the byte cap.
    EmptyLevel(s, X509_LEVEL_QUARANTINE);

    // Raised far above three, so in this half only the byte cap can stop a certificate.
    ASSERT_EQ(SettgSetIntValue("CmpOpenSSL", "QuarantineMaxCount", 100, 0), ERR_OK);
    // Room for the first certificate and ten bytes more. A second one of about the same size would
    // exceed it, so a single file must remain.
    ASSERT_EQ(SettgSetIntValue("CmpOpenSSL", "QuarantineMaxBytes", (RTS_I32)(ders[0].size() + 10), 0), ERR_OK);
    for (auto& d : ders) {
        RtsByteString b = In(d);
        Cert c(X509ParseCertificate(&b, 0, nullptr));
        X509CertVerify(s.h, c.h);
    }
    EXPECT_EQ(FilesIn("quarantine"), 1u);
    // The caps are settings of the whole program; the default goes back for the tests after this
    // one.
    SettgSetIntValue("CmpOpenSSL", "QuarantineMaxBytes", X509_QUARANTINE_MAX_BYTES_DEFAULT, 0);
}

TEST_F(StoreTest, ConcurrentVerificationsAndSearches)
{
    // The threads verify 4 * 12 = 48 strangers, so the cap must be well above that or the count at
    // the end would fall short.
    ASSERT_EQ(SettgSetIntValue("CmpOpenSSL", "QuarantineMaxCount", 1000, 0), ERR_OK);
    Add("ca", X509_LEVEL_TRUSTED);
    constexpr int kThreads = 4, kEach = 12;
    std::vector<std::vector<RTS_UI8>> ders;
    // Made before the threads start; from then on the vector is only read, and no thread needs a
    // lock for it.
    for (int i = 0; i < kThreads * kEach; ++i)
        ders.push_back(Stranger(i));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Cert plain("plain");
            for (int i = 0; i < kEach; ++i) {
                // Gives each thread its own twelve: thread 1 takes the entries 12 to 23, so no
                // stranger is verified twice.
                RtsByteString b = In(ders[(size_t)(t * kEach + i)]);
                Cert c(X509ParseCertificate(&b, 0, nullptr));
                // Mixes a failing verification, which writes to the quarantine, with a passing
                // one, which has to stay right meanwhile. Mistakes are counted and judged after
                // the joins.
                if (X509CertVerify(s.h, c.h) != 1809 || X509CertVerify(s.h, plain.h) != ERR_OK)
                    ++wrong;
            }
        });
    std::thread reader([&] {
        X509CertFilter f{};
        f.ui16Type = X509_FILTER_TRUST_LEVEL;
        f.value.ui16TrustLevel = X509_LEVEL_QUARANTINE;
        // Searches the same level the other threads are filling, over and over, so reading and
        // writing really overlap.
        while (!stop) {
            X509CertHandle h = X509CertStoreSearchGetFirst(s.h, &f, 1, nullptr);
            while (h != RTS_INVALID_HANDLE) {
                // A handle must stay usable as a starting point while certificates are being added
                // behind it.
                X509CertHandle next = X509CertStoreGetNextCert(s.h, RTS_INVALID_HANDLE, h, nullptr);
                X509CertClose(h);
                h = next;
            }
        }
    });
    for (auto& t : threads)
        t.join();
    // Set after the joins, so the reader keeps going through the whole load.
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each of the 48 strangers has its file, so no parallel write got lost.
    EXPECT_EQ(FilesIn("quarantine"), (size_t)(kThreads * kEach));
    SettgSetIntValue("CmpOpenSSL", "QuarantineMaxCount", X509_QUARANTINE_MAX_COUNT_DEFAULT, 0);
}

// ---- TLS ------------------------------------------------------------------------------------

struct PeerSeen {
    int calls = 0;
    RTS_RESULT pre = ERR_OK;
    bool isServerCert = false;
    // Has to be set before the first handshake, since the callback compares the peer with it.
    X509CertHandle server = RTS_INVALID_HANDLE;
};

// Records what the client's verification hands over. It returns the store's verdict unchanged, so
// the handshake result shows the store's judgement and not the callback's.
RTS_RESULT SeePeer(X509CertHandle hCert, RTS_RESULT pre, void* pUser)
{
    auto* seen = static_cast<PeerSeen*>(pUser);
    ++seen->calls;
    seen->pre = pre;
    // Proves that the callback gets a handle other store functions accept, open for the length of
    // the call.
    seen->isServerCert = X509CertCompare(hCert, seen->server) == 1; // a real certificate handle
    return pre;
}

// A server context of the store's certificate and a client judged by the store
// whose callback sees the peer.
struct JudgedPair {
    explicit JudgedPair(X509CertHandle hServer)
    {
        RTS_RESULT r = ERR_FAILED;
        // The server certificate needs its private key in the store; without it no context is
        // made.
        sctx = TlsCreateContext2(hServer, TLS_METHOD_SERVER_TLS12, nullptr, -1, &r);
        EXPECT_EQ(r, ERR_OK);
        seen.server = hServer;
        // The client has no certificate of its own. The context keeps the address of seen, which
        // is why copying is forbidden below.
        cctx = TlsCreateContext3(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, nullptr, -1, SeePeer, &seen, &r);
        EXPECT_EQ(r, ERR_OK);
    }
    ~JudgedPair()
    {
        // Freed in the destructor body, so seen, a member, outlives the context that points to it.
        TlsFreeContext(cctx);
        TlsFreeContext(sctx);
    }
    JudgedPair(const JudgedPair&) = delete;
    JudgedPair& operator=(const JudgedPair&) = delete;
    TlsContext sctx = RTS_INVALID_HANDLE, cctx = RTS_INVALID_HANDLE;
    PeerSeen seen;
};

TEST_F(StoreTest, HandshakesAreJudgedByTheStore)
{
    // The entries of this subject are borrowed by the template below and must live until the
    // certificate is made.
    Subject cn("server");
    X509CertInfo tmpl{};
    X509CertInfoInit(&tmpl, X509_CERT_INFO_SIZE);
    tmpl.subject = cn.name;
    tmpl.ui32KeyUsage = X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_ENCIPHERMENT;
    RTS_UI64 now = (RTS_UI64)std::time(nullptr) * 1000;
    tmpl.ui64NotBefore = now - 60000;
    tmpl.ui64NotAfter = now + 86400000ull;
    RTS_RESULT r = ERR_FAILED;
    Cert server(X509CertCreateSelfSigned(s.h, RTS_INVALID_HANDLE, &tmpl, 0, &r));
    ASSERT_EQ(r, ERR_OK);
    // Held by pointer so that both contexts can be freed at a chosen point, before the certificate
    // is taken out of the store.
    auto pair = std::make_unique<JudgedPair>(server.h);
    TlsContext sctx = pair->sctx, cctx = pair->cctx;
    PeerSeen& seen = pair->seen;

    std::string q = StoreFile("quarantine/", server.h);
    {
        // The block closes both ends before the next connection, while the contexts live on and
        // serve again.
        End cli, srv;
        ASSERT_TRUE(cli.Open(cctx) && srv.Open(sctx));
        RTS_RESULT rc = ERR_OK, rs = ERR_OK;
        Handshake(cli, srv, &rc, &rs);
        EXPECT_EQ(rc, ERR_TLS_CERT_REJECTED);
        // The callback sees the precise reason, while the handshake itself reports the general
        // code for a refused certificate.
        EXPECT_EQ(seen.pre, 1809u); // self-signed, known to no trusted folder
        EXPECT_TRUE(seen.isServerCert);
        // The server's own certificate is no stranger to the store, as it stands at the own level,
        // but that level gives no trust to a peer.
        EXPECT_TRUE(FileExists(q)); // kept for an operator to decide
    }
    // the operator trusts it: the next handshake passes
    EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, server.h, X509_LEVEL_TRUSTED), ERR_OK);
    {
        End cli, srv;
        ASSERT_TRUE(cli.Open(cctx) && srv.Open(sctx));
        RTS_RESULT rc = ERR_FAILED, rs = ERR_FAILED;
        Handshake(cli, srv, &rc, &rs);
        EXPECT_EQ(rc, ERR_OK);
        EXPECT_EQ(rs, ERR_OK);
        // The client context is the same as before, so trust given after its creation counts at
        // the next handshake.
        EXPECT_EQ(seen.pre, ERR_OK);
        // Two handshakes, two calls: the callback is asked once per connection, also when the
        // store already accepts the peer.
        EXPECT_EQ(seen.calls, 2);
    }
    // The contexts go first, since they were made from the certificate that is removed next.
    pair.reset();
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, server.h, 0), ERR_OK); // from trusted
    // The certificate was created at the own level and added to the trusted one later, so one
    // removal leaves the own entry. It is fetched anew and removed together with its key.
    Cert own(X509CertStoreGetFirstCert(s.h, RTS_INVALID_HANDLE, X509_LEVEL_OWN, nullptr));
    X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, own.h, 1);
}

// ---- the store's folders -------------------------------------------------------------------

const char* const kLevelFolders[] = {nullptr, "untrusted/", "trusted/cert/", "own/cert/", "quarantine/"};

TEST_F(StoreTest, StoreFoldersAreTheOwnersAlone)
{
    // The folders are set up at this step, so their rights are checked right after it.
    ASSERT_EQ(CryptoHook(CH_INIT2), ERR_OK);
    for (const char* d : {"", "own", "own/cert", "quarantine", "trusted", "trusted/cert", "trusted/crl", "untrusted"}) {
        struct stat st{};
        // lstat looks at the entry itself; a link in a folder's place would show the link's own
        // mode and not that of its target.
        ASSERT_EQ(::lstat(Env().Pki(d).c_str(), &st), 0) << d;
        // The mask cuts off the file type bits. 0700 gives the owner everything, and group and
        // others nothing.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
}

// A name the store will write is known in advance (the certificate's SHA-1): a
// link planted under it is replaced, and what it points at stays as it was.
TEST_F(StoreTest, AWriteReplacesALinkInItsPlaceAndNeverFollowsIt)
{
    // Counts through the levels and uses each as an index into kLevelFolders, so the order of that
    // table must follow the level values.
    for (RTS_UI16 level = X509_LEVEL_UNTRUSTED; level <= X509_LEVEL_QUARANTINE; ++level) {
        Cert self("self");
        // The name is known before the store writes it, so the link can be put exactly there.
        std::string name = StoreFile(kLevelFolders[level], self.h);
        std::string victim = Env().Dir() / ("victim" + std::to_string(level));
        std::ofstream(victim) << "not the store's";
        // A link cannot be created over an existing entry, so a file left under this name goes
        // first.
        fs::remove(name);
        fs::create_symlink(victim, name);
        // Quarantine is entered by a refused verification, the other levels by adding.
        if (level == X509_LEVEL_QUARANTINE)
            EXPECT_EQ(X509CertVerify(s.h, self.h), 1809); // a rejected peer is quarantined
        else
            EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, self.h, level), ERR_OK) << level;
        EXPECT_EQ(ReadBytes(victim), std::vector<RTS_UI8>({'n', 'o', 't', ' ', 't', 'h', 'e', ' ', 's', 't', 'o', 'r', 'e', '\'', 's'}))
            << level;
        // The link itself must be gone and a plain file in its place; the next check shows that
        // this file has the certificate's full DER bytes.
        EXPECT_FALSE(fs::is_symlink(name)) << level;
        EXPECT_EQ(ReadBytes(name), self.bytes) << level;
        // nothing of the write is left beside the certificate's own file
        size_t others = 0;
        // Looks for leftover temporary files next to the certificate, which a replacing write
        // could leave if it stopped halfway.
        for (const auto& e : fs::directory_iterator(fs::path(name).parent_path()))
            others += e.path() != name && e.path().string().find(".tmp") != std::string::npos ? 1 : 0;
        EXPECT_EQ(others, 0u) << level;
        // Needed for the next pass: a certificate still trusted from level 2 would verify in the
        // quarantine pass and never be written there.
        EmptyLevel(s, level);
    }
}

// What a link in a store folder points at lies outside the store: it is no
// anchor, no distrust, no own certificate, no quarantine and no revocation.
TEST_F(StoreTest, LinksInTheStoreFoldersAreNotRead)
{
    Add("ca", X509_LEVEL_TRUSTED);
    // Each row plants one link and checks the effect it would have if it were read. The quarantine
    // row comes before the one that verifies "self", since that verification puts a real
    // certificate into quarantine.
    struct Case {
        const char* folder;
        const char* fixture;
        std::function<void()> check;
    } cases[] = {
        {"own/cert/", "devself.der",
         [&] { EXPECT_EQ(X509CertStoreGetFirstCert(s.h, RTS_INVALID_HANDLE, X509_LEVEL_OWN, nullptr), RTS_INVALID_HANDLE); }},
        {"quarantine/", "self2.der",
         [&] {
             EXPECT_EQ(X509CertStoreGetFirstCert(s.h, RTS_INVALID_HANDLE, X509_LEVEL_QUARANTINE, nullptr),
                       RTS_INVALID_HANDLE);
         }},
        {"trusted/cert/", "self.der",
         [&] {
             Cert self("self");
             // If the link were followed, this certificate would be an anchor and verify.
             EXPECT_EQ(X509CertVerify(s.h, self.h), 1809);
         }},
        {"untrusted/", "plain.der",
         [&] {
             Cert plain("plain");
             // If the link were followed, the certificate would be on the untrusted list and
             // refused despite its trusted root.
             EXPECT_EQ(X509CertVerify(s.h, plain.h), ERR_OK);
         }},
        {"trusted/crl/", "ca.crl",
         [&] {
             Cert revoked("revoked");
             // With the list behind the link this would be 1814, as in the revocation test above.
             EXPECT_EQ(X509CertVerify(s.h, revoked.h), ERR_OK);
         }},
    };
    for (const Case& c : cases) {
        std::string link = Env().Pki(std::string(c.folder) + "planted.der");
        fs::create_symlink(Env().Fx(c.fixture), link);
        // Folders are read at this step only, so without it the link would go unnoticed and the
        // row would prove nothing.
        ASSERT_EQ(CryptoHook(CH_INIT2), ERR_OK);
        // The checks run inside lambdas that do not know their row; the trace adds the folder to a
        // failure message.
        SCOPED_TRACE(c.folder);
        c.check();
        fs::remove(link);
    }
    // One more reading after the last link is gone, so the following tests start from the real
    // folder contents.
    ASSERT_EQ(CryptoHook(CH_INIT2), ERR_OK);
}

// ---- PKCS#12 from outside -----------------------------------------------------------------

// The bundle with its MAC iteration count set to n (its MAC no longer fits, as a forger's would not).
std::vector<RTS_UI8> WithMacIterations(const std::vector<RTS_UI8>& der, long n)
{
    // d2i_PKCS12 moves the pointer it gets, so it works on a copy.
    const unsigned char* p = der.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, (long)der.size());
    if (p12 == nullptr)
        return {};
    const ASN1_INTEGER* iter = nullptr;
    // iter points into the decoded bundle and is not freed separately. It stays null when the
    // bundle states no count, and the function then returns nothing.
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
    std::vector<RTS_UI8> out;
    // Writes straight into the bundle's own number, which is why encoding it again carries the new
    // count while the old MAC stays.
    if (iter != nullptr && ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(iter), n) == 1) {
        unsigned char* q = nullptr;
        int len = i2d_PKCS12(p12, &q);
        // A failed encoding leaves the result empty, and the caller asserts against that.
        if (len > 0)
            out.assign(q, q + len);
        OPENSSL_free(q);
    }
    PKCS12_free(p12);
    return out;
}

TEST_F(StoreTest, Pkcs12WithAnExcessiveMacIterationCountIsRefusedAtOnce)
{
    std::vector<RTS_UI8> bundle = Fixture("rsa.p12");
    // A count far too high, the largest signed 32-bit number, and a negative one, which a check of
    // the upper bound alone would let through.
    for (long n : {20000000L, 0x7FFFFFFFL, -5L}) {
        std::vector<RTS_UI8> forged = WithMacIterations(bundle, n);
        ASSERT_FALSE(forged.empty()) << n;
        RtsByteString in = In(forged);
        RTS_RESULT r = ERR_OK;
        // The password is right, so only the bound can stop the import. The limit of one second
        // shows that the count is judged before the costly key derivation begins.
        auto t0 = std::chrono::steady_clock::now();
        X509CertHandle h = X509CertStoreImportP12(s.h, RTS_INVALID_HANDLE, &in, "secret", &r);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(h, RTS_INVALID_HANDLE) << n;
        EXPECT_EQ(r, ERR_LIMIT_REACHED) << n;
        EXPECT_LT(ms, 1000) << n;
    }
    EXPECT_TRUE(LogContains("MAC iteration count 20000000", CMPID_CmpOpenSSL, LOG_ERROR));
    // an ordinary count passes the bound; only the password decides
    std::vector<RTS_UI8> ordinary = WithMacIterations(bundle, 4096);
    RtsByteString in = In(ordinary);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(X509CertStoreImportP12(s.h, RTS_INVALID_HANDLE, &in, "secret", &r), RTS_INVALID_HANDLE);
    // The same code as for a wrong password: with 4096 rounds the derived key differs, so the MAC
    // does not match.
    EXPECT_EQ(r, 1873); // the MAC was made over another count
}

// ---- TLS through the store ---------------------------------------------------------------

TEST_F(StoreTest, RevokedPeerIsRefusedThroughAStoreContext)
{
    Add("ca", X509_LEVEL_TRUSTED);
    std::vector<RTS_UI8> p12 = Fixture("revoked.p12");
    RtsByteString in = In(p12);
    RTS_RESULT r = ERR_FAILED;
    // The import gives the server its key; it stands at the own level, so its trust as a peer
    // still comes from the root.
    Cert server(X509CertStoreImportP12(s.h, RTS_INVALID_HANDLE, &in, "secret", &r));
    ASSERT_EQ(r, ERR_OK);
    JudgedPair pair(server.h);
    const PeerSeen& seen = pair.seen;
    // Each call opens a new connection on the same two contexts and returns the client's result,
    // as it is the client that judges the peer.
    auto handshake = [&]() {
        End cli, srv;
        EXPECT_TRUE(cli.Open(pair.cctx) && srv.Open(pair.sctx));
        RTS_RESULT rc = ERR_FAILED, rs = ERR_FAILED;
        Handshake(cli, srv, &rc, &rs);
        return rc;
    };
    // The reference run: everything except the revocation is in order, so the later refusal can
    // only come from the list.
    EXPECT_EQ(handshake(), ERR_OK); // no revocation list: nothing says it was revoked
    {
        // The list arrives after the contexts were made, so the client has to ask the store at
        // handshake time and cannot rely on a copy from its creation.
        CrlInStore crl("ca.crl");
        EXPECT_EQ(handshake(), ERR_TLS_CERT_REJECTED);
        EXPECT_EQ(seen.pre, 1814u);
        EXPECT_TRUE(seen.isServerCert);
    }
}

// Diffie-Hellman parameters a store context would use must pass their check.
// A certificate without its own key makes no context; the log names the
// certificate by its subject, so an operator knows which one lacks a key.
TEST_F(StoreTest, ContextFromACertificateWithoutKeyNamesItsSubject)
{
    Cert stranger("self"); // parsed from bytes: no key of its own
    ASSERT_NE(stranger.h, RTS_INVALID_HANDLE);
    // Starts as ERR_OK so that the failure code below must come from the call.
    RTS_RESULT r = ERR_OK;
    // A server has to sign or decrypt with its key, so the context is refused here and not at the
    // first handshake.
    EXPECT_EQ(TlsCreateContext2(stranger.h, TLS_METHOD_SERVER_TLS12, nullptr, -1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_TRUE(LogContains("TlsCreateContext2: Private key for certificate /CN=stranger not available.",
                            CMPID_CmpOpenSSL, LOG_ERROR));
}

TEST_F(StoreTest, UnsafeDiffieHellmanParametersRefuseTheStoreContext)
{
    std::string file = Env().Pki("own/tls/dhparams.pem");
    fs::create_directories(Env().Pki("own/tls"));
    // DER: SEQUENCE { INTEGER p = 2^2047 + 1 (a multiple of 3), INTEGER 2 }
    std::vector<RTS_UI8> der = {0x30, 0x82, 0x01, 0x08, 0x02, 0x82, 0x01, 0x01, 0x00, 0x80};
    // Between the leading 0x00 0x80 and the final 0x01 these zeros bring the integer to 2 + 254 +
    // 1 = 257 bytes, which is the 0x0101 in its length field.
    der.insert(der.end(), 254, 0x00);
    der.insert(der.end(), {0x01, 0x02, 0x01, 0x02});
    {
        // The inner block closes the file, so its bytes are on disk before the context reads them.
        // They are written in binary because a text mode could alter them.
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(der.data()), (std::streamsize)der.size());
    }
    RTS_RESULT r = ERR_OK;
    // No certificate and a client method, so neither a missing key nor the server role can be
    // behind the refusal.
    EXPECT_EQ(TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, nullptr, -1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_TRUE(LogContains("Diffie-Hellman parameters are not safe"));
    // good parameters, or none, make the context
    fs::copy_file(Env().Fx("dhparams.pem"), file, fs::copy_options::overwrite_existing);
    // The same call with just the file exchanged, which ties the earlier failure to the
    // parameters.
    TlsContext good = TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, nullptr, -1, &r);
    EXPECT_EQ(r, ERR_OK);
    TlsFreeContext(good);
    // Contexts made later read the same place, so the file must not stay.
    fs::remove(file);
}

// ---- the settings context's folders ------------------------------------------------------------

// A base folder of the settings context with its own trusted/ and crl/ folders:
// "crlcli" a client trusting ca and int, "crlsrv" a server with the leaf below
// int, "revsrv" one with the revoked certificate below ca.
struct SettingsPki {
    // Rebuilds the whole folder tree and points the settings at it. Which lists and anchors exist
    // is up to the test; without a choice both the root and the intermediate are trusted.
    explicit SettingsPki(const std::vector<std::string>& crls, const std::vector<std::string>& trusted = {"ca.pem", "int.pem"})
        : base(Env().Dir() / "spki/")
    {
        // Files of an earlier instance have to go: an old list would change a verdict, and
        // copy_file without an overwrite option fails on existing files.
        fs::remove_all(base);
        for (const char* d : {"cert", "private", "trusted", "crl"})
            fs::create_directories(base + d);
        // Both server identities are always present, so a test chooses between them by the context
        // name alone.
        for (const char* n : {"leaf", "revoked"}) {
            fs::copy_file(Env().Fx(std::string(n) + ".pem"), base + "cert/" + n + ".pem");
            fs::copy_file(Env().Fx(std::string(n) + ".key"), base + "private/" + n + ".key");
        }
        fs::copy_file(Env().Fx("dhparams.pem"), base + "private/dhparams.pem");
        for (const std::string& t : trusted)
            fs::copy_file(Env().Fx(t), base + "trusted/" + t);
        for (const std::string& c : crls)
            fs::copy_file(Env().Fx(c), base + "crl/" + c);
        // The null in the first row stands for the base folder, which is known at run time only;
        // the loop puts it in.
        const char* keys[][2] = {{"CertStoreBase", nullptr},    {"crlcli.Cert", "leaf.pem"},
                                 {"crlcli.PrivateKey", "leaf.key"}, {"crlsrv.Cert", "leaf.pem"},
                                 {"crlsrv.PrivateKey", "leaf.key"}, {"revsrv.Cert", "revoked.pem"},
                                 {"revsrv.PrivateKey", "revoked.key"}};
        for (auto& k : keys)
            EXPECT_EQ(SettgSetStringValue("CmpOpenSSL", k[0], k[1] != nullptr ? k[1] : base.c_str(), -1), ERR_OK);
        SettgSetIntValue("CmpOpenSSL", "crlcli.Method", (RTS_I32)TLS_METHOD_CLIENT_TLS12, 0);
        SettgSetIntValue("CmpOpenSSL", "crlsrv.Method", (RTS_I32)TLS_METHOD_SERVER_TLS12, 0);
        SettgSetIntValue("CmpOpenSSL", "revsrv.Method", (RTS_I32)TLS_METHOD_SERVER_TLS12, 0);
    }
    // The client's handshake result against the server of the namespace.
    RTS_RESULT Handshake(const char* server)
    {
        // Both contexts are made anew on each call, so a test may change the folders between two
        // calls and see the effect.
        RTS_RESULT r = ERR_FAILED;
        TlsContext cctx = TlsCreateContext("crlcli", &r);
        EXPECT_EQ(r, ERR_OK);
        TlsContext sctx = TlsCreateContext(server, &r);
        EXPECT_EQ(r, ERR_OK);
        RTS_RESULT rc = ERR_FAILED, rs = ERR_FAILED;
        {
            // The inner block closes both ends before their contexts are freed.
            End cli, srv;
            // If an end does not open, rc keeps ERR_FAILED. The free function needs its full name,
            // since this method hides it.
            if (cli.Open(cctx) && srv.Open(sctx))
                rts::test::Handshake(cli, srv, &rc, &rs);
        }
        TlsFreeContext(cctx);
        TlsFreeContext(sctx);
        return rc;
    }
    // Ends with a slash because the folder names are appended directly.
    std::string base;
};

TEST_F(StoreTest, SettingsContextChecksEachCertificateAgainstItsIssuersList)
{
    // Without a list nothing is checked. Once the folder has one, the server certificate's issuer
    // needs one as well, so the root's list alone refuses the leaf. The setting extends this to
    // the CAs: with the intermediate's list only, the intermediate lacks the root's.
    struct Case {
        std::vector<std::string> crls;
        RTS_I32 useCrl;
        const char* server;
        RTS_RESULT want;
    } cases[] = {
        {{}, 0, "revsrv", ERR_OK},                               // no list: nothing to refuse it by
        {{"int.crl.pem"}, 0, "crlsrv", ERR_OK},                  // the leaf's issuer has one; the root need not
        {{"ca.crl.pem"}, 0, "crlsrv", 1794},                     // the leaf's issuer has none
        {{"int.crl.pem"}, 1, "crlsrv", 1794},                    // asked for, every CA needs one
        {{"int.crl.pem", "ca.crl.pem"}, 1, "crlsrv", ERR_OK},
        {{"int.crl.pem", "ca.crl.pem"}, 0, "revsrv", 1814},      // revoked by the root
    };
    for (const Case& c : cases) {
        // A fresh tree for each row, so the folder holds just the lists of that row.
        SettingsPki pki(c.crls);
        ASSERT_EQ(SettgSetIntValue("CmpOpenSSL", "VerifyUseCRL", c.useCrl, 0), ERR_OK);
        EXPECT_EQ(pki.Handshake(c.server), c.want)
            << c.server << " with " << c.crls.size() << " lists, VerifyUseCRL=" << c.useCrl;
    }
}

// A file bigger than any certificate is skipped at once, not read whole: the
// CA it would have made trusted is not.
TEST_F(StoreTest, SettingsContextSkipsFilesBeyondTheCap)
{
    // Starts with the intermediate alone, so the handshake can only succeed if the root is read
    // from one of the files below.
    SettingsPki pki({}, {"int.pem"});
    std::string big = pki.base + "trusted/ca-padded.pem";
    fs::copy_file(Env().Fx("ca.pem"), big);
    {
        std::ofstream f(big, std::ios::app);
        // Line ends after a PEM block do no harm to its contents, so the size is the one thing
        // that can keep this root from being read.
        f << std::string(1024 * 1024, '\n');
    }
    std::string sparse = pki.base + "trusted/sparse.pem";
    {
        std::ofstream f(sparse);
    }
    // Growing the file this way leaves a hole on file systems that support it, so it is large in
    // size but quick to make.
    fs::resize_file(sparse, 1ull << 30); // a gigabyte of nothing
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pki.Handshake("crlsrv"), 1793); // int alone is no anchor: its issuer is nowhere
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Reading a gigabyte would take up the time; the limit shows that the size is looked at before
    // the contents.
    EXPECT_LT(ms, 3000);
    EXPECT_TRUE(LogContains("ca-padded.pem' has an invalid format"));
    // within the cap the same certificate is read
    fs::resize_file(big, fs::file_size(Env().Fx("ca.pem")));
    fs::remove(sparse);
    // The same file name and folder now give a trusted root: leaf, intermediate and root form a
    // full chain.
    EXPECT_EQ(pki.Handshake("crlsrv"), ERR_OK);
}

} // namespace
