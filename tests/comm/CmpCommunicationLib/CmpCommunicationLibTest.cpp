/*
 * Checks the comparing and copying of node addresses and the component's entry point. Each row of
 * the compare table goes through both the structure form and the buffer form, which must agree.
 * The last test hands the entry point a fake registration function, which collects the exported
 * names and flags in g_registered for comparison with the expected list.
 */
#include "comm/CmpCommunicationLib/CmpCommunicationLibItf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Word w as it is held in an address: high byte first.
RTS_UI16 W(RTS_UI16 w)
{
    // Going through bytes makes the result independent of the host: W(0x0102) lies in memory as 01
    // 02, which a little-endian machine reads as 0x0201.
    RTS_UI8 b[2] = {(RTS_UI8)(w >> 8), (RTS_UI8)w};
    RTS_UI16 r;
    std::memcpy(&r, b, 2);
    return r;
}

// The count is stored as given, even if it disagrees with the words: Addr(16, full) claims 16 but
// holds 15. Words not given stay zero.
NodeAddress Addr(RTS_UI32 count, std::vector<RTS_UI16> words)
{
    NodeAddress a{};
    a.nCount = count;
    for (size_t i = 0; i < words.size() && i < MAX_NODEADDR_LEN; ++i)
        a.address[i] = W(words[i]);
    return a;
}

struct EqCase {
    const char* name;
    NodeAddress a;
    NodeAddress b;
    RTS_UI32 expected;
};

TEST(CmpCommunicationLib, CompareTable)
{
    const std::vector<RTS_UI16> full(15, 0x1234);
    const EqCase cases[] = {
        {"both empty", Addr(0, {}), Addr(0, {}), 1},
        {"same words", Addr(2, {0x0102, 0x0304}), Addr(2, {0x0102, 0x0304}), 1},
        {"words beyond the count ignored", Addr(1, {0x0102, 0x1111}), Addr(1, {0x0102, 0x2222}), 1},
        {"last word differs", Addr(2, {0x0102, 0x0304}), Addr(2, {0x0102, 0x0305}), 0},
        {"low byte of a word differs", Addr(1, {0x0102}), Addr(1, {0x0103}), 0},
        {"counts differ", Addr(1, {0x0102}), Addr(2, {0x0102, 0}), 0},
        {"fifteen words", Addr(15, full), Addr(15, full), 1},
        {"sixteen words never equal", Addr(16, full), Addr(16, full), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddrEquals(c.a, c.b), c.expected) << c.name;
        EXPECT_EQ(AddrEqualsBuffer(c.a, c.b.address, c.b.nCount), c.expected) << c.name;
    }
}

TEST(CmpCommunicationLib, CopyRespectsCapacity)
{
    const RTS_UI16 src[4] = {W(1), W(2), W(3), W(4)};
    RTS_UI16 dst[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};

    // The count goes in as the capacity and comes out as the number of words copied. A refused
    // copy leaves both it and the target untouched.
    RTS_UI32 count = 3;
    EXPECT_EQ(CopyAddrToBuffer(dst, &count, src, 4), (RTS_UI32)ERR_PARAMETER);
    EXPECT_EQ(count, 3u);
    for (RTS_UI16 w : dst)
        EXPECT_EQ(w, 0xAAAA);

    count = 4;
    EXPECT_EQ(CopyAddrToBuffer(dst, &count, src, 4), (RTS_UI32)ERR_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::memcmp(dst, src, sizeof(src)), 0);

    count = 15;
    EXPECT_EQ(CopyAddrToBuffer(dst, &count, src, 2), (RTS_UI32)ERR_OK);
    EXPECT_EQ(count, 2u);
}

std::vector<std::pair<std::string, RTS_UI32>> g_registered;

RTS_RESULT FakeRegister(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 ulFlag, RTS_UI32)
{
    // The table ends at the entry with a null function pointer, whose name is not read.
    for (auto* e = static_cast<const CmpExportEntry*>(pTable); e->pfExportFunction != nullptr; ++e)
        g_registered.emplace_back(e->pszName, ulFlag);
    return ERR_OK;
}

TEST(CmpCommunicationLib, EntryPublishesTheCTable)
{
    CmpEntryInfo info{};
    // Must be set before the entry call: the export below passes no registration function, yet has
    // to reach this one.
    info.in.pfCMRegisterAPI = FakeRegister;
    ASSERT_EQ(CmpCommunicationLib__Entry(&info), (RTS_RESULT)ERR_OK);
    EXPECT_EQ(info.ulComponentId, 0x0Cu);
    EXPECT_EQ(info.pfGetVersion(), 0x03051200u);
    EXPECT_EQ(info.pfHookFunction(CH_INIT, 0, 0), (RTS_RESULT)ERR_OK);
    ASSERT_EQ(info.pfExportFunctions(nullptr, 0, nullptr, nullptr), (RTS_RESULT)ERR_OK);
    const std::vector<std::pair<std::string, RTS_UI32>> expected = {
        {"AddrEquals", CM_TABLE_C}, {"AddrEqualsBuffer", CM_TABLE_C}, {"CopyAddrToBuffer", CM_TABLE_C}};
    EXPECT_EQ(g_registered, expected);
}

} // namespace
