/*
 * Checks the client from the outside: its interface version, the limit on drivers and their
 * enumeration, its answers before start-up, and the names it publishes as a component. The driver
 * test starts from the one driver the fixture has registered and fills the other places. The last
 * test uses no fixture: it resets the client's state and passes the component entry a registration
 * callback of its own, which collects names in two file-level lists.
 */
#include "GwTestFixture.h"

#include "runtime/CM/CmpEntryKit.h"

#include <cstring>
#include <string>

namespace rts::test {
namespace {

TEST_F(GwTest, InterfaceVersionIsOnePointNine)
{
    RTS_UI16 major = 0, minor = 0;
    ASSERT_EQ(GetInterfaceVersion(&major, &minor), ERR_OK);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 9);
    EXPECT_EQ(GetInterfaceVersion(nullptr, &minor), ERR_PARAMETER);
}

struct Enumerated {
    std::vector<std::u16string> names;
    std::vector<int> last;
    std::vector<RTS_UI32> params;
};

void OnDriver(void* u, RTS_HANDLE, RTS_GUID, const RTS_WCHAR* name, GwCommDrvParamList list, RTS_UI8 last,
              RTS_UI32 value)
{
    auto* e = static_cast<Enumerated*>(u);
    e->names.push_back(name);
    e->last.push_back(last);
    e->params.push_back(list.nCount);
    EXPECT_EQ(value, 5u);
    // Registration from inside the callback must not deadlock or disturb the walk.
    RTS_HANDLE h;
    // All five places are taken when the enumeration runs, so this call is refused; what counts is
    // that it returns and the walk goes on.
    GwMemCommDrv::Register(&h);
}

TEST_F(GwTest, AtMostFiveDriversAndTheirEnumeration)
{
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    // Starts at 1 because the fixture holds the first place. Four more fill the table, and the
    // last one gets handle 4.
    for (int i = 1; i < 5; ++i)
        ASSERT_EQ(GwMemCommDrv::Register(&h), ERR_OK);
    EXPECT_EQ(h, Gw(4));
    const int before = LogCount("Cannot register more then 5 communication drivers");
    EXPECT_EQ(GwMemCommDrv::Register(&h), ERR_FAILED);
    EXPECT_EQ(LogCount("Cannot register more then 5 communication drivers"), before + 1);
    EXPECT_EQ(h, Gw(4)) << "the handle is left alone";
    Enumerated e;
    EnumCommDrivers2(OnDriver, &e);
    ASSERT_EQ(e.names.size(), 5u);
    EXPECT_EQ(e.names[0], u"Memory");
    // The last flag is set for the final driver alone.
    EXPECT_EQ(e.last, (std::vector<int>{0, 0, 0, 0, 1}));
    EXPECT_EQ(e.params[0], 1u);
    EXPECT_EQ(GWClientEnumCommDrivers2(nullptr, nullptr), ERR_OK);
}

// At file level because the callback below has to convert to a plain function pointer and so
// cannot capture anything.
std::vector<std::string> s_c, s_lc;

TEST(GwInterfaceFrame, NotStartedAndTheComponentTable)
{
    rts::gw::ResetState();
    GwAsyncResult rec{};
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_EQ(BeginConnectToGateway(nullptr, 0, nullptr, &h, &rec), ERR_NOT_INITIALIZED);
    EXPECT_EQ(EndConnectToGateway(&rec, &h), ERR_PARAMETER);

    // The component publishes the C names with the prefix, no lower-case names.
    CmpEntryInfo info{};
    // Chooses the list by the table's flag and walks up to the entry whose function pointer is
    // null.
    info.in.pfCMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 flags, RTS_UI32) -> RTS_RESULT {
        auto* out = flags == CM_TABLE_LOWERCASE ? &s_lc : &s_c;
        const auto* t = static_cast<const CmpExportEntry*>(table);
        for (; t->pfExportFunction != nullptr; ++t)
            out->push_back(t->pszName);
        return ERR_OK;
    };
    s_c.clear();
    s_lc.clear();
    ASSERT_EQ(CmpGwClient__Entry(&info), ERR_OK);
    EXPECT_EQ(info.ulComponentId, 0x21u);
    ASSERT_EQ(info.pfExportFunctions(nullptr, 0, nullptr, nullptr), ERR_OK);
    EXPECT_TRUE(s_lc.empty());
    ASSERT_EQ(s_c.size(), 34u);
    // rfind with position 0 tests for a prefix: it looks at the start of the name and nowhere
    // else.
    for (const std::string& n : s_c)
        EXPECT_EQ(n.rfind("GWClient", 0), 0u) << n;
    EXPECT_EQ(s_c.back(), "GWClientRegisterCommDrv");
    EXPECT_EQ(info.pfCreateInstance(0, nullptr), nullptr);
    EXPECT_EQ(info.pfDeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
}

} // namespace
} // namespace rts::test
