// Certificate handles, encodings, the information record, checks, object
// identifiers, creation, CMS and time stamps, over fixtures the openssl tool
// makes at test time.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/X509TestKit.h"

using namespace rts::test;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new X509Environment);

// Constructing a std::string from a null pointer is undefined, so a missing value becomes a
// visible text; a comparison with the expected name then fails with "(null)" in its message
// instead of crashing.
std::string Str(const char* p) { return p != nullptr ? p : "(null)"; }

std::string OidText(const RtsOID& o)
{
    // A failed conversion returns "?", which equals no dotted identifier, so the comparison at the
    // call site reports it.
    char buf[128] = {};
    // The capacity handed over is 127 of the 128 bytes. The string is cut by ui32Len, not by a
    // terminator, so on success that length must count the text alone.
    RtsByteString out{0, sizeof(buf) - 1, reinterpret_cast<RTS_UI8*>(buf), 0};
    return RtsOIDGetID(&o, &out) == ERR_OK ? std::string(buf, out.ui32Len) : "?";
}

RtsOID Oid(const char* text)
{
    // A refused text is recorded as a failure but does not stop the test; the caller then works on
    // with the zeroed identifier. The caller also owns the result and clears it where it may hold
    // allocated data.
    RtsOID o{};
    EXPECT_EQ(RtsOIDCreate(text, &o), ERR_OK) << text;
    return o;
}

// Ties the record's release to scope, so its lists are freed even when an ASSERT leaves the test
// early.
struct Info {
    Info() { X509CertInfoInit(&i, X509_CERT_INFO_SIZE); }
    ~Info() { X509CertInfoExit(&i); }
    // Zeroed by its initializer before the constructor body runs, so the init call gets a record
    // without stray pointers.
    X509CertInfo i{};
};

TEST(X509Parse, FormatsAndBadInput)
{
    std::vector<RTS_UI8> der = Fixture("leaf.der");
    std::vector<RTS_UI8> pem = Fixture("leaf.pem");
    // The first half keeps the outer DER header, whose length now promises more bytes than follow.
    std::vector<RTS_UI8> cut(der.begin(), der.begin() + der.size() / 2);
    std::vector<RTS_UI8> none;
    // One row per pairing of bytes and format. Well-formed bytes under the wrong format give
    // ERR_FAILED, while an empty input counts as a bad argument and gives ERR_PARAMETER.
    struct Case {
        const char* what;
        std::vector<RTS_UI8>* bytes;
        RTS_UI16 format;
        RTS_RESULT want;
    } cases[] = {
        {"DER as DER", &der, 0, ERR_OK},       {"PEM as PEM", &pem, 1, ERR_OK},
        {"PEM as DER", &pem, 0, ERR_FAILED},   {"DER as PEM", &der, 1, ERR_FAILED},
        {"cut DER", &cut, 0, ERR_FAILED},      {"unknown format", &der, 7, ERR_FAILED},
        {"empty", &none, 0, ERR_PARAMETER},
    };
    for (const Case& c : cases) {
        RtsByteString b = In(*c.bytes);
        // Starting from ERR_OK means a refused row passes only if the call really writes its error
        // code.
        RTS_RESULT r = ERR_OK;
        X509CertHandle h = X509ParseCertificate(&b, c.format, &r);
        EXPECT_EQ(r, c.want) << c.what;
        // Result and handle must agree: a valid handle comes back exactly when the result is
        // ERR_OK.
        EXPECT_EQ(h != RTS_INVALID_HANDLE, c.want == ERR_OK) << c.what;
        if (h != RTS_INVALID_HANDLE) {
            EXPECT_EQ(X509CertClose(h), ERR_OK);
        }
    }
    // The result pointer may be null; the returned handle is then the caller's sole sign of
    // failure.
    EXPECT_EQ(X509ParseCertificate(nullptr, 0, nullptr), RTS_INVALID_HANDLE);
}

TEST(X509Handle, ClosedHandleIsRefusedEverywhere)
{
    // The handle value is kept beyond the inner scope that owned it, which leaves a number that no
    // longer names an open certificate.
    X509CertHandle h = RTS_INVALID_HANDLE;
    {
        Cert c("leaf");
        h = c.h;
    }
    RTS_UI8 buf[64];
    RtsByteString out{0, sizeof(buf), buf, 0};
    Info info;
    RTS_UI32 algo = 0;
    RTS_RESULT r = ERR_OK;
    // A second close proves that the scope above really closed the handle, which the checks after
    // it depend on.
    EXPECT_EQ(X509CertClose(h), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertGetBinary(h, 0, &out), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertGetContent(h, &info.i), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertGetThumbprint(h, &algo, &out), ERR_INVALID_HANDLE);
    // A return of 0 means "no" as well as "could not tell", so the result code has to be read to
    // separate the two.
    EXPECT_EQ(X509CertIsSelfSigned(h, &r), 0);
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertCheckHost(h, "leaf.example", 0, &r), 0);
    // The host check reports a dead handle as ERR_PARAMETER, unlike the self-signed check above
    // it; callers that branch on the code must know the difference.
    EXPECT_EQ(r, ERR_PARAMETER);
    // Even one dead handle compared with itself is not equal, so a caller cannot take a match for
    // a sign of life.
    EXPECT_EQ(X509CertCompare(h, h), 0);
}

TEST(X509Binary, DerAndPemSizesAndShortBuffers)
{
    Cert c("leaf");
    ASSERT_EQ(c.result, ERR_OK);
    std::vector<RTS_UI8> pem = Fixture("leaf.pem");
    // Format 0 is DER and 1 is PEM, so the expected bytes are the matching fixture file in each
    // pass.
    for (RTS_UI16 format : {0, 1}) {
        const std::vector<RTS_UI8>& want = format == 0 ? c.bytes : pem;
        // A string with neither data nor length is a size query: it succeeds and leaves the needed
        // size in ui32Len.
        RtsByteString query{};
        ASSERT_EQ(X509CertGetBinary(c.h, format, &query), ERR_OK) << format;
        EXPECT_EQ(query.ui32Len, want.size()) << format;

        std::vector<RTS_UI8> small(10, 0xAA);
        RtsByteString s{0, 10, small.data(), 0};
        // a cut PEM text is no success: the caller learns the size it needs
        EXPECT_EQ(X509CertGetBinary(c.h, format, &s), ERR_BUFFER_TOO_SMALL) << format;
        EXPECT_EQ(s.ui32Len, want.size()) << format;

        // A buffer of exactly the queried size must do, so the reported size has to include
        // everything the call writes.
        Out full(want.size());
        ASSERT_EQ(X509CertGetBinary(c.h, format, &full.bs), ERR_OK) << format;
        EXPECT_EQ(full.Bytes(), want) << format;
    }
    RtsByteString bad{5, 0, nullptr, 0}; // no data but a length
    EXPECT_EQ(X509CertGetBinary(c.h, 0, &bad), ERR_PARAMETER);
    // The empty string would be a valid query, so only the format 2 can cause this refusal.
    // Parsing answers an unknown format with ERR_FAILED, exporting with ERR_PARAMETER.
    RtsByteString any{};
    EXPECT_EQ(X509CertGetBinary(c.h, 2, &any), ERR_PARAMETER);
}

TEST(X509Content, LeafNamesUsagesAndTimes)
{
    Cert c("leaf");
    Info info;
    ASSERT_EQ(X509CertGetContent(c.h, &info.i), ERR_OK);
    const X509CertInfo& i = info.i;
    // The count is asserted before the entries are indexed; with a shorter list the reads below
    // would run past its end.
    ASSERT_EQ(i.subject.ui32Count, 2u);
    // in certificate order (the issuing tool puts the common name first)
    EXPECT_EQ(OidText(i.subject.pEntries[0].type), "2.5.4.3");
    EXPECT_EQ(Str(i.subject.pEntries[0].pszValue), "leaf.example");
    EXPECT_EQ(OidText(i.subject.pEntries[1].type), "2.5.4.10");
    EXPECT_EQ(Str(i.subject.pEntries[1].pszValue), "Rondel");
    ASSERT_EQ(i.issuer.ui32Count, 1u);
    EXPECT_EQ(Str(i.issuer.pEntries[0].pszValue), "Rondel Test Intermediate");

    // every name keeps its own kind; an IPv6 address does not pass as IPv4
    ASSERT_EQ(i.ui32AltNames, 5u);
    EXPECT_EQ(i.pAltNames[0].ui16Type, X509_ALTNAME_DNS);
    EXPECT_EQ(Str(i.pAltNames[0].value.pszText), "leaf.example");
    EXPECT_EQ(i.pAltNames[1].ui16Type, X509_ALTNAME_EMAIL);
    EXPECT_EQ(Str(i.pAltNames[1].value.pszText), "ops@example.org");
    EXPECT_EQ(i.pAltNames[2].ui16Type, X509_ALTNAME_URI);
    EXPECT_EQ(Str(i.pAltNames[2].value.pszText), "urn:rondel:leaf");
    EXPECT_EQ(i.pAltNames[3].ui16Type, X509_ALTNAME_IP);
    const RTS_UI8 ip[4] = {10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(i.pAltNames[3].value.abyIP, ip, 4), 0);
    // The name without a supported kind keeps its place in the list, so the count stays 5, but its
    // value is all zero and cannot be mistaken for an address.
    EXPECT_EQ(i.pAltNames[4].ui16Type, X509_ALTNAME_NONE);
    const RTS_UI8 zero[8] = {};
    EXPECT_EQ(std::memcmp(&i.pAltNames[4].value, zero, sizeof(zero)), 0);

    // Equality rather than a bit test, so an extra usage bit fails as well as a missing one.
    EXPECT_EQ(i.ui32KeyUsage, X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_ENCIPHERMENT);
    ASSERT_EQ(i.ui32ExtKeyUsages, 2u);
    EXPECT_EQ(OidText(i.pExtKeyUsages[0]), "1.3.6.1.5.5.7.3.1");
    EXPECT_EQ(OidText(i.pExtKeyUsages[1]), "1.3.6.1.5.5.7.3.2");
    EXPECT_EQ(OidText(i.signatureAlgorithm), "1.2.840.10045.4.3.2");
    // Times are in milliseconds: 3650 days * 86400 s * 1000 = 315,360,000,000. That exceeds 32
    // bits, hence the ull factor.
    EXPECT_EQ(i.ui64NotAfter - i.ui64NotBefore, 3650ull * 86400 * 1000);
    RTS_UI64 now = (RTS_UI64)std::time(nullptr) * 1000;
    EXPECT_LE(i.ui64NotBefore, now);
    // The fixtures are made at test time, so the start date must lie within the last hour; a value
    // in seconds or in local time would fall outside this window.
    EXPECT_GT(i.ui64NotBefore, now - 3600ull * 1000);

    // filled again, the record is released and rebuilt, not leaked
    ASSERT_EQ(X509CertGetContent(c.h, &info.i), ERR_OK);
    EXPECT_EQ(info.i.ui32AltNames, 5u);
}

TEST(X509Content, PlainAndExpiredAndRecordSize)
{
    Cert plain("plain"), expired("expired");
    Info a, b;
    ASSERT_EQ(X509CertGetContent(plain.h, &a.i), ERR_OK);
    // A certificate without these extensions shows zero usages and empty lists. Zero therefore
    // means "not stated", and a reader of the record must not take it for an explicit refusal.
    EXPECT_EQ(a.i.ui32KeyUsage, 0u);
    EXPECT_EQ(a.i.ui32AltNames, 0u);
    EXPECT_EQ(a.i.ui32ExtKeyUsages, 0u);
    ASSERT_EQ(X509CertGetContent(expired.h, &b.i), ERR_OK);
    EXPECT_EQ(b.i.ui64NotBefore, 1577836800000ull); // 2020-01-01T00:00:00Z
    EXPECT_EQ(b.i.ui64NotAfter, 1609372800000ull);  // 2020-12-31T00:00:00Z

    // Both calls check the record size on their own. The init call refuses 100, so the field is
    // then set by hand to reach the check in X509CertGetContent.
    X509CertInfo wrong{};
    EXPECT_EQ(X509CertInfoInit(&wrong, 100), ERR_PARAMETER);
    wrong.ui32Size = 100;
    EXPECT_EQ(X509CertGetContent(plain.h, &wrong), ERR_PARAMETER);
    EXPECT_EQ(X509CertInfoExit(nullptr), ERR_PARAMETER);
}

TEST(X509Checks, HostAddressUsageDatesAndSelfSigned)
{
    Cert leaf("leaf"), plain("plain"), expired("expired"), ca("ca"), self("self");
    // Starts as a failure, so the ERR_OK expected after the first match must have been written by
    // the call.
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(X509CertCheckHost(leaf.h, "leaf.example", 0, &r), 1);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(X509CertCheckHost(leaf.h, "other.example", 0, &r), 0);
    // A null host name gives the same 0 as a name that does not match; only ERR_PARAMETER marks it
    // as a misuse.
    EXPECT_EQ(X509CertCheckHost(leaf.h, nullptr, 0, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    const RTS_UI8 good[4] = {10, 1, 2, 3}, bad[4] = {10, 1, 2, 4};
    EXPECT_EQ(X509CertCheckIP(leaf.h, good, 0, &r), 1);
    EXPECT_EQ(X509CertCheckIP(leaf.h, bad, 0, &r), 0);

    // The first entry is server authentication, which the leaf has, the second is time stamping,
    // which it lacks. The count argument decides how much of the array is asked for.
    RtsOID eku[2] = {Oid("1.3.6.1.5.5.7.3.1"), Oid("1.3.6.1.5.5.7.3.8")};
    EXPECT_EQ(X509CertHasExtendedKeyUsage(leaf.h, 1, eku, &r), 1);
    EXPECT_EQ(X509CertHasExtendedKeyUsage(leaf.h, 2, eku, &r), 0); // time stamping is not among them
    // Certificates without the extension do not pass as allowed for everything: asking for a usage
    // that is nowhere stated gives 0.
    EXPECT_EQ(X509CertHasExtendedKeyUsage(plain.h, 1, eku, &r), 0);
    // A count of zero asks for nothing and still gives 0; an "all of none" answer of 1 would let
    // an empty requirement pass.
    EXPECT_EQ(X509CertHasExtendedKeyUsage(leaf.h, 0, eku, &r), 0);
    EXPECT_EQ(X509CertHasExtendedKeyUsage(leaf.h, 1, nullptr, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);

    EXPECT_EQ(X509CertIsDateValid(leaf.h, &r), 1);
    EXPECT_EQ(X509CertIsDateValid(expired.h, &r), 0);
    EXPECT_EQ(X509CertIsSelfSigned(ca.h, &r), 1);
    EXPECT_EQ(X509CertIsSelfSigned(self.h, &r), 1);
    EXPECT_EQ(X509CertIsSelfSigned(leaf.h, &r), 0);

    // Another handle of the same certificate, which shows that the comparison goes by the
    // certificate and not by the handle value.
    Cert leafAgain("leaf", 1);
    EXPECT_EQ(X509CertCompare(leaf.h, leafAgain.h), 1);
    EXPECT_EQ(X509CertCompare(leaf.h, plain.h), 0);
}

TEST(X509Thumbprint, IsTheSha1OfTheDerCertificate)
{
    Cert c("leaf");
    std::vector<RTS_UI8> der = c.bytes;
    RtsByteString in = In(der);
    Out sha(20);
    // The reference hash is computed separately over the complete DER bytes, signature included,
    // and the thumbprint has to equal it.
    ASSERT_EQ(CryptoGenerateHash(Algo(RTSCRYPTOID_SHA1), &in, &sha.bs), ERR_OK);
    RTS_UI32 algo = 0;
    RtsByteString query{};
    ASSERT_EQ(X509CertGetThumbprint(c.h, &algo, &query), ERR_OK);
    EXPECT_EQ(query.ui32Len, 20u);
    EXPECT_EQ(algo, RTSCRYPTOID_SHA1);
    Out tp(20);
    ASSERT_EQ(X509CertGetThumbprint(c.h, &algo, &tp.bs), ERR_OK);
    EXPECT_EQ(tp.HexOf(), sha.HexOf());
    // One byte less than a SHA-1 hash, the closest size that must be refused.
    Out small(19);
    EXPECT_EQ(X509CertGetThumbprint(c.h, &algo, &small.bs), ERR_BUFFER_TOO_SMALL);
}

TEST(X509Oid, InlineAllocatedTextsAndCutBuffers)
{
    RtsOID cn = Oid("2.5.4.3");
    EXPECT_EQ(cn.ui32Len, 3u);
    EXPECT_EQ(cn.data.abyInline[0], 0x55);
    char name[32] = {};
    RtsByteString out{0, sizeof(name), reinterpret_cast<RTS_UI8*>(name), 0};
    ASSERT_EQ(RtsOIDGetName(&cn, &out), ERR_OK);
    EXPECT_EQ(std::string(name, out.ui32Len), "commonName");

    RtsOID none{};
    // "sha256" is a name OpenSSL knows, yet it is refused: only dotted numbers make an identifier
    // here.
    EXPECT_EQ(RtsOIDCreate("sha256", &none), ERR_FAILED);
    EXPECT_EQ(RtsOIDCreate("not an oid", &none), ERR_FAILED);

    const char* longText = "1.3.6.1.4.1.99999.1.2.3.4.5.6.7.8.9.10.11.12";
    RtsOID big = Oid(longText);
    EXPECT_GT(big.ui32Len, X509_OID_INLINE);
    EXPECT_EQ(OidText(big), longText);

    // a text longer than the buffer: no used length beyond the buffer, and the size it needs
    std::vector<RTS_UI8> buf(9, 0x5A);
    // Eight of the nine bytes are offered; the ninth keeps its 0x5A as a guard that shows any
    // write beyond the capacity.
    RtsByteString cut{0, 8, buf.data(), 0};
    EXPECT_EQ(RtsOIDGetID(&big, &cut), ERR_BUFFER_TOO_SMALL);
    // The needed size counts a terminator: 44 characters give 45. The length on success is that of
    // the text alone.
    EXPECT_EQ(cut.ui32Len, std::strlen(longText) + 1);
    EXPECT_EQ(buf[8], 0x5A);
    RtsByteString empty{};
    // Unlike X509CertGetBinary, an empty string is no successful query here; it gets the same
    // error as a buffer that is too small.
    EXPECT_EQ(RtsOIDGetID(&cn, &empty), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(RtsOIDGetID(nullptr, &out), ERR_PARAMETER);

    EXPECT_EQ(RtsOIDClear(&big), ERR_OK);
    EXPECT_EQ(big.ui32Len, 0u);
    EXPECT_EQ(RtsOIDClear(nullptr), ERR_PARAMETER);
}

// ---- creation ---------------------------------------------------------------------------

struct Template {
    // Fills a certificate request record that points into this object: the subject points to entry
    // and entry to the text in value. A copy would keep pointing at the original, so the object
    // has to stay in place and outlive the calls that read t.
    Template(const char* cn)
    {
        X509CertInfoInit(&t, X509_CERT_INFO_SIZE);
        entry.type = Oid("2.5.4.3");
        value = cn;
        entry.pszValue = value.data();
        t.subject.ui32Count = 1;
        t.subject.pEntries = &entry;
        RTS_UI64 now = (RTS_UI64)std::time(nullptr) * 1000;
        // One minute back, so the new certificate is already valid when it is used at once; the
        // end lies 30 days ahead.
        t.ui64NotBefore = now - 60000;
        t.ui64NotAfter = now + 86400ull * 1000 * 30;
    }
    // Only the identifier is released. The name entry and its text are members, so t merely
    // borrows them.
    ~Template() { RtsOIDClear(&entry.type); }
    X509CertInfo t{};
    X509NameEntry entry{};
    std::string value;
};

// Goes through the exported DER so that OpenSSL judges the certificate independently of the
// information record. The caller owns the result and frees it with X509_free; a failed export or
// decoding gives null.
X509* Decode(X509CertHandle h)
{
    Out der(8192);
    if (X509CertGetBinary(h, 0, &der.bs) != ERR_OK)
        return nullptr;
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy and the
    // buffer's own pointer stays.
    const unsigned char* p = der.bs.pByData;
    return d2i_X509(nullptr, &p, der.bs.ui32Len);
}

TEST(X509Create, SelfSignedIsAnOwnCaWithRandomSerialAndStoredKey)
{
    Store s;
    Template a("device-a");
    RTS_RESULT r = ERR_FAILED;
    // A key length of 0 asks for the default, which the public key further down shows to be 2048
    // bits.
    Cert one(X509CertCreateSelfSigned(s.h, RTS_INVALID_HANDLE, &a.t, 0, &r));
    ASSERT_EQ(r, ERR_OK);
    Cert two(X509CertCreateSelfSigned(s.h, RTS_INVALID_HANDLE, &a.t, 2048, &r));
    ASSERT_EQ(r, ERR_OK);

    X509* x1 = Decode(one.h);
    X509* x2 = Decode(two.h);
    ASSERT_NE(x1, nullptr);
    ASSERT_NE(x2, nullptr);
    // a template without key usage still signs certificates, as a CA of path length 0
    EXPECT_NE(X509_get_extension_flags(x1) & EXFLAG_CA, 0u);
    // A path length of 0 lets the certificate sign end certificates but no further CA below it.
    EXPECT_EQ(X509_get_pathlen(x1), 0);
    Info info;
    ASSERT_EQ(X509CertGetContent(one.h, &info.i), ERR_OK);
    EXPECT_EQ(info.i.ui32KeyUsage, X509_KU_KEY_CERT_SIGN);
    // The version field counts from zero, so 2 stands for X.509 v3, the version that has
    // extensions.
    EXPECT_EQ(X509_get_version(x1), 2);
    // regenerated certificates of one subject never share their serial
    const ASN1_INTEGER* s1 = X509_get0_serialNumber(x1);
    const ASN1_INTEGER* s2 = X509_get0_serialNumber(x2);
    EXPECT_NE(ASN1_INTEGER_cmp(s1, s2), 0);
    // ASN1_INTEGER_get returns -1 for a number that does not fit a long, as with an eight-byte
    // serial whose top bit is set; the length test accepts that case.
    EXPECT_EQ(ASN1_INTEGER_get(s1) > 0 || ASN1_STRING_length(s1) == 8, true);
    // Checked with the certificate's own key, so this proves a true self-signature and not merely
    // equal names.
    EXPECT_EQ(X509_verify(x1, X509_get0_pubkey(x1)), 1);
    X509_free(x1);
    X509_free(x2);

    CryptoKey pub{};
    ASSERT_EQ(X509CertGetPublicKey(one.h, &pub), ERR_OK);
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(&pub, &r), 2048);
    CryptoKeyExit(&pub);

    // kept as own certificate with its key
    EXPECT_TRUE(FileExists(StoreFile("own/cert/", one.h)));
    CryptoKey priv{};
    ASSERT_EQ(X509CertGetPrivateKey(s.h, one.h, &priv), ERR_OK);
    EXPECT_EQ(X509CertKeyClose(&priv), ERR_OK);
    // Parsed from a fixture and never imported with a key, so the store has nothing to return for
    // it.
    Cert foreign("leaf");
    EXPECT_EQ(X509CertGetPrivateKey(s.h, foreign.h, &priv), ERR_FAILED);
    EXPECT_EQ(X509CertGetPrivateKey(RTS_INVALID_HANDLE, one.h, &priv), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, one.h, 1), ERR_OK);
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, two.h, 1), ERR_OK);
}

TEST(X509Create, KeySizeRuleAndRefusals)
{
    Store s;
    Template a("small");
    RTS_RESULT r = ERR_OK;
    // 1024 lies below the lower bound of 2048 and is refused before any certificate comes out; the
    // log tells the operator why.
    EXPECT_EQ(X509CertCreateSelfSigned(s.h, RTS_INVALID_HANDLE, &a.t, 1024, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_TRUE(LogContains("The minimum size of new created private keys is 2048 bits.", CMPID_CmpOpenSSL));
    EXPECT_EQ(X509CertCreateSelfSigned(s.h, RTS_INVALID_HANDLE, nullptr, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(X509CertCreateSelfSigned(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, &a.t, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
    RtsByteString out{};
    // Only the encodings 0 (DER) and 1 (PEM) exist for a request, as for a certificate.
    EXPECT_EQ(X509CertCreateCSR(s.h, RTS_INVALID_HANDLE, &a.t, 0, 5, &out), ERR_PARAMETER);
    EXPECT_EQ(X509CertCreateSelfSignedAsync(s.h, RTS_INVALID_HANDLE, &a.t, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_SUPPORTED);
    EXPECT_EQ(X509CertCreateCSRAsync(s.h, RTS_INVALID_HANDLE, &a.t, 0, 0, &out), ERR_NOT_SUPPORTED);
}

TEST(X509Create, RequestHasVersionZeroSubjectExtensionsAndItsKeyStored)
{
    Store s;
    Template a("requester");
    RtsOID eku = Oid("1.3.6.1.5.5.7.3.2");
    a.t.ui32KeyUsage = X509_KU_DIGITAL_SIGNATURE;
    a.t.ui32ExtKeyUsages = 1;
    // The template borrows the identifier and the names below, so both must live until the request
    // is made.
    a.t.pExtKeyUsages = &eku;
    char dns[] = "device.example";
    X509AltName alt[2] = {};
    alt[0].ui16Type = X509_ALTNAME_DNS;
    alt[0].value.pszText = dns;
    alt[1].ui16Type = X509_ALTNAME_IP;
    const RTS_UI8 ip[4] = {192, 168, 0, 9};
    std::memcpy(alt[1].value.abyIP, ip, 4);
    a.t.ui32AltNames = 2;
    a.t.pAltNames = alt;

    // Here an empty string is no size query: the call allocates the buffer itself, and the caller
    // frees it with CryptoRtsByteStringExit.
    RtsByteString der{};
    ASSERT_EQ(X509CertCreateCSR(s.h, RTS_INVALID_HANDLE, &a.t, 0, 0, &der), ERR_OK);
    const unsigned char* p = der.pByData;
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, der.ui32Len);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_get_version(req), 0);
    // The request is signed with the key it carries, which proves to a CA that the requester holds
    // the private key.
    EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof(cn));
    EXPECT_STREQ(cn, "requester");
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    // One extension for each filled template field: key usage, extended key usage and alternative
    // names.
    EXPECT_EQ(sk_X509_EXTENSION_num(exts), 3);
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i)
        EXPECT_EQ(X509_EXTENSION_get_critical(sk_X509_EXTENSION_value(exts, i)), 1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

    // the key file is named after the request's public key
    unsigned char* spki = nullptr;
    // With a null pointer i2d_PUBKEY allocates the buffer, which is copied and then given back
    // with OPENSSL_free.
    int n = i2d_PUBKEY(X509_REQ_get0_pubkey(req), &spki);
    std::vector<RTS_UI8> pub(spki, spki + n);
    OPENSSL_free(spki);
    X509_REQ_free(req);
    RtsByteString in = In(pub);
    Out id(20);
    ASSERT_EQ(CryptoGenerateHash(Algo(RTSCRYPTOID_SHA1), &in, &id.bs), ERR_OK);
    // The hash covers the whole encoded public key structure, so a certificate issued later for
    // this request leads back to the same key file.
    EXPECT_TRUE(FileExists(Env().Pki("own/key/" + id.HexOf() + ".key")));
    CryptoRtsByteStringExit(&der);

    RtsByteString pem{};
    ASSERT_EQ(X509CertCreateCSR(s.h, RTS_INVALID_HANDLE, &a.t, 0, 1, &pem), ERR_OK);
    // The BEGIN line is 35 characters long: 5 dashes, 25 for the words and their spaces, 5 dashes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pem.pByData), 35), "-----BEGIN CERTIFICATE REQUEST-----");
    CryptoRtsByteStringExit(&pem);
    RtsOIDClear(&eku);
}

// ---- CMS and time stamps ------------------------------------------------------------------

// Trusts the given fixtures for the length of a test.
struct Trust {
    // The store is held by reference only, so it must be declared before this object and outlive
    // it.
    Trust(Store& s, std::initializer_list<const char*> names, RTS_UI16 level = X509_LEVEL_TRUSTED) : s_(s)
    {
        for (const char* n : names) {
            auto c = std::make_unique<Cert>(n);
            EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, c->h, level), ERR_OK) << n;
            // Kept so that the destructor can name the same certificates again; the handles must
            // stay open until then.
            certs.push_back(std::move(c));
        }
    }
    ~Trust()
    {
        // The result is ignored on purpose to be of use after a failed add as well, where there is
        // nothing to remove.
        for (auto& c : certs)
            X509CertStoreRemoveCert(s_.h, RTS_INVALID_HANDLE, c->h, 0);
    }
    Store& s_;
    std::vector<std::unique_ptr<Cert>> certs;
};

TEST(X509Cms, SignaturesJudgedByTheStore)
{
    Store s;
    Trust t(s, {"ca"});
    std::vector<RTS_UI8> data = Fixture("data.txt");
    std::vector<RTS_UI8> attached = Fixture("signed.der");
    std::vector<RTS_UI8> detached = Fixture("detached.der");
    std::vector<RTS_UI8> byLeaf = Fixture("signed_by_leaf.der");
    std::vector<RTS_UI8> other = Text("other data");
    RtsByteString a = In(attached), d = In(detached), l = In(byLeaf), content = In(data), wrong = In(other);

    Out got(256);
    X509CertHandle signer = RTS_INVALID_HANDLE;
    ASSERT_EQ(X509CertCmsVerify2(s.h, &a, 0, nullptr, &got.bs, &signer), ERR_OK);
    EXPECT_EQ(got.Bytes(), data);
    // The handle from the verify call belongs to the caller; wrapping it hands it over for
    // closing.
    Cert signerCert(signer), smime("smime");
    EXPECT_EQ(X509CertCompare(signer, smime.h), 1);

    EXPECT_EQ(X509CertCmsVerify(s.h, &d, 0, &content, nullptr), ERR_OK);
    // A detached signature carries no data, so without the content there is nothing to check and
    // the call is refused as a misuse.
    EXPECT_EQ(X509CertCmsVerify(s.h, &d, 0, nullptr, &got.bs), ERR_PARAMETER);
    // Wrong content breaks the signature itself, which has its own code, apart from that of an
    // intact signature by a signer who is not trusted.
    EXPECT_EQ(X509CertCmsVerify(s.h, &d, 0, &wrong, nullptr), ERR_X509_SIGNATURE_NOT_VERIFIED);
    EXPECT_EQ(X509CertCmsVerify(s.h, &a, 1, nullptr, &got.bs), ERR_PARAMETER); // DER read as PEM
    EXPECT_EQ(X509CertCmsVerify(RTS_INVALID_HANDLE, &a, 0, nullptr, &got.bs), ERR_INVALID_HANDLE);

    // a TLS certificate the store trusts is still no signer of CMS content
    EXPECT_EQ(X509CertCmsVerify(s.h, &l, 0, nullptr, &got.bs), ERR_X509_SIGNER_NOT_TRUSTED);
    {
        // The signer is listed as untrusted while its root stays trusted; the distrust has to win.
        // The end of the block takes it off again.
        Trust distrust(s, {"smime"}, X509_LEVEL_UNTRUSTED);
        EXPECT_EQ(X509CertCmsVerify(s.h, &a, 0, nullptr, &got.bs), ERR_X509_SIGNER_NOT_TRUSTED);
    }
    {
        Store s2;
        // The root is removed through one store handle and missed through another, so the trusted
        // level is shared between handles.
        X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, t.certs[0]->h, 0);
        EXPECT_EQ(X509CertCmsVerify(s2.h, &a, 0, nullptr, &got.bs), ERR_X509_SIGNER_NOT_TRUSTED);
        // Put back so that the destructor of Trust finds what it added.
        EXPECT_EQ(X509CertStoreAddCert(s.h, RTS_INVALID_HANDLE, t.certs[0]->h, X509_LEVEL_TRUSTED), ERR_OK);
    }
}

TEST(X509Cms, DecryptWithAnImportedOwnKey)
{
    Store s;
    std::vector<RTS_UI8> p12 = Fixture("rsa.p12");
    RtsByteString b = In(p12);
    RTS_RESULT r = ERR_FAILED;
    Cert own(X509CertStoreImportP12(s.h, RTS_INVALID_HANDLE, &b, "secret", &r));
    ASSERT_EQ(r, ERR_OK);
    std::vector<RTS_UI8> enc = Fixture("enc.der");
    RtsByteString in = In(enc);
    Out plain(256);
    ASSERT_EQ(X509CertCmsDecrypt(s.h, own.h, &in, 0, &plain.bs), ERR_OK);
    EXPECT_EQ(plain.Bytes(), Fixture("data.txt"));
    // Four bytes cannot hold the plain text, so the call must refuse and not hand out a cut one.
    Out tiny(4);
    EXPECT_EQ(X509CertCmsDecrypt(s.h, own.h, &in, 0, &tiny.bs), ERR_BUFFER_TOO_SMALL);
    Cert noKey("leaf");
    // A certificate without a stored private key is refused as a wrong argument, not as a failed
    // decryption.
    EXPECT_EQ(X509CertCmsDecrypt(s.h, noKey.h, &in, 0, &plain.bs), ERR_PARAMETER);
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, own.h, 1), ERR_OK);
}

TEST(X509Timestamp, DataImprintAndUntrustedSigner)
{
    Store s;
    std::vector<RTS_UI8> tsr = Fixture("data.tsr");
    std::vector<RTS_UI8> data = Fixture("data.txt");
    std::vector<RTS_UI8> imprint = Fixture("data.sha256");
    std::vector<RTS_UI8> other = Text("other data");
    RtsByteString resp = In(tsr), d = In(data), im = In(imprint), wrong = In(other);
    RTS_UI64 when = 0;
    {
        Trust t(s, {"ca"});
        ASSERT_EQ(X509CertVerify3161TimestampResponse(s.h, &resp, &d, nullptr, &when), ERR_OK);
        RTS_UI64 now = (RTS_UI64)std::time(nullptr) * 1000;
        EXPECT_LE(when, now);
        EXPECT_GT(when, now - 3600ull * 1000);
        // The caller may give the hash of the data in place of the data, which helps when the data
        // is too large or not at hand; without either there is nothing to compare.
        EXPECT_EQ(X509CertVerify3161TimestampResponse(s.h, &resp, nullptr, &im, nullptr), ERR_OK);
        EXPECT_EQ(X509CertVerify3161TimestampResponse(s.h, &resp, &wrong, nullptr, nullptr),
                  ERR_X509_SIGNATURE_NOT_VERIFIED);
        EXPECT_EQ(X509CertVerify3161TimestampResponse(s.h, &resp, nullptr, nullptr, nullptr), ERR_PARAMETER);
        // Plain text in place of a response fails in parsing, before any signature is judged.
        EXPECT_EQ(X509CertVerify3161TimestampResponse(s.h, &d, &d, nullptr, nullptr), ERR_FAILED);
    }
    // without a trusted issuer the signer is refused and kept in quarantine
    Cert tsa("tsa");
    std::string q = StoreFile("quarantine/", tsa.h);
    // The missing trust gives the same code as wrong data does above, so the file in quarantine is
    // what tells the two apart.
    EXPECT_EQ(X509CertVerify3161TimestampResponse(s.h, &resp, &d, nullptr, nullptr), ERR_X509_SIGNATURE_NOT_VERIFIED);
    EXPECT_TRUE(FileExists(q));
    tsa.bytes.clear();
    X509CertHandle inQ = RTS_INVALID_HANDLE;
    {
        RtsByteString tp{};
        RTS_UI8 buf[20];
        tp.pByData = buf;
        tp.ui32MaxLen = 20;
        RTS_UI32 algo = 0;
        X509CertGetThumbprint(tsa.h, &algo, &tp);
        // The search needs a level, and the thumbprint narrows it to this one signer, whatever
        // else lies in quarantine.
        X509CertFilter f[2] = {};
        f[0].ui16Type = X509_FILTER_TRUST_LEVEL;
        f[0].value.ui16TrustLevel = X509_LEVEL_QUARANTINE;
        f[1].ui16Type = X509_FILTER_THUMBPRINT;
        f[1].value.pThumbprint = &tp;
        inQ = X509CertStoreSearchGetFirst(s.h, f, 2, nullptr);
    }
    ASSERT_NE(inQ, RTS_INVALID_HANDLE);
    EXPECT_EQ(X509CertStoreRemoveCert(s.h, RTS_INVALID_HANDLE, inQ, 0), ERR_OK);
    // Removal takes the certificate out of the store but does not end the handle from the search;
    // the caller still has to close it.
    X509CertClose(inQ);
}

} // namespace
