/*
 * Checks the CRC16 and CRC32 routines in two ways: against fixed expected values, and against slow
 * bit-by-bit references on pseudo-random data of many lengths and alignments. A computation runs
 * init, update, finish, and one test shows which update may be fed in pieces. The last part takes
 * the component through its entry call, captures the export tables it registers, and runs the
 * lower-case forms, which take a pointer to a parameter struct.
 */
#include "runtime/CmpChecksum/CmpChecksumItf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The usual CRC check input. Callers pass 9 as the size, which leaves out the terminating zero.
const char kDigits[] = "123456789";

// Bit-by-bit references, independent of the tables.
RTS_UI16 RefCrc16AugCcitt(const std::vector<RTS_UI8>& d)
{
    RTS_UI16 crc = 0x1D0F;
    for (RTS_UI8 b : d) {
        // Bytes enter at the top of the register, and the bit shifted out at the top decides
        // whether the polynomial is applied. The CRC32 references work from the low end instead.
        crc ^= (RTS_UI16)(b << 8);
        for (int k = 0; k < 8; ++k)
            crc = (RTS_UI16)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

RTS_UI32 RefCrc32(const std::vector<RTS_UI8>& d)
{
    RTS_UI32 crc = 0xFFFFFFFFu;
    for (RTS_UI8 b : d) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

struct CheckCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table may not capture. 16-bit results are
    // widened to fit the same type.
    RTS_UI32 (*compute)();
    RTS_UI32 expected;
};

// Test names stay short in ctest.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Each CRC32 update goes with its own finish: Update with Finish, Update2 with Finish2. Empty
// CRC32 input gives 0, because the final inversion turns the all-ones start value into zero.
const CheckCase kChecks[] = {
    {"Crc16Digits", [] { return (RTS_UI32)CRC16Finish(CRC16Update(CRC16Init(), kDigits, 9)); }, 0xE5CC},
    {"Crc16Empty", [] { return (RTS_UI32)CRC16Finish(CRC16Init()); }, 0x1D0F},
    {"Crc16SizeZeroKeepsRegister", [] { return (RTS_UI32)CRC16Update(0x1234, kDigits, 0); }, 0x1234},
    {"Crc32Update2Digits", [] { return CRC32Finish2(CRC32Update2(CRC32Init(), kDigits, 9)); }, 0xCBF43926u},
    {"Crc32UpdateDigits", [] { return CRC32Finish(CRC32Update(CRC32Init(), kDigits, 9)); }, 0xCBF43926u},
    {"Crc32Empty", [] { return CRC32Finish2(CRC32Init()); }, 0u},
    {"Crc32SizeZeroKeepsRegister", [] { return CRC32Update2(0xABCDEF01u, kDigits, 0); }, 0xABCDEF01u},
};

class CheckValues : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckValues, Match) { EXPECT_EQ(GetParam().compute(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Crc, CheckValues, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Crc, TablesAgreeWithBitwiseReferenceOnRandomData)
{
    // A fixed seed makes a failing length repeat with the same bytes.
    std::mt19937 rng(7);
    for (int len : {1, 2, 3, 31, 256, 1000}) {
        std::vector<RTS_UI8> d(len);
        for (auto& b : d)
            b = (RTS_UI8)rng();
        EXPECT_EQ(CRC16Finish(CRC16Update(CRC16Init(), d.data(), d.size())), RefCrc16AugCcitt(d)) << len;
        EXPECT_EQ(CRC32Finish2(CRC32Update2(CRC32Init(), d.data(), d.size())), RefCrc32(d)) << len;
    }
}

// The register walked one bit at a time, from any starting value.
RTS_UI32 RefCrc32Register(RTS_UI32 crc, const RTS_UI8* p, size_t n)
{
    // Unlike RefCrc32 this neither presets nor inverts the register, so it can be compared with
    // the raw result of CRC32Update2.
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// The eight-byte steps and the byte tail, and the folds with their partial
// last block, must give the register a single byte at a time gives, whatever
// the length (every tail below 16, below and above four lanes), the start
// address (unaligned loads) and the register carried in from an earlier piece.
TEST(Crc, Update2MatchesTheBitwiseRegisterForEveryLengthAndOffset)
{
    std::mt19937 rng(11);
    // Large enough for the longest read below, which is 4099 bytes from offset 1 and so ends at
    // 4100 of 4168.
    std::vector<RTS_UI8> buf(64 + 8 + 4096);
    for (auto& b : buf)
        b = (RTS_UI8)rng();
    for (RTS_UI32 start : {0xFFFFFFFFu, 0u, 0x12345678u})
        for (size_t off : {0u, 1u, 3u, 5u, 7u})
            for (size_t len = 0; len <= 200; ++len)
                ASSERT_EQ(CRC32Update2(start, buf.data() + off, len), RefCrc32Register(start, buf.data() + off, len))
                    << "start " << start << " offset " << off << " length " << len;
    for (size_t off : {0u, 1u})
        EXPECT_EQ(CRC32Update2(0xFFFFFFFFu, buf.data() + off, 4096 + 3),
                  RefCrc32Register(0xFFFFFFFFu, buf.data() + off, 4096 + 3));
}

TEST(Crc, SplitFeedingEqualForUpdate2AndDiffersForUpdate)
{
    RTS_UI32 one = CRC32Update2(CRC32Init(), kDigits, 9);
    RTS_UI32 split = CRC32Init();
    // Feeds "123", "456" and "789"; the register returned by one call starts the next.
    for (int i = 0; i < 3; ++i)
        split = CRC32Update2(split, kDigits + 3 * i, 3);
    EXPECT_EQ(split, one);

    RTS_UI32 splitOld = CRC32Init();
    for (int i = 0; i < 3; ++i)
        splitOld = CRC32Update(splitOld, kDigits + 3 * i, 3);
    // CRC32Update does not carry over from piece to piece, so a caller who needs the standard
    // value must pass the data in a single call.
    EXPECT_NE(CRC32Finish(splitOld), 0xCBF43926u);

    RTS_UI16 c16 = CRC16Init();
    for (int i = 0; i < 3; ++i)
        c16 = CRC16Update(c16, kDigits + 3 * i, 3);
    EXPECT_EQ(CRC16Finish(c16), 0xE5CC);
}

// ---- component frame -------------------------------------------------------

std::vector<std::pair<const CmpExportEntry*, RTS_UI32>> g_registered;

// Takes the place of the runtime's registration call. It keeps the table pointer, not a copy, so
// the tables must still exist when the test reads them.
RTS_RESULT FakeRegisterAPI(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 ulFlag, RTS_UI32)
{
    g_registered.emplace_back(static_cast<const CmpExportEntry*>(pTable), ulFlag);
    return ERR_OK;
}

// Walks up to the entry whose function pointer is null, which ends the table. Using a set makes
// the comparison independent of table order.
std::set<std::string> Names(const CmpExportEntry* t)
{
    std::set<std::string> s;
    for (; t->pfExportFunction != nullptr; ++t)
        s.insert(t->pszName);
    return s;
}

TEST(CmpChecksumEntry, FillsRecordAndRegistersBothTables)
{
    CmpEntryInfo info{};
    // Set before the entry call, since the component takes its registration function from this
    // record.
    info.in.pfCMRegisterAPI = FakeRegisterAPI;
    ASSERT_EQ(CmpChecksum__Entry(&info), ERR_OK);
    EXPECT_EQ(info.ulComponentId, 0x0Bu);
    ASSERT_NE(info.pfGetVersion, nullptr);
    EXPECT_EQ(info.pfGetVersion(), 0x03051200u);
    ASSERT_NE(info.pfExportFunctions, nullptr);
    ASSERT_EQ(info.pfExportFunctions(nullptr, 0, nullptr, nullptr), ERR_OK);
    ASSERT_EQ(g_registered.size(), 2u);
    EXPECT_EQ(g_registered[0].second, (RTS_UI32)CM_TABLE_LOWERCASE);
    EXPECT_EQ(Names(g_registered[0].first),
              (std::set<std::string>{"crc16init", "crc16update", "crc16finish", "crc32init", "crc32update",
                                     "crc32finish", "crc32update2"}));
    for (const CmpExportEntry* t = g_registered[0].first; t->pfExportFunction; ++t)
        EXPECT_EQ(t->ulVersion, (RTS_UI32)CMP_LC_VERSION) << t->pszName;
    EXPECT_EQ(g_registered[1].second, (RTS_UI32)CM_TABLE_C);
    EXPECT_EQ(Names(g_registered[1].first),
              (std::set<std::string>{"CRC16Init", "CRC16Update", "CRC16Finish", "CRC32Init", "CRC32Update",
                                     "CRC32Finish", "CRC32Update2", "CRC32Finish2"}));
}

TEST(CmpChecksumEntry, LowerCaseFormsComputeTheSameValues)
{
    // The struct carries the whole call, and its field order has to match what the function
    // expects. The test copies each result into the next call's struct by hand.
    struct {
        RTS_UI16 result;
    } init16{0};
    crc16init(&init16);
    struct {
        RTS_UI16 crc;
        const void* data;
        RTS_SIZE size;
        RTS_UI16 result;
    } upd16{init16.result, kDigits, 9, 0};
    crc16update(&upd16);
    struct {
        RTS_UI16 crc;
        RTS_UI16 result;
    } fin16{upd16.result, 0};
    crc16finish(&fin16);
    EXPECT_EQ(fin16.result, 0xE5CC);

    struct {
        RTS_UI32 result;
    } init32{0};
    crc32init(&init32);
    struct {
        RTS_UI32 crc;
        const void* data;
        RTS_SIZE size;
        RTS_UI32 result;
    } upd32{init32.result, kDigits, 9, 0};
    crc32update(&upd32);
    struct {
        RTS_UI32 crc;
        RTS_UI32 result;
    } fin32{upd32.result, 0};
    crc32finish(&fin32);
    EXPECT_EQ(fin32.result, 0xCBF43926u);

    upd32 = {0xFFFFFFFFu, kDigits, 9, 0};
    crc32update2(&upd32);
    // Inverted by hand, because the lower-case table has no counterpart to CRC32Finish2.
    EXPECT_EQ(~upd32.result, 0xCBF43926u);
}

} // namespace
