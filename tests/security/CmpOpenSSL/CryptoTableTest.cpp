// The algorithm table, byte strings, key records and the argument rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/CryptoTestKit.h"
#include "support/LogCapture.h"

using namespace rts::test;

namespace {

// What the component manager learns from the entry: the component's id and version.
TEST(CryptoTable, ComponentEntryGivesIdAndVersion)
{
    CmpEntryInfo info{};
    ASSERT_EQ(CmpOpenSSL__Entry(&info), ERR_OK);
    EXPECT_EQ(info.ulComponentId, (RTS_UINTPTR)0x33);
    ASSERT_NE(info.pfGetVersion, nullptr);
    EXPECT_EQ(info.pfGetVersion(), 0x03051200u);
}

TEST(CryptoTable, EveryIdHasItsEntry)
{
    const struct {
        RTS_UI32 id;
        const char* name;
        RTS_UI32 keyLen, blockLen, ivLen;
    } rows[] = {
        {4097, "AES-128-CBC", 16, 16, 16}, {4098, "AES-128-CFB", 16, 1, 16}, {4099, "AES-256-CBC", 32, 16, 16},
        {4100, "DES-CBC", 8, 8, 8},        {4101, "AES-256-CTR", 32, 1, 16}, {4102, "AES-128-CTR", 16, 1, 16},
        {8193, "RSA", 0, 0, 0},            {8194, "RSA-OAEP", 0, 0, 0},      {8195, "RSA-PKCS1-V15", 0, 0, 0},
        {8196, "RSA-OAEP-SHA256", 0, 0, 0}, {12289, "MD5", 16, 0, 0},        {12290, "SHA1", 20, 0, 0},
        {12291, "SHA224", 28, 0, 0},       {12292, "SHA256", 32, 0, 0},      {12293, "SHA384", 48, 0, 0},
        {12294, "SHA512", 64, 0, 0},       {16385, "MD5", 16, 0, 0},         {16386, "SHA1", 20, 0, 0},
        {16387, "SHA224", 28, 0, 0},       {16388, "SHA256", 32, 0, 0},      {16389, "SHA384", 48, 0, 0},
        {16390, "SHA512", 64, 0, 0},       {20481, "RSA-SHA1", 0, 0, 0},     {20482, "RSA-SHA256", 0, 0, 0},
        {20485, "RSA-SHA256", 0, 0, 0},    {24577, "P_SHA1", 0, 0, 0},       {24578, "P_SHA256", 0, 0, 0},
        {24579, "Scrypt", 0, 0, 0},        {28673, nullptr, 0, 0, 0},
    };
    static_assert(sizeof(rows) / sizeof(rows[0]) == CRYPTO_ALGORITHM_COUNT);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        const CryptoAlgorithm* a = CryptoGetAlgorithmInfo(Algo(row.id));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->ui32Id, row.id);
        EXPECT_EQ(a->ui32Class, row.id & CRYPTO_CLASS_MASK);
        if (row.name == nullptr) {
            EXPECT_EQ(a->pszName, nullptr);
        } else {
            EXPECT_STREQ(a->pszName, row.name);
        }
        EXPECT_EQ(a->ui32KeyLen, row.keyLen);
        EXPECT_EQ(a->ui32BlockLen, row.blockLen);
        EXPECT_EQ(a->ui32IvLen, row.ivLen);
    }
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(CryptoGetAlgorithmById(9999, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    int local = 0;
    EXPECT_EQ(CryptoGetAlgorithmInfo(&local), nullptr);
    EXPECT_EQ(CryptoGetAlgorithmInfo(reinterpret_cast<char*>(Algo(4097)) + 4), nullptr);
}

TEST(CryptoTable, WalkingAClassFollowsTableOrder)
{
    const struct {
        RTS_UI32 cls;
        std::vector<RTS_UI32> ids;
    } rows[] = {
        {CRYPTO_SYMMETRIC, {4097, 4098, 4099, 4100, 4101, 4102}},
        {CRYPTO_ASYMMETRIC, {8193, 8194, 8195, 8196}},
        {CRYPTO_SIGNATURE, {20481, 20482, 20485}},
        {CRYPTO_KEY_AGREEMENT, {28673}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cls);
        std::vector<RTS_UI32> seen;
        char name[8];
        RTS_UI32 id = 0;
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = CryptoGetFirstAlgorithm(row.cls, name, sizeof(name), &id, &r);
        while (h != RTS_INVALID_HANDLE) {
            seen.push_back(id);
            EXPECT_LT(std::strlen(name), sizeof(name)); // cut to the buffer
            h = CryptoGetNextAlgorithm(h, row.cls, name, sizeof(name), &id, &r);
        }
        EXPECT_EQ(seen, row.ids);
        EXPECT_EQ(r, ERR_INVALID_HANDLE);
    }
    char name[32];
    RTS_UI32 id = 0;
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(CryptoGetFirstAlgorithm(0x8000, name, sizeof(name), &id, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(CryptoGetNextAlgorithm(Algo(4097), CRYPTO_HASH, name, sizeof(name), &id, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
    EXPECT_EQ(CryptoGetNextAlgorithm(Algo(4097), 0, name, sizeof(name), &id, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
    EXPECT_NE(CryptoGetFirstAlgorithm(CRYPTO_KEY_AGREEMENT, name, sizeof(name), &id, &r), RTS_INVALID_HANDLE);
    EXPECT_STREQ(name, "");
}

TEST(CryptoTable, ByteStringsOwnWhatTheyAllocate)
{
    RtsByteString b;
    std::memset(&b, 0x5A, sizeof(b));
    EXPECT_EQ(CryptoRtsByteStringInit(&b), ERR_OK);
    EXPECT_EQ(b.pByData, nullptr);
    EXPECT_EQ(b.ui32Len + b.ui32MaxLen + b.bAllocated, 0u);

    RTS_UI8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(CryptoRtsByteStringInit3(&b, 8, data, 0), ERR_OK); // an input
    EXPECT_EQ(b.ui32Len, 8u);
    EXPECT_EQ(b.ui32MaxLen, 8u);
    EXPECT_EQ(b.bAllocated, 0);
    ASSERT_EQ(CryptoRtsByteStringInit2(&b, 8, data), ERR_OK); // an output over the data
    EXPECT_EQ(b.ui32Len, 0u);
    ASSERT_EQ(CryptoRtsByteStringExit(&b), ERR_OK);
    EXPECT_EQ(data[0], 1); // not owned: left alone

    ASSERT_EQ(CryptoRtsByteStringInit2(&b, 100, nullptr), ERR_OK);
    EXPECT_NE(b.pByData, nullptr);
    EXPECT_EQ(b.bAllocated, 1);
    EXPECT_EQ(b.ui32MaxLen, 100u);
    EXPECT_EQ(CryptoRtsByteStringExit(&b), ERR_OK);
    EXPECT_EQ(b.pByData, nullptr);

    EXPECT_EQ(CryptoRtsByteStringInit3(&b, 8, nullptr, 0), ERR_PARAMETER);
    EXPECT_EQ(CryptoRtsByteStringInit3(&b, 0, nullptr, 1), ERR_PARAMETER);
    EXPECT_EQ(CryptoRtsByteStringInit(nullptr), ERR_PARAMETER);
    EXPECT_EQ(CryptoRtsByteStringExit(nullptr), ERR_PARAMETER);
}

TEST(CryptoTable, ByteStringCompare)
{
    auto abc = Text("abc"), abd = Text("abd"), ab = Text("ab");
    RtsByteString a = In(abc), d = In(abd), s = In(ab), e1{}, e2{};
    RtsByteString noData = a;
    noData.pByData = nullptr;
    const struct {
        const RtsByteString* x;
        const RtsByteString* y;
        int sign;
    } rows[] = {
        {&a, nullptr, 1}, {nullptr, &a, 1}, {&a, &a, 0},  {&s, &a, -1},     {&a, &s, 1},
        {&e1, &e2, 0},    {&a, &d, -1},     {&d, &a, 1},  {&noData, &a, 1},
    };
    for (const auto& row : rows) {
        int c = CryptoRtsByteStringCompare(row.x, row.y);
        EXPECT_EQ((c > 0) - (c < 0), row.sign);
    }
}

TEST(CryptoTable, KeyRecords)
{
    CryptoKey k;
    RTS_UI8 value[24] = {9};
    EXPECT_EQ(CryptoKeyInit(&k, value, 2), ERR_PARAMETER);
    EXPECT_EQ(CryptoKeyInit(nullptr, value, 0), ERR_PARAMETER);
    RtsByteString owned{};
    ASSERT_EQ(CryptoRtsByteStringInit2(&owned, 16, nullptr), ERR_OK);
    ASSERT_EQ(CryptoKeyInit(&k, &owned, CRYPTO_KEY_KIND_BYTES), ERR_OK);
    EXPECT_EQ(k.key.byteString.pByData, owned.pByData);
    EXPECT_EQ(CryptoKeyExit(&k), ERR_OK); // frees the owned bytes (the leak check would say otherwise)
    EXPECT_EQ(k.ui32Kind, 0u);
    EXPECT_EQ(k.key.byteString.pByData, nullptr);
    EXPECT_EQ(CryptoKeyExit(nullptr), ERR_PARAMETER);
}

TEST(CryptoTable, SymmetricArgumentRulesAndSizes)
{
    auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = Hex("000102030405060708090a0b0c0d0e0f");
    auto shortKey = std::vector<RTS_UI8>(key.begin(), key.end() - 1);
    auto shortIv = std::vector<RTS_UI8>(iv.begin(), iv.end() - 1);
    CryptoKey k = RawKey(key), sk = RawKey(shortKey);
    RtsByteString ivs = In(iv), sivs = In(shortIv);
    RTS_HANDLE cbc = Algo(RTSCRYPTOID_AES_128_CBC);
    std::vector<RTS_UI8> p16(16, 0x11), p17(17, 0x11);
    RtsByteString s16 = In(p16), s17 = In(p17);

    const struct {
        RtsByteString* plain;
        RTS_BOOL padding;
        RTS_UI32 size;
    } sizes[] = {{&s16, 1, 32}, {&s16, 0, 16}, {&s17, 1, 32}, {&s17, 0, 32}};
    for (const auto& row : sizes) {
        RtsByteString query{};
        ASSERT_EQ(CryptoSymmetricEncrypt(cbc, row.plain, &k, &ivs, row.padding, &query), ERR_OK);
        EXPECT_EQ(query.ui32Len, row.size);
    }
    Out out(64);
    EXPECT_EQ(CryptoSymmetricEncrypt(cbc, &s17, &k, &ivs, 0, &out.bs), ERR_FAILED);
    EXPECT_EQ(out.bs.ui32Len, 0u);
    EXPECT_EQ(CryptoSymmetricEncrypt(cbc, &s16, &sk, &ivs, 1, &out.bs), ERR_PARAMETER);
    EXPECT_EQ(CryptoSymmetricEncrypt(cbc, &s16, &k, &sivs, 1, &out.bs), ERR_PARAMETER);
    EXPECT_EQ(CryptoSymmetricEncrypt(Algo(RTSCRYPTOID_SHA256), &s16, &k, &ivs, 1, &out.bs), ERR_INVALID_HANDLE);
    EXPECT_EQ(CryptoSymmetricDecrypt(cbc, &s17, &k, &ivs, 1, &out.bs), ERR_PARAMETER); // not whole blocks
    Out small(31);
    EXPECT_EQ(CryptoSymmetricEncrypt(cbc, &s16, &k, &ivs, 1, &small.bs), ERR_FAILED);

    // a wrong padding on decryption fails and leaves nothing of the plain text
    Out enc(32);
    ASSERT_EQ(CryptoSymmetricEncrypt(cbc, &s16, &k, &ivs, 1, &enc.bs), ERR_OK);
    auto cipher = enc.Bytes();
    cipher[31] ^= 0xFF;
    RtsByteString cs = In(cipher);
    Out dec(32);
    EXPECT_EQ(CryptoSymmetricDecrypt(cbc, &cs, &k, &ivs, 1, &dec.bs), ERR_FAILED);
    EXPECT_EQ(dec.bs.ui32Len, 0u);
    EXPECT_EQ(dec.buf, std::vector<RTS_UI8>(32, 0));
}

TEST(CryptoTable, RandomNumbersAndHashArguments)
{
    Out a(32), b(32);
    ASSERT_EQ(CryptoGenerateRandomNumber(32, &a.bs), ERR_OK);
    ASSERT_EQ(CryptoGenerateRandomNumber(32, &b.bs), ERR_OK);
    EXPECT_EQ(a.bs.ui32Len, 32u);
    EXPECT_NE(a.Bytes(), b.Bytes());
    EXPECT_EQ(CryptoGenerateRandomNumber(33, &a.bs), ERR_PARAMETER);
    EXPECT_EQ(CryptoGenerateRandomNumber(0, &a.bs), ERR_PARAMETER);
    RtsByteString none{};
    none.ui32MaxLen = 8;
    EXPECT_EQ(CryptoGenerateRandomNumber(8, &none), ERR_PARAMETER);

    auto data = Text("abc");
    RtsByteString ds = In(data), empty{};
    Out small(31);
    EXPECT_EQ(CryptoGenerateHash(Algo(RTSCRYPTOID_SHA256), &ds, &small.bs), ERR_PARAMETER);
    Out out(32);
    EXPECT_EQ(CryptoGenerateHash(Algo(RTSCRYPTOID_SHA256), &empty, &out.bs), ERR_PARAMETER);
    EXPECT_EQ(CryptoGenerateHash(Algo(RTSCRYPTOID_HMAC_SHA256), &ds, &out.bs), ERR_INVALID_HANDLE);
    EXPECT_EQ(CryptoGenerateHash(nullptr, &ds, &out.bs), ERR_INVALID_HANDLE);
}

TEST(CryptoTable, ReleasedKeyIsGoneForEveryOperation)
{
    CryptoKey k{};
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(RTSCRYPTOID_X25519), 0, &k, 1), ERR_OK);
    CryptoKey copy = k;
    ASSERT_EQ(CryptoKeyExit(&k), ERR_OK);
    Out out(64);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(&copy, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(CryptoExportRawAsymmetricKey(&copy, 0, &out.bs), ERR_PARAMETER);
    EXPECT_EQ(CryptoExportAsymmetricKey(&copy, 1, 0, &out.bs), ERR_PARAMETER);
    EXPECT_EQ(CryptoKeyExit(&copy), ERR_OK); // a second release is harmless
}

TEST(CryptoTable, AKeyReleasedWhileOthersUseItFailsThemCleanly)
{
    RTS_HANDLE x = Algo(RTSCRYPTOID_X25519);
    CryptoKey peer{};
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(x, 0, &peer, 0), ERR_OK);
    for (int round = 0; round < 20; ++round) {
        CryptoKey own{};
        ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(x, 0, &own, 0), ERR_OK);
        const CryptoKey shared = own;
        std::atomic<int> bad{0};
        std::vector<std::thread> users;
        for (int t = 0; t < 3; ++t) {
            users.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    Out out(32);
                    RTS_RESULT r = CryptoKeyAgreement(x, &shared, &peer, &out.bs);
                    if (r != ERR_OK && r != ERR_PARAMETER)
                        ++bad;
                }
            });
        }
        CryptoKeyExit(&own);
        for (auto& u : users)
            u.join();
        EXPECT_EQ(bad.load(), 0);
    }
    CryptoKeyExit(&peer);
}

} // namespace
