// The SysShm component as the component manager sees it: id, version, both
// export tables, the class it registers, and the instance's interfaces.
#include "os/SysShm/SysShmItf.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/CM/CMItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "support/SysEntryProbe.h"

// As declared beside the component's tables.
RTS_ON_THROW(SysSharedMemoryCreate, Handle)
RTS_ON_THROW(SysSharedMemoryOpen, Handle)
RTS_ON_THROW(SysSharedMemoryGetPointer, Value)
RTS_ON_THROW(SysShmLogBackendOpen, Handle)
RTS_ON_THROW(SysShmLogBackendAdd, Handle)

namespace {

// Reduces a table to its names, so that one comparison catches both missing and surplus rows.
std::set<std::string> Names(const std::map<std::string, RTS_VOID_FCTPTR>& table)
{
    std::set<std::string> s;
    for (const auto& row : table)
        s.insert(row.first);
    return s;
}

TEST(SysShmFrame, IdVersionAndExportTables)
{
    auto probe = rts::test::ProbeSysEntry(SysShm__Entry);
    ASSERT_EQ(probe.entryResult, ERR_OK);
    EXPECT_EQ(probe.info.ulComponentId, 0x110u);
    EXPECT_EQ(probe.info.pfGetVersion(), 0x03051200u);
    EXPECT_EQ(probe.exportResult, ERR_OK);
    const std::set<std::string> c = {"SysSharedMemoryCreate",     "SysSharedMemoryDelete",   "SysSharedMemoryOpen",
                                     "SysSharedMemoryClose",      "SysSharedMemoryGetPointer", "SysSharedMemoryRead",
                                     "SysSharedMemoryReadByte",   "SysSharedMemoryWrite",    "SysSharedMemoryWriteByte"};
    EXPECT_EQ(Names(probe.c), c);
    const std::set<std::string> lower = {
        "syssharedmemorycreate",     "syssharedmemorydelete", "syssharedmemoryopen",     "syssharedmemoryopen2",
        "syssharedmemoryclose",      "syssharedmemorygetpointer", "syssharedmemoryread", "syssharedmemoryreadbyte",
        "syssharedmemorywrite",      "syssharedmemorywritebyte"};
    // Ten rows against the nine above: syssharedmemoryopen2 exists only in this table.
    EXPECT_EQ(Names(probe.lower), lower);
    // The row answers like the function behind it (through the exception barrier).
    auto open = reinterpret_cast<decltype(&SysSharedMemoryOpen)>(probe.c["SysSharedMemoryOpen"]);
    ASSERT_NE(open, nullptr);
    RTS_UI64 size = 64;
    RTS_RESULT viaRow = ERR_OK;
    RTS_RESULT direct = ERR_OK;
    // No such area exists, so both calls fail. Comparing their codes shows that the row keeps the
    // function's own error, without tying the test to a particular code.
    EXPECT_EQ(open("NoSuchAreaFromTheFrameTest", 0, &size, &viaRow), RTS_INVALID_HANDLE);
    EXPECT_EQ(SysSharedMemoryOpen("NoSuchAreaFromTheFrameTest", 0, &size, &direct), RTS_INVALID_HANDLE);
    EXPECT_EQ(viaRow, direct);
    EXPECT_NE(viaRow, ERR_OK);
}

// What the entry hands CMRegisterClass, and what it answers.
CMPID g_classCmp = 0;
CLASSID g_class = 0;
RTS_HANDLE g_classAnswer = nullptr;
// Stands in for the component manager. It is passed as a plain function pointer, which can't carry
// context, so its answer and its records are file-level variables.
RTS_HANDLE RecordClass(CMPID cmp, CLASSID cls)
{
    g_classCmp = cmp;
    g_class = cls;
    return g_classAnswer;
}

TEST(SysShmFrame, TheEntryRegistersClass0x110AndFailsWhenRefused)
{
    // Its address serves as a valid-looking handle, different from RTS_INVALID_HANDLE; nothing
    // here reads through it.
    static int token;
    for (RTS_HANDLE answer : {(RTS_HANDLE)&token, RTS_INVALID_HANDLE}) {
        g_classAnswer = answer;
        // Cleared so that the second round can't pass on the value recorded in the first.
        g_class = 0;
        CmpEntryInfo info{};
        info.in.pfCMRegisterClass = RecordClass;
        RTS_RESULT r = SysShm__Entry(&info);
        EXPECT_EQ(g_classCmp, 0x110u);
        EXPECT_EQ(g_class, 0x110u);
        EXPECT_EQ(r, answer == RTS_INVALID_HANDLE ? ERR_FAILED : ERR_OK);
    }
}

// The layout behind the interface's pointer: the instance, then nine function slots. It is reached
// by a cast from void*, so the compiler can't check it and it must match the component's slot
// order.
struct ShmFunctions {
    void* pInstance;
    RTS_VOID_FCTPTR pf[9];
};

TEST(SysShmFrame, TheInstanceAnswersItsThreeInterfacesOnly)
{
    // No registration function is given here, and the entry still has to answer ERR_OK.
    CmpEntryInfo info{};
    ASSERT_EQ(SysShm__Entry(&info), ERR_OK);
    RTS_RESULT r = 99;
    // 0x111 is not the component's class, so no instance is made.
    EXPECT_EQ(info.pfCreateInstance(0x111, &r), nullptr);
    void* inst = info.pfCreateInstance(CLASSID_CSysShm, &r);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(r, ERR_OK);
    auto* base = static_cast<CmpInstanceBase*>(inst);
    ASSERT_NE(base->pfQueryInterface, nullptr);

    EXPECT_EQ(base->pfQueryInterface(inst, 0, &r), base);
    EXPECT_EQ(r, ERR_OK);
    // One reference from the creation and one from the query above make 2.
    EXPECT_EQ(base->iRefCount, 2);

    auto* fns = static_cast<ShmFunctions*>(base->pfQueryInterface(inst, 0x110, &r));
    ASSERT_NE(fns, nullptr);
    EXPECT_EQ(fns->pInstance, inst);
    const RTS_VOID_FCTPTR order[9] = {
        (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryCreate),
        (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryDelete),
        (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryOpen),
        (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryClose),
        (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryGetPointer),
        (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryRead),
        (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryReadByte),
        (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryWrite),
        (RTS_VOID_FCTPTR)RTS_NOTHROW_FN(SysSharedMemoryWriteByte)};
    // Callers reach these functions by slot number, so the order matters as much as the set: two
    // swapped slots would call the wrong function. Reporting the index names the slot that
    // differs.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(fns->pf[i], order[i]) << "slot " << i;
    }

    auto* log = static_cast<LogBackendItf*>(base->pfQueryInterface(inst, ITFID_ILogBackend, &r));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->pInstance, inst);
    EXPECT_EQ(log->pfLogBackendOpen, RTS_NOTHROW_FN(SysShmLogBackendOpen));
    EXPECT_EQ(log->pfLogBackendClose, RTS_NOTHROW_FN(SysShmLogBackendClose));
    EXPECT_EQ(log->pfLogBackendAdd, RTS_NOTHROW_FN(SysShmLogBackendAdd));

    // The ids next to the component's own, 0x10F and 0x111, must miss as well, which shows that
    // ids are matched exactly.
    for (RTS_UI32 id : {1u, 21u, 23u, 0x111u, 0x10Fu})
        EXPECT_EQ(base->pfQueryInterface(inst, id, &r), nullptr) << id;
    // One delete is accepted although the queries above took further references.
    EXPECT_EQ(info.pfDeleteInstance(inst), ERR_OK);
}

} // namespace
