// RSA encryption, signatures, key import and export and private key files,
// all over one generated key (generation is slow).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/CryptoTestKit.h"

using namespace rts::test;

namespace {

class Rsa : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(RTSCRYPTOID_RSA_OAEP), 0, &key_, 1), ERR_OK);
    }
    static void TearDownTestSuite() { CryptoKeyExit(&key_); }
    static CryptoKey key_;
};
CryptoKey Rsa::key_{};

std::vector<RTS_UI8> Pattern(size_t n)
{
    std::vector<RTS_UI8> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (RTS_UI8)(i * 7 + 3);
    return v;
}

TEST_F(Rsa, GeneratedKeyHas2048Bits)
{
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(&key_, &r), 2048);
    EXPECT_EQ(r, ERR_OK);
    CryptoKey small{};
    EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(RTSCRYPTOID_RSA_NO_PADDING), 1024, &small, 0), ERR_INVALID_FORMAT);
    EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(RTSCRYPTOID_SHA256), 2048, &small, 0), ERR_INVALID_HANDLE);
    CryptoKey unknown{};
    unknown.ui32Kind = CRYPTO_KEY_KIND_TABLE;
    unknown.key.ui64KeyId = 12345;
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(&unknown, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
}

TEST_F(Rsa, EncryptionRoundTripsForEachPadding)
{
    const struct {
        RTS_UI32 id;
        size_t plain;
        RTS_UI32 cipher;
    } rows[] = {
        {RTSCRYPTOID_RSA_OAEP_SHA256, 200, 512}, // 190 bytes a block: two blocks
        {RTSCRYPTOID_RSA_OAEP, 214, 256},        {RTSCRYPTOID_RSA_OAEP, 215, 512},
        {RTSCRYPTOID_RSA_PKCS1, 245, 256},       {RTSCRYPTOID_RSA_PKCS1, 300, 512},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.id << " " << row.plain);
        auto plain = Pattern(row.plain);
        RtsByteString ps = In(plain);
        RtsByteString query{};
        ASSERT_EQ(CryptoAsymmetricEncrypt(Algo(row.id), &ps, &key_, &query), ERR_OK);
        EXPECT_EQ(query.ui32Len, row.cipher);
        Out tooSmall(row.cipher - 1);
        EXPECT_EQ(CryptoAsymmetricEncrypt(Algo(row.id), &ps, &key_, &tooSmall.bs), ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(tooSmall.bs.ui32Len, 0u);

        Out enc(row.cipher);
        ASSERT_EQ(CryptoAsymmetricEncrypt(Algo(row.id), &ps, &key_, &enc.bs), ERR_OK);
        EXPECT_EQ(enc.bs.ui32Len, row.cipher);
        auto cipher = enc.Bytes();
        RtsByteString cs = In(cipher);
        RtsByteString dq{};
        ASSERT_EQ(CryptoAsymmetricDecrypt(Algo(row.id), &cs, &key_, &dq), ERR_OK);
        EXPECT_EQ(dq.ui32Len, row.cipher);
        Out dec(row.cipher);
        ASSERT_EQ(CryptoAsymmetricDecrypt(Algo(row.id), &cs, &key_, &dec.bs), ERR_OK);
        EXPECT_EQ(dec.Bytes(), plain);
    }
}

TEST_F(Rsa, RawRsaNeedsWholeBlocksBelowTheModulus)
{
    RTS_HANDLE raw = Algo(RTSCRYPTOID_RSA_NO_PADDING);
    auto block = Pattern(256);
    block[0] = 0; // below the modulus
    RtsByteString bs = In(block);
    Out enc(256);
    ASSERT_EQ(CryptoAsymmetricEncrypt(raw, &bs, &key_, &enc.bs), ERR_OK);
    auto cipher = enc.Bytes();
    RtsByteString cs = In(cipher);
    Out dec(256);
    ASSERT_EQ(CryptoAsymmetricDecrypt(raw, &cs, &key_, &dec.bs), ERR_OK);
    EXPECT_EQ(dec.Bytes(), block);

    auto shortPiece = Pattern(300); // the last piece is shorter than a block
    RtsByteString sp = In(shortPiece);
    Out out(512);
    EXPECT_EQ(CryptoAsymmetricEncrypt(raw, &sp, &key_, &out.bs), ERR_FAILED);
    std::vector<RTS_UI8> high(256, 0xFF);
    RtsByteString hs = In(high);
    EXPECT_EQ(CryptoAsymmetricEncrypt(raw, &hs, &key_, &out.bs), ERR_FAILED);
    auto partial = Pattern(255);
    RtsByteString pc = In(partial);
    EXPECT_EQ(CryptoAsymmetricDecrypt(raw, &pc, &key_, &out.bs), ERR_FAILED);
}

TEST_F(Rsa, SignaturesVerifyAndRejectChanges)
{
    auto data = Text("the data to be signed");
    RtsByteString ds = In(data);
    for (RTS_UI32 id : {RTSCRYPTOID_RSA_SHA1, RTSCRYPTOID_RSA_SHA256, RTSCRYPTOID_RSA_SHA256_PSS}) {
        SCOPED_TRACE(id);
        Out sig(256);
        ASSERT_EQ(CryptoSignatureGenerate(Algo(id), &ds, &key_, &sig.bs), ERR_OK);
        EXPECT_EQ(sig.bs.ui32Len, 256u);
        auto s = sig.Bytes();
        RtsByteString ss = In(s);
        EXPECT_EQ(CryptoSignatureVerify(Algo(id), &ds, &key_, &ss), ERR_OK);
        s[10] ^= 0x40;
        EXPECT_EQ(CryptoSignatureVerify(Algo(id), &ds, &key_, &ss), ERR_SIGNATURE_MISMATCH);
        auto cut = std::vector<RTS_UI8>(s.begin(), s.end() - 1);
        RtsByteString cs = In(cut);
        EXPECT_EQ(CryptoSignatureVerify(Algo(id), &ds, &key_, &cs), ERR_SIGNATURE_MISMATCH);
        Out small(255);
        EXPECT_EQ(CryptoSignatureGenerate(Algo(id), &ds, &key_, &small.bs), ERR_BUFFER_TOO_SMALL);
    }
    // a PKCS #1 signature is no PSS signature
    Out sig(256);
    ASSERT_EQ(CryptoSignatureGenerate(Algo(RTSCRYPTOID_RSA_SHA256), &ds, &key_, &sig.bs), ERR_OK);
    auto s = sig.Bytes();
    RtsByteString ss = In(s);
    EXPECT_EQ(CryptoSignatureVerify(Algo(RTSCRYPTOID_RSA_SHA256_PSS), &ds, &key_, &ss), ERR_SIGNATURE_MISMATCH);
}

TEST_F(Rsa, ExportAndImportInBothEncodings)
{
    for (RTS_BOOL pem : {0, 1}) {
        SCOPED_TRACE(pem);
        RtsByteString size{};
        ASSERT_EQ(CryptoExportAsymmetricKey(&key_, pem, 1, &size), ERR_OK);
        ASSERT_GT(size.ui32Len, 1000u);
        Out priv(size.ui32Len);
        ASSERT_EQ(CryptoExportAsymmetricKey(&key_, pem, 1, &priv.bs), ERR_OK);
        EXPECT_EQ(priv.bs.ui32Len, size.ui32Len);
        Out pub(1024);
        ASSERT_EQ(CryptoExportAsymmetricKey(&key_, pem, 0, &pub.bs), ERR_OK);

        auto privBytes = priv.Bytes(), pubBytes = pub.Bytes();
        RtsByteString pv = In(privBytes), pb = In(pubBytes);
        CryptoKey k1{}, k2{};
        ASSERT_EQ(CryptoImportAsymmetricKey(&pv, pem, 1, &k1), ERR_OK);
        ASSERT_EQ(CryptoImportAsymmetricKey(&pb, pem, 0, &k2), ERR_OK);
        // what the public key encrypts, the imported private key decrypts
        auto plain = Pattern(50);
        RtsByteString ps = In(plain);
        Out enc(256), dec(256);
        ASSERT_EQ(CryptoAsymmetricEncrypt(Algo(RTSCRYPTOID_RSA_OAEP_SHA256), &ps, &k2, &enc.bs), ERR_OK);
        auto c = enc.Bytes();
        RtsByteString cs = In(c);
        ASSERT_EQ(CryptoAsymmetricDecrypt(Algo(RTSCRYPTOID_RSA_OAEP_SHA256), &cs, &k1, &dec.bs), ERR_OK);
        EXPECT_EQ(dec.Bytes(), plain);
        // a public key has no private part to give
        Out none(4096);
        EXPECT_EQ(CryptoExportAsymmetricKey(&k2, pem, 1, &none.bs), ERR_NOT_SUPPORTED);
        Out small(100);
        EXPECT_EQ(CryptoExportAsymmetricKey(&k1, pem, 1, &small.bs), ERR_FAILED);
        EXPECT_EQ(small.bs.ui32Len, 0u);
        CryptoKeyExit(&k1);
        CryptoKeyExit(&k2);
    }
    auto junk = Text("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    RtsByteString js = In(junk);
    CryptoKey k{};
    EXPECT_EQ(CryptoImportAsymmetricKey(&js, 1, 1, &k), ERR_FAILED);
    EXPECT_EQ(CryptoImportAsymmetricKey(&js, 0, 0, &k), ERR_FAILED);
    RtsByteString empty{};
    EXPECT_EQ(CryptoImportAsymmetricKey(&empty, 1, 1, &k), ERR_PARAMETER);
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST_F(Rsa, PrivateKeyFilesRoundTripOwnerOnly)
{
    const TempDir& dir = CryptoEnvironment::Current()->Dir();
    // the exportable key goes to its own folder and comes back exportable
    Out id(CRYPTO_KEY_FILE_ID_SIZE);
    ASSERT_EQ(CryptoStorePrivateKey(&key_, &id.bs), ERR_OK);
    ASSERT_EQ(id.bs.ui32Len, 20u);
    std::string rel = "pki/own/key_exportable/" + id.HexOf() + ".key";
    ASSERT_TRUE(dir.Exists(rel));
    EXPECT_EQ(ModeOf(dir / rel), 0600u);
    EXPECT_EQ(ModeOf(dir / "pki/own/key_exportable"), 0700u);
    EXPECT_EQ(ModeOf(dir / "pki/own/key"), 0700u);

    auto idBytes = id.Bytes();
    RtsByteString ids = In(idBytes);
    CryptoKey loaded{};
    ASSERT_EQ(CryptoLoadPrivateKey(&ids, &loaded), ERR_OK);
    Out a(2048), b(2048);
    ASSERT_EQ(CryptoExportAsymmetricKey(&key_, 0, 1, &a.bs), ERR_OK);
    ASSERT_EQ(CryptoExportAsymmetricKey(&loaded, 0, 1, &b.bs), ERR_OK); // still exportable
    EXPECT_EQ(a.Bytes(), b.Bytes());
    CryptoKeyExit(&loaded);

    // a key that may not leave goes to the other folder and stays that way
    auto der = a.Bytes();
    RtsByteString ds = In(der);
    CryptoKey imported{};
    ASSERT_EQ(CryptoImportAsymmetricKey(&ds, 0, 1, &imported), ERR_OK);
    EXPECT_EQ(CryptoDeletePrivateKey(&ids), ERR_OK);
    EXPECT_FALSE(dir.Exists(rel));
    EXPECT_EQ(CryptoDeletePrivateKey(&ids), ERR_NOT_FOUND);
    EXPECT_EQ(CryptoLoadPrivateKey(&ids, &loaded), ERR_NOT_FOUND);
    CryptoKeyExit(&imported);

    // public keys and unknown ids are refused; a failed store releases the id
    Out pub(1024);
    ASSERT_EQ(CryptoExportAsymmetricKey(&key_, 0, 0, &pub.bs), ERR_OK);
    auto pubBytes = pub.Bytes();
    RtsByteString ps = In(pubBytes);
    CryptoKey pubKey{};
    ASSERT_EQ(CryptoImportAsymmetricKey(&ps, 0, 0, &pubKey), ERR_OK);
    Out id2(20);
    EXPECT_EQ(CryptoStorePrivateKey(&pubKey, &id2.bs), ERR_NOT_SUPPORTED);
    EXPECT_EQ(id2.bs.pByData, nullptr);
    CryptoKeyExit(&pubKey);
    Out tooShort(19);
    EXPECT_EQ(CryptoStorePrivateKey(&key_, &tooShort.bs), ERR_PARAMETER);
    std::vector<RTS_UI8> longId(64, 1);
    RtsByteString ls = In(longId);
    EXPECT_EQ(CryptoLoadPrivateKey(&ls, &loaded), ERR_NOT_FOUND);
}

TEST_F(Rsa, KeyFilesFromOutsideAreCheckedBeforeUse)
{
    const TempDir& dir = CryptoEnvironment::Current()->Dir();
    auto id = Hex("00112233445566778899aabbccddeeff00112233");
    RtsByteString ids = In(id);
    const std::string rel = "pki/own/key/00112233445566778899aabbccddeeff00112233.key";
    CryptoKey k{};
    dir.Write(rel, "not a DER key");
    EXPECT_EQ(CryptoLoadPrivateKey(&ids, &k), ERR_FAILED);
    dir.Write(rel, "");
    EXPECT_EQ(CryptoLoadPrivateKey(&ids, &k), ERR_NOT_FOUND); // a file without content is none
    dir.Write(rel, std::string(70000, '\x30'));
    EXPECT_EQ(CryptoLoadPrivateKey(&ids, &k), ERR_FAILED);
    EXPECT_EQ(CryptoDeletePrivateKey(&ids), ERR_OK);
}

} // namespace
