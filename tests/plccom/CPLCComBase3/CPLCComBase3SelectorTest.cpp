// The monitoring-service selector: "UseMonitoringServices" read once, the
// seventeen routed slots each reaching the variant chosen (spies on the
// monitoring slots), the monitoring stubs' answers, and ReadVarList
// following the choice through the routed slots.
#include <gtest/gtest.h>

#include <map>

#include <functional>
#include <string>
#include <vector>

#include "V3Fixture.h"
#include "plccom/CPLCComBase3/CPLCComBase3Selector.h"

namespace rts::test {
namespace {

// The tests recognise a spied slot by this result, so with the flag at 0 no routed call may return
// it.
constexpr RTS_I32 kSpyResult = 4711;
// A made-up handle with no list behind it. The spies ignore it, but the real bodies get it too, in
// the flag-0 runs and in the Plain test, so they have to refuse an unknown handle without reading
// through it.
PLCCOM_VARLIST const kSpyList = reinterpret_cast<PLCCOM_VARLIST>(0x4711);

// Answers nothing on the wire; the monitoring slots only record that they ran.
class Plain : public CPLCComBase3Selector {
public:
    // Of the seven constructor arguments only the device description and the logger are given, so
    // the choice of variant can come from nothing but pDevice.
    explicit Plain(const DeviceDesc* pDevice)
        : CPLCComBase3Selector(nullptr, pDevice, nullptr, nullptr, nullptr, nullptr, TestLogger())
    {
    }
    RTS_I32 SendService3(DataUnit*, DataUnit* pReply, RTS_I32) override
    {
        // The failure comes with an empty reply, so a caller that looks at the reply all the same
        // finds no stale count. The check allows calls that want no reply.
        if (pReply != nullptr)
            pReply->ulCount = 0;
        return PLCCOM_FAILED;
    }
};

// Overrides the monitoring variants and leaves the public slots alone. A call therefore passes
// through the selector's own routing first and shows up in calls only if that routing picked the
// monitoring side.
class Spy : public Plain {
public:
    using Plain::Plain;
    std::vector<std::string> calls;
    // Appends in call order, which lets a test check a sequence as well as a single call. Every
    // variant gives the same result, so a routed slot that changed the result on its way back
    // would be noticed.
    RTS_I32 Hit(const char* name)
    {
        calls.push_back(name);
        return kSpyResult;
    }
    RTS_I32 MONILoadSymbols() override { return Hit("MONILoadSymbols"); }
    RTS_I32 MONIDeleteSymbols(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) override { return Hit("MONIDeleteSymbols"); }
    RTS_I32 MONIGetSymbols(PlcSymbolDesc**, RTS_UI32*, RTS_UINTPTR) override { return Hit("MONIGetSymbols"); }
    RTS_I32 MONIGetSymbolAddress(RTS_UI32, char*, RTS_UI32) override { return Hit("MONIGetSymbolAddress"); }
    RTS_I32 MONICheckProjectIds(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) override { return Hit("MONICheckProjectIds"); }
    RTS_I32 MONIExpandSymbol(const char*, PlcSymbolDesc**, RTS_UI32*) override { return Hit("MONIExpandSymbol"); }
    RTS_I32 MONIReleaseExpandedSymbols(PlcSymbolDesc*) override { return Hit("MONIReleaseExpandedSymbols"); }
    // The handle is the return value here, so the spy result travels through pResult. It is
    // written without a null check: callers that reach this spy must supply it.
    PLCCOM_VARLIST MONIDefineVarList(const char**, RTS_UI32, RTS_I32, RTS_UI32, RTS_I32* pResult) override
    {
        *pResult = Hit("MONIDefineVarList");
        return kSpyList;
    }
    RTS_I32 MONIDeleteVarList(PLCCOM_VARLIST, RTS_I32) override { return Hit("MONIDeleteVarList"); }
    RTS_I32 MONIAddVarsToVarList(PLCCOM_VARLIST, const char**, RTS_UI32, RTS_UI8***) override
    {
        return Hit("MONIAddVarsToVarList");
    }
    RTS_I32 MONIRemoveVarsFromVarList(PLCCOM_VARLIST, const RTS_UI32*, RTS_UI32, RTS_UI8***) override
    {
        return Hit("MONIRemoveVarsFromVarList");
    }
    RTS_I32 MONIGetVarSizes(PLCCOM_VARLIST, RTS_UI32*, RTS_UI32, RTS_UI32) override { return Hit("MONIGetVarSizes"); }
    RTS_I32 MONISendVarList(PLCCOM_VARLIST, RTS_HANDLE, RTS_HANDLE, RTS_I32*, RTS_I32, RTS_I32*) override
    {
        Hit("MONISendVarList");
        return PLCCOM_OK; // so that ReadVarList goes on to GetValues
    }
    RTS_I32 MONIGetValues(PLCCOM_VARLIST, RTS_UI8***, RTS_UI32*) override { return Hit("MONIGetValues"); }
    RTS_I32 MONIGetChangedValues(PLCCOM_VARLIST, RTS_I32*, RTS_UI8***, RTS_UI32*, RTS_UI32**, RTS_UI32*) override
    {
        return Hit("MONIGetChangedValues");
    }
    RTS_I32 MONIWriteVarList(PLCCOM_VARLIST, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return Hit("MONIWriteVarList"); }
    RTS_I32 MONIWriteVars(const char**, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return Hit("MONIWriteVars"); }
};

// One row per routed slot. The call member hides the differing signatures behind a single RTS_I32,
// so that one loop can drive them all.
struct Slot {
    // Used for trace messages and as the key into the table of expected answers; the routing
    // itself does not see it.
    int slot;
    const char* variant;
    std::function<RTS_I32(CPLCComBase3&)> call;
};

const std::vector<Slot>& Slots()
{
    // These arrays are static because the lambdas below capture nothing and run after this
    // function has returned. Automatic arrays could not be named there, and would be gone by then.
    static const char* names[1] = {"Application.PLC_PRG.iVar"};
    static RTS_UI32 indices[1] = {0};
    static RTS_UI32 sizes[1] = {};
    static RTS_UI8* values[1] = {};
    static const std::vector<Slot> s = {
        {14, "MONICheckProjectIds", [](CPLCComBase3& t) { return t.CheckProjectIds(); }},
        {30, "MONILoadSymbols", [](CPLCComBase3& t) { return t.LoadSymbols(); }},
        {32, "MONIDeleteSymbols", [](CPLCComBase3& t) { return t.DeleteSymbols(); }},
        {33, "MONIGetSymbols",
         [](CPLCComBase3& t) {
             PlcSymbolDesc* d = nullptr;
             RTS_UI32 n = 0;
             return t.GetSymbols(&d, &n);
         }},
        {34, "MONIGetSymbolAddress",
         [](CPLCComBase3& t) {
             // Left unset on purpose of the check: only the result code is compared, never the
             // text.
             char b[16];
             return t.GetSymbolAddress(0, b, sizeof(b));
         }},
        {36, "MONIExpandSymbol",
         [](CPLCComBase3& t) {
             PlcSymbolDesc* d = nullptr;
             RTS_UI32 n = 0;
             return t.ExpandSymbol(names[0], &d, &n);
         }},
        {37, "MONIReleaseExpandedSymbols", [](CPLCComBase3& t) { return t.ReleaseExpandedSymbols(nullptr); }},
        {38, "MONIDefineVarList",
         [](CPLCComBase3& t) {
             RTS_I32 r = 0;
             PLCCOM_VARLIST h = t.DefineVarList(names, 1, 0, 0, &r);
             // Folds handle and result into one number. The spy gives kSpyList with 4711, a
             // refusing body gives null with its error code, and both yield r. Another handle
             // yields -99, which matches no expectation for this slot.
             return h == kSpyList ? r : (h == nullptr ? r : -99);
         }},
        {39, "MONIDeleteVarList", [](CPLCComBase3& t) { return t.DeleteVarList(kSpyList, 1); }},
        {40, "MONIAddVarsToVarList",
         [](CPLCComBase3& t) {
             RTS_UI8** v = nullptr;
             return t.AddVarsToVarList(kSpyList, names, 1, &v);
         }},
        {41, "MONIRemoveVarsFromVarList",
         [](CPLCComBase3& t) {
             RTS_UI8** v = nullptr;
             return t.RemoveVarsFromVarList(kSpyList, indices, 1, &v);
         }},
        {42, "MONIGetVarSizes", [](CPLCComBase3& t) { return t.GetVarSizes(kSpyList, sizes, 1, 0); }},
        {43, "MONISendVarList",
         [](CPLCComBase3& t) {
             // The spy answers PLCCOM_OK here, so OK is translated into kSpyResult to fit the
             // common check. Anything else becomes -99, which means only "not OK" and carries no
             // particular error code.
             return t.SendVarList(kSpyList, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr) == PLCCOM_OK ? kSpyResult
                                                                                                           : -99;
         }},
        {45, "MONIGetValues",
         [](CPLCComBase3& t) {
             RTS_UI8** v = nullptr;
             RTS_UI32 n = 0;
             return t.GetValues(kSpyList, &v, &n);
         }},
        {46, "MONIGetChangedValues",
         [](CPLCComBase3& t) {
             RTS_UI8** v = nullptr;
             RTS_UI32 n = 0, *c = nullptr, nc = 0;
             return t.GetChangedValues(kSpyList, nullptr, &v, &n, &c, &nc);
         }},
        {47, "MONIWriteVarList", [](CPLCComBase3& t) { return t.WriteVarList(kSpyList, 1, values, nullptr); }},
        {48, "MONIWriteVars", [](CPLCComBase3& t) { return t.WriteVars(names, 1, values, nullptr); }},
    };
    return s;
}

TEST(V3Selector, EachRoutedSlotReachesTheVariantTheFlagChose)
{
    // The loops below would pass just as well over a shortened table, so the number of rows is
    // pinned first.
    ASSERT_EQ(17u, Slots().size());
    for (int flag : {0, 1}) {
        Params dev;
        dev.Num(PLCCOM3_USE_MONITORING_KEY, (RTS_UI32)flag);
        for (const Slot& s : Slots()) {
            SCOPED_TRACE(::testing::Message() << "slot " << s.slot << ", flag " << flag);
            // A new spy for each row keeps calls down to what this one slot did.
            Spy spy(dev.get());
            // Fatal, because with the wrong variant chosen the checks on the slot would say
            // nothing about routing.
            ASSERT_EQ(flag == 1, spy.UsesMonitoringServices());
            const RTS_I32 r = s.call(spy);
            if (flag == 1) {
                EXPECT_EQ(std::vector<std::string>{s.variant}, spy.calls);
                EXPECT_EQ(kSpyResult, r);
            } else {
                // With the flag at 0 the exact answer of the other variant is left open. What
                // counts is that no monitoring slot ran and that the spy result did not appear.
                EXPECT_TRUE(spy.calls.empty());
                EXPECT_NE(kSpyResult, r);
            }
        }
    }
}

TEST(V3Selector, TheParameterIsANumberOrAPrefixedText)
{
    struct Case {
        const char* text; // null: a number
        // Ignored when text is set; the text rows with number 0 that still expect true depend on
        // that.
        RTS_UI32 number;
        bool set;
    };
    // Any value other than zero switches monitoring on, not just 1. The text carries its base
    // before the '#', so "8#10" is 8 and sets the flag, while "2#0" is zero and does not.
    for (const Case& c : {Case{nullptr, 0, false}, Case{nullptr, 1, true}, Case{nullptr, 7, true},
                          Case{"16#1", 0, true}, Case{"2#0", 0, false}, Case{"8#10", 0, true}, Case{"0", 0, false}}) {
        SCOPED_TRACE(c.text != nullptr ? c.text : std::to_string(c.number));
        Params dev;
        if (c.text != nullptr)
            dev.Str(PLCCOM3_USE_MONITORING_KEY, c.text);
        else
            dev.Num(PLCCOM3_USE_MONITORING_KEY, c.number);
        Spy spy(dev.get());
        EXPECT_EQ(c.set, spy.UsesMonitoringServices());
    }
    // A device description without the parameter, and no device description at all, both leave
    // monitoring off.
    Params none;
    EXPECT_FALSE(Spy(none.get()).UsesMonitoringServices());
    EXPECT_FALSE(Spy(nullptr).UsesMonitoringServices());
}

TEST(V3Selector, MonitoringSlotsAnswerFromTheMonitoringBodiesWithoutSymbols)
{
    // nothing loaded, no list handed out: every slot refuses in the monitoring body's own way
    const std::map<RTS_UI32, RTS_I32> expected = {
        {14, PLCCOM_FAILED},       {30, PLCCOM_NO_SYMBOLS},        {32, PLCCOM_OK},
        {33, PLCCOM_NO_SYMBOLS},   {34, PLCCOM_INVALID_PARAMETER}, {36, PLCCOM_SYMBOL_NOT_EXPANDED},
        {37, PLCCOM_FAILED},       {38, 16},                       {39, PLCCOM_INVALID_PARAMETER},
        {40, PLCCOM_FAILED},       {41, PLCCOM_FAILED},            {42, PLCCOM_FAILED},
        {43, -99},                 {45, PLCCOM_FAILED},            {46, PLCCOM_NOT_SUPPORTED},
        {47, PLCCOM_INVALID_PARAMETER}, {48, PLCCOM_FAILED}};
    Params dev;
    dev.Num(PLCCOM3_USE_MONITORING_KEY, 1);
    for (const Slot& s : Slots()) {
        SCOPED_TRACE(s.slot);
        // Plain rather than Spy, so that the real monitoring bodies run behind the routed slots.
        // Each row starts from a fresh object and no state is carried over from the slot before.
        Plain t(dev.get());
        // at() throws for a slot missing from the map, so a new row in Slots() cannot pass without
        // an expected answer. The -99 for slot 43 and the 16 for slot 38 come out of the lambdas
        // in Slots().
        EXPECT_EQ(expected.at(s.slot), s.call(t));
    }
}

TEST(V3Selector, ReadVarListFollowsTheChoiceThroughTheRoutedSlots)
{
    Params dev;
    dev.Num(PLCCOM3_USE_MONITORING_KEY, 1);
    Spy spy(dev.get());
    RTS_UI8** v = nullptr;
    RTS_UI32 n = 0;
    // The send spy returns PLCCOM_OK, so 4711 can only have come from the second step,
    // MONIGetValues.
    EXPECT_EQ(kSpyResult, spy.ReadVarList(kSpyList, &v, &n));
    EXPECT_EQ((std::vector<std::string>{"MONISendVarList", "MONIGetValues"}), spy.calls);
    // and GetSymbol is never routed
    Spy plain(dev.get());
    PlcSymbolDesc d{};
    // The flag is still on, so an empty call list shows that no monitoring slot was used. The
    // result of the call is not looked at.
    plain.GetSymbol("Application.PLC_PRG.iVar", &d);
    EXPECT_TRUE(plain.calls.empty());
}

} // namespace
} // namespace rts::test
