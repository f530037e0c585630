// Known answers for every algorithm id with fixed vectors: ciphers (NIST SP
// 800-38A, the classic DES-CBC example), digests of "abc", HMAC (RFC 4231
// case 2 and its equivalents), P_hash, scrypt (RFC 7914) and X25519 (RFC 7748).
#include <gtest/gtest.h>

#include "support/CryptoTestKit.h"

using namespace rts::test;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new CryptoEnvironment);

// 64 hex digits are 32 bytes, two AES blocks, so the second block shows whether the mode carries
// its state on from the first.
const char* kNistPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
const char* kAes128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kAes256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kIv = "000102030405060708090a0b0c0d0e0f";
// The last byte is ff, so counting up for the second block must carry: the end fcfdfeff becomes
// fcfdff00.
const char* kCtrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// One row of the cipher table, with every byte string written as lower-case hex so that results
// can be compared as text.
struct CipherCase {
    RTS_UI32 id;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher; // without padding
};

// Every plain text fills whole blocks, 32 bytes for AES and 24 bytes, three blocks of 8, for DES.
// CBC without padding needs this, so a new CBC row must keep to it.
const CipherCase kCiphers[] = {
    {RTSCRYPTOID_AES_128_CBC, kAes128, kIv, kNistPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
    {RTSCRYPTOID_AES_128_CFB, kAes128, kIv, kNistPlain,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
    {RTSCRYPTOID_AES_256_CBC, kAes256, kIv, kNistPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
    {RTSCRYPTOID_DES_CBC, "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {RTSCRYPTOID_AES_256_CTR, kAes256, kCtrIv, kNistPlain,
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"},
    {RTSCRYPTOID_AES_128_CTR, kAes128, kCtrIv, kNistPlain,
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"},
};

TEST(CryptoKnownAnswers, SymmetricCiphersBothWays)
{
    for (const CipherCase& c : kCiphers) {
        SCOPED_TRACE(c.id);
        auto key = Hex(c.key), iv = Hex(c.iv), plain = Hex(c.plain), cipher = Hex(c.cipher);
        CryptoKey k = RawKey(key);
        RtsByteString ivs = In(iv), ps = In(plain), cs = In(cipher);
        Out enc(64), dec(64);
        ASSERT_EQ(CryptoSymmetricEncrypt(Algo(c.id), &ps, &k, &ivs, 0, &enc.bs), ERR_OK);
        EXPECT_EQ(enc.HexOf(), c.cipher);
        // Decrypts the table's cipher text and not the result from above, so an error that cancels
        // itself out over both directions still shows.
        ASSERT_EQ(CryptoSymmetricDecrypt(Algo(c.id), &cs, &k, &ivs, 0, &dec.bs), ERR_OK);
        EXPECT_EQ(dec.HexOf(), c.plain);
    }
}

// The text already ends on a block border, yet padding adds 16 bytes: 32 become 48. The first 32
// match the unpadded result in the table, since padding changes nothing before it. Decryption has
// to take the extra block off again and return 32 bytes.
TEST(CryptoKnownAnswers, CbcPaddingAddsAWholeBlockAndRoundTrips)
{
    auto key = Hex(kAes128), iv = Hex(kIv), plain = Hex(kNistPlain);
    CryptoKey k = RawKey(key);
    RtsByteString ivs = In(iv), ps = In(plain);
    Out enc(64);
    ASSERT_EQ(CryptoSymmetricEncrypt(Algo(RTSCRYPTOID_AES_128_CBC), &ps, &k, &ivs, 1, &enc.bs), ERR_OK);
    EXPECT_EQ(enc.HexOf(), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                           "55e21d7100b988ffec32feeafaf23538");
    auto cipher = enc.Bytes();
    RtsByteString cs = In(cipher);
    Out dec(64);
    ASSERT_EQ(CryptoSymmetricDecrypt(Algo(RTSCRYPTOID_AES_128_CBC), &cs, &k, &ivs, 1, &dec.bs), ERR_OK);
    EXPECT_EQ(dec.HexOf(), kNistPlain);
}

TEST(CryptoKnownAnswers, DigestsOfAbc)
{
    const struct {
        RTS_UI32 id;
        const char* digest;
    } rows[] = {
        {RTSCRYPTOID_MD5, "900150983cd24fb0d6963f7d28e17f72"},
        {RTSCRYPTOID_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {RTSCRYPTOID_SHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {RTSCRYPTOID_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {RTSCRYPTOID_SHA384, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {RTSCRYPTOID_SHA512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
                             "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    auto data = Text("abc");
    RtsByteString ds = In(data);
    for (const auto& row : rows) {
        // 64 bytes hold the longest digest here, SHA-512; the shorter ones must report their own
        // length.
        Out out(64);
        ASSERT_EQ(CryptoGenerateHash(Algo(row.id), &ds, &out.bs), ERR_OK) << row.id;
        EXPECT_EQ(out.HexOf(), row.digest);
        // For a hash, ui32KeyLen in the algorithm table is the digest length, for example 32 for
        // SHA-256.
        EXPECT_EQ(out.bs.ui32Len, CryptoGetAlgorithmInfo(Algo(row.id))->ui32KeyLen);
    }
}

// Codes for one key and one message, so the rows differ by the hash alone. They are used in both
// directions, as the expected result of signing and as the base of the altered codes.
const struct {
    RTS_UI32 id;
    const char* mac;
} kHmacs[] = {
    {RTSCRYPTOID_HMAC_MD5, "750c783e6ab0b503eaa86e310a5db738"},
    {RTSCRYPTOID_HMAC_SHA1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {RTSCRYPTOID_HMAC_SHA224, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {RTSCRYPTOID_HMAC_SHA256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {RTSCRYPTOID_HMAC_SHA384, "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {RTSCRYPTOID_HMAC_SHA512, "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
                              "caeab1a34d4a6b4b636e070a38bce737"},
};

TEST(CryptoKnownAnswers, HmacSignAndVerify)
{
    auto key = Text("Jefe"), data = Text("what do ya want for nothing?");
    CryptoKey k = RawKey(key);
    RtsByteString ds = In(data);
    for (const auto& row : kHmacs) {
        SCOPED_TRACE(row.id);
        Out mac(64);
        ASSERT_EQ(CryptoHMACSign(Algo(row.id), &ds, &k, &mac.bs), ERR_OK);
        EXPECT_EQ(mac.HexOf(), row.mac);

        auto good = mac.Bytes();
        RtsByteString gs = In(good);
        EXPECT_EQ(CryptoHMACVerify(Algo(row.id), &ds, &k, &gs), ERR_OK);
        auto wrong = good;
        // One flipped bit in the last byte keeps the length right, so the comparison must run to
        // the end to find it.
        wrong.back() ^= 1;
        RtsByteString ws = In(wrong);
        EXPECT_EQ(CryptoHMACVerify(Algo(row.id), &ds, &k, &ws), ERR_SIGNATURE_MISMATCH);
        // A code of the wrong length is a parameter error and not a mismatch: for SHA-256, 31
        // bytes instead of 32.
        auto shortMac = std::vector<RTS_UI8>(good.begin(), good.end() - 1);
        RtsByteString ss = In(shortMac);
        EXPECT_EQ(CryptoHMACVerify(Algo(row.id), &ds, &k, &ss), ERR_PARAMETER);
        // One byte too few for the result must be refused; a shortened code is not an accepted
        // answer.
        Out small(good.size() - 1);
        EXPECT_EQ(CryptoHMACSign(Algo(row.id), &ds, &k, &small.bs), ERR_PARAMETER);
    }
}

TEST(CryptoKnownAnswers, TlsPrfAndScrypt)
{
    auto secret = Hex("9b63232436de25e783fae7d5b7c17e88");
    auto seed = Text("test label");
    auto random = Hex("a0ba9f936cda311827a6f796ffd5198c");
    // The derivation takes label and random value as one seed, here 10 + 16 = 26 bytes, with the
    // label first.
    seed.insert(seed.end(), random.begin(), random.end());
    RtsByteString ss = In(secret), sd = In(seed);

    // The size of the output buffer says how many bytes to derive. 100 bytes need four SHA-256
    // blocks of 32, the last one cut; the 40 bytes below are exactly two SHA-1 blocks of 20.
    Out p256(100);
    ASSERT_EQ(CryptoDeriveKey(Algo(RTSCRYPTOID_P_SHA256), &ss, &sd, nullptr, &p256.bs), ERR_OK);
    EXPECT_EQ(p256.HexOf(), "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af"
                            "0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff7"
                            "0187347b66");
    Out p1(40);
    ASSERT_EQ(CryptoDeriveKey(Algo(RTSCRYPTOID_P_SHA1), &ss, &sd, nullptr, &p1.bs), ERR_OK);
    EXPECT_EQ(p1.HexOf(), "811429c07ba1f6aee5059e6071ff3e69de62e7cd767fd55700042ec2fcd7db6ca3143cf3c78bb929");

    auto pass = Text("password"), salt = Text("NaCl");
    RtsByteString ps = In(pass), sa = In(salt);
    // The values are N, r and p of scrypt. N is 1024, or 2 to the power of 10, which meets the
    // rule that the refused set below breaks.
    CryptoScryptParams params = {1024, 8, 16};
    Out sc(64);
    ASSERT_EQ(CryptoDeriveKey(Algo(RTSCRYPTOID_SCRYPT), &ps, &sa, &params, &sc.bs), ERR_OK);
    EXPECT_EQ(sc.HexOf(), "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830da"
                          "c727afb94a83ee6d8360cbdfa2cc0640");

    // Scrypt has no default cost: a null parameter pointer is refused, while the P_hash calls
    // above pass null and succeed.
    Out noParams(64);
    EXPECT_EQ(CryptoDeriveKey(Algo(RTSCRYPTOID_SCRYPT), &ps, &sa, nullptr, &noParams.bs), ERR_PARAMETER);
    CryptoScryptParams bad = {1000, 8, 1}; // N must be a power of two
    Out refused(64);
    EXPECT_EQ(CryptoDeriveKey(Algo(RTSCRYPTOID_SCRYPT), &ps, &sa, &bad, &refused.bs), ERR_FAILED);
    Out used(64);
    // The output must come in with length 0. A buffer that already counts a byte is refused,
    // although there is room enough.
    used.bs.ui32Len = 1;
    EXPECT_EQ(CryptoDeriveKey(Algo(RTSCRYPTOID_P_SHA256), &ss, &sd, nullptr, &used.bs), ERR_PARAMETER);
}

TEST(CryptoKnownAnswers, X25519AgreementFromRawKeys)
{
    auto alicePriv = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bobPub = Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    RtsByteString ap = In(alicePriv), bp = In(bobPub);
    RTS_HANDLE x = Algo(RTSCRYPTOID_X25519);
    CryptoKey alice{}, bob{};
    // The third argument tells what the bytes are: 1 for a private key, 0 for a public one.
    ASSERT_EQ(CryptoImportRawAsymmetricKey(x, &ap, 1, &alice), ERR_OK);
    ASSERT_EQ(CryptoImportRawAsymmetricKey(x, &bp, 0, &bob), ERR_OK);

    // Only the private bytes were imported, so a right answer here shows that the public key was
    // worked out from them.
    Out pub(32);
    ASSERT_EQ(CryptoExportRawAsymmetricKey(&alice, 0, &pub.bs), ERR_OK);
    EXPECT_EQ(pub.HexOf(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

    // A byte string without a buffer asks for the size: the call succeeds and sets ui32Len to 32
    // without writing a secret.
    RtsByteString query{};
    ASSERT_EQ(CryptoKeyAgreement(x, &alice, &bob, &query), ERR_OK);
    EXPECT_EQ(query.ui32Len, 32u);
    Out shared(32);
    ASSERT_EQ(CryptoKeyAgreement(x, &alice, &bob, &shared.bs), ERR_OK);
    EXPECT_EQ(shared.HexOf(), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    Out small(31);
    EXPECT_EQ(CryptoKeyAgreement(x, &alice, &bob, &small.bs), ERR_INVALID_FORMAT);

    // a public key alone gives no private bytes; RSA has no raw form at all
    Out priv(32);
    EXPECT_EQ(CryptoExportRawAsymmetricKey(&bob, 1, &priv.bs), ERR_NOT_SUPPORTED);
    CryptoKey rsa{};
    EXPECT_EQ(CryptoImportRawAsymmetricKey(Algo(RTSCRYPTOID_RSA_OAEP), &ap, 1, &rsa), ERR_NOT_SUPPORTED);
    // A hash algorithm is a wrong handle for this call, unlike RSA above, which is the right kind
    // of algorithm but has no raw form.
    EXPECT_EQ(CryptoImportRawAsymmetricKey(Algo(RTSCRYPTOID_SHA256), &ap, 1, &rsa), ERR_INVALID_HANDLE);
    EXPECT_EQ(CryptoKeyExit(&alice), ERR_OK);
    EXPECT_EQ(CryptoKeyExit(&bob), ERR_OK);
    // Both keys were given up just before, so agreement must refuse them. The exits therefore have
    // to stay behind every other use of alice and bob.
    EXPECT_EQ(CryptoKeyAgreement(x, &alice, &bob, &shared.bs), ERR_PARAMETER);
}

TEST(CryptoKnownAnswers, GeneratedX25519PairsAgree)
{
    RTS_HANDLE x = Algo(RTSCRYPTOID_X25519);
    CryptoKey a{}, b{};
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(x, 0, &a, 0), ERR_OK);
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(x, 0, &b, 0), ERR_OK);
    Out ab(32), ba(32);
    ASSERT_EQ(CryptoKeyAgreement(x, &a, &b, &ab.bs), ERR_OK);
    ASSERT_EQ(CryptoKeyAgreement(x, &b, &a, &ba.bs), ERR_OK);
    // The keys are new on every run, so there is no fixed answer to compare with. The proof is
    // that a's private key with b's public key gives the same secret as the other way round.
    EXPECT_EQ(ab.HexOf(), ba.HexOf());
    Out raw(32);
    // The private key can't be taken out as bytes, and yet the agreements above worked with it.
    EXPECT_EQ(CryptoExportRawAsymmetricKey(&a, 1, &raw.bs), ERR_NOT_SUPPORTED); // not exportable
    CryptoKeyExit(&a);
    CryptoKeyExit(&b);
}

TEST(CryptoKnownAnswers, Base64BothWaysWithoutPaddingBytes)
{
    const struct {
        const char* data;
        const char* text;
    } rows[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        auto data = Text(row.data);
        RtsByteString ds = In(data);
        // Every started group of 3 bytes becomes 4 characters, plus one byte for the closing zero.
        // "foob" has 4 bytes, so 2 groups, 8 characters and a buffer of 9.
        Out text(4 * ((data.size() + 2) / 3) + 1);
        ASSERT_EQ(CryptoBase64Encode(&ds, &text.bs), ERR_OK);
        EXPECT_EQ(std::string(text.buf.begin(), text.buf.begin() + text.bs.ui32Len), row.text);
        // The zero is written but not counted: for "Zg==" ui32Len is 4 and the zero is in buf[4].
        EXPECT_EQ(text.buf[text.bs.ui32Len], 0); // the zero after the text

        auto t = Text(row.text);
        RtsByteString ts = In(t);
        // Room for 3 bytes per group of 4 characters, more than padded text yields: "Zg==" gets 3
        // bytes of room and fills one. Hence the result is read up to ui32Len.
        Out back(3 * ((t.size() + 3) / 4));
        ASSERT_EQ(CryptoBase64Decode(&ts, &back.bs), ERR_OK);
        EXPECT_EQ(std::string(back.buf.begin(), back.buf.begin() + back.bs.ui32Len), row.data);
    }
    auto six = Text("foobar");
    RtsByteString ss = In(six);
    Out tight(8); // 8 characters need a ninth byte for the zero
    EXPECT_EQ(CryptoBase64Encode(&ss, &tight.bs), ERR_BUFFER_TOO_SMALL);
    // The asterisk is not in the Base64 alphabet. The decode must fail and leave the length at 0,
    // although the three characters before it are valid.
    auto bad = Text("Zm9*");
    RtsByteString bs = In(bad);
    Out out(3);
    EXPECT_EQ(CryptoBase64Decode(&bs, &out.bs), ERR_FAILED);
    EXPECT_EQ(out.bs.ui32Len, 0u);
    auto t = Text("Zm9vYg==");
    RtsByteString ts = In(t);
    // The text decodes to 4 bytes, yet 5 are too few: the room needed is counted from whole
    // groups, 2 * 3 = 6, before padding is taken off.
    Out small(5);
    EXPECT_EQ(CryptoBase64Decode(&ts, &small.bs), ERR_BUFFER_TOO_SMALL);
}

} // namespace
