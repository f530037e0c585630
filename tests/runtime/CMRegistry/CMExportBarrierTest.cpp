// A component whose functions throw, reached the way every caller reaches
// one: through the rows the component manager hands out, its entry and its
// instance callbacks. Each answers a failure code and the process lives on.
#include <gtest/gtest.h>

#include <stdexcept>

#include "CMProbeFixture.h"
#include "runtime/CM/CmpEntryKit.h"

namespace {

// What the thrower does next: answer, run out of memory, or fail otherwise.
enum Act : RTS_UI32 { kAnswer = 0, kBadAlloc = 1, kOther = 2 };

// The throwers call this before they touch any result, so after a throw a changed result place can
// only have been written by the barrier. kAnswer matches neither test and simply returns.
void Act(RTS_UI32 what)
{
    if (what == kBadAlloc)
        throw std::bad_alloc();
    if (what == kOther)
        throw std::logic_error("thrower");
}

// Only the address counts: ThrowerOpen and ThrowerCreate hand it out, so a test can tell a real
// answer from RTS_INVALID_HANDLE or null.
int g_object = 0;

RTS_RESULT ThrowerWork(RTS_UI32 what)
{
    Act(what);
    return ERR_OK;
}
RTS_HANDLE ThrowerOpen(RTS_UI32 what, RTS_RESULT* pResult)
{
    Act(what);
    RTS_SETRESULT(pResult, ERR_OK);
    return &g_object;
}
RTS_UI32 ThrowerCount(RTS_UI32 what, RTS_RESULT* pResult)
{
    Act(what);
    RTS_SETRESULT(pResult, ERR_OK);
    return 3;
}
void ThrowerNotify(RTS_UI32 what) { Act(what); }

// A variadic function cannot pass its own arguments on through another ellipsis, so the work sits
// in this va_list form, which both ThrowerTrace and the RTS_ON_THROW_VA line name.
RTS_RESULT ThrowerTraceV(RTS_UI32 what, const char*, va_list) { Act(what); return ERR_OK; }
RTS_RESULT ThrowerTrace(RTS_UI32 what, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    RTS_RESULT r = ThrowerTraceV(what, pszFormat, args);
    va_end(args);
    return r;
}

// The create callback has no parameter that could carry an Act, so the test sets it here. Delete
// has its own variable, so the two can fail separately.
RTS_UI32 g_createAct = kAnswer;
void* ThrowerCreate(CLASSID, RTS_RESULT* pResult)
{
    Act(g_createAct);
    RTS_SETRESULT(pResult, ERR_OK);
    return &g_object;
}
RTS_UI32 g_deleteAct = kAnswer;
RTS_RESULT ThrowerDelete(void*)
{
    Act(g_deleteAct);
    return ERR_OK;
}

} // namespace

// A lower-case function written by hand, with the record {what, result}.
extern "C" void throwerbyhand(void* pArgs)
{
    // rec[0] is the argument and rec[1] the result. The result is stored only after Act returns,
    // so a throw leaves rec[1] as the caller filled it.
    auto* rec = static_cast<RTS_UI32*>(pArgs);
    Act(rec[0]);
    rec[1] = ERR_OK;
}

// The second name picks what a throw makes the function return: RTS_INVALID_HANDLE for Handle, 0
// for Value, with the code going to pResult. ThrowerWork returns the code itself and ThrowerNotify
// returns nothing, so neither has a line here.
RTS_ON_THROW(ThrowerOpen, Handle)
RTS_ON_THROW(ThrowerCount, Value)
RTS_ON_THROW_VA(ThrowerTrace, ThrowerTraceV)

#define THROWER_EXPORTS(BOTH, LC, OWN, C) \
    BOTH(throwerwork, ThrowerWork)        \
    BOTH(throweropen, ThrowerOpen)        \
    BOTH(throwercount, ThrowerCount)      \
    BOTH(throwernotify, ThrowerNotify)    \
    OWN(throwerbyhand)                    \
    C(ThrowerTrace)
CMP_EXPORT_TABLES(Thrower, THROWER_EXPORTS)

constexpr CMPID kThrowerId = 0x5101;
constexpr CLASSID kThrowerClass = 0x5102;

CMP_ENTRY_AS(Thrower, kThrowerId, RTS_VERSION(1, 0, 0, 0), {
    .lcTable = s_ThrowerLcTable,
    .cTable = s_ThrowerCTable,
    .pfCreate = ThrowerCreate,
    .pfDelete = ThrowerDelete,
    .classes = {kThrowerClass},
})

namespace {

constexpr RTS_UI32 kUntouched = 0xEEEE;

class ExportBarrier : public rts::test::CMFixture {
  protected:
    void SetUp() override
    {
        CMFixture::SetUp();
        Start();
        ASSERT_NE(AddBuiltIn("Thrower", Thrower__Entry), nullptr);
        // These globals outlive a test: InstanceCallbacksThatThrowAreFailures leaves both at
        // kOther.
        g_createAct = g_deleteAct = kAnswer;
    }
    template <typename F>
    F C(const char* name)
    {
        // Stays null when the lookup fails, so the callers' ASSERT_TRUE stops before a call
        // through it. The cast checks nothing; F has to match the exported function exactly.
        RTS_VOID_FCTPTR pf = nullptr;
        EXPECT_EQ(CMGetAPI(name, &pf, 0), ERR_OK) << name;
        return reinterpret_cast<F>(pf);
    }
    using LcFn = void (*)(void*);
    LcFn Lc(const char* name)
    {
        RTS_VOID_FCTPTR pf = nullptr;
        EXPECT_EQ(CMGetAPI2(name, &pf, CM_IMPORT_IEC, 0, 0), ERR_OK) << name;
        return reinterpret_cast<LcFn>(pf);
    }
};

struct ThrowCase {
    RTS_UI32 what;
    RTS_RESULT code; // the code the caller gets
};
const ThrowCase kThrows[] = {{kBadAlloc, ERR_NO_MEMORY}, {kOther, ERR_EXCEPTION}};

TEST_F(ExportBarrier, CRowsAnswerByTheirShape)
{
    auto work = C<RTS_RESULT (*)(RTS_UI32)>("ThrowerWork");
    auto open = C<RTS_HANDLE (*)(RTS_UI32, RTS_RESULT*)>("ThrowerOpen");
    auto count = C<RTS_UI32 (*)(RTS_UI32, RTS_RESULT*)>("ThrowerCount");
    auto notify = C<void (*)(RTS_UI32)>("ThrowerNotify");
    auto trace = C<RTS_RESULT (*)(RTS_UI32, const char*, ...)>("ThrowerTrace");
    ASSERT_TRUE(work && open && count && notify && trace);
    RTS_RESULT r = kUntouched;
    EXPECT_EQ(work(kAnswer), ERR_OK);
    EXPECT_EQ(open(kAnswer, &r), &g_object);
    EXPECT_EQ(r, ERR_OK);
    for (const ThrowCase& t : kThrows) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(work(t.what), t.code);
        // Set back before each call that reports through r; otherwise the code stored by the call
        // before would let one that writes nothing pass.
        r = kUntouched;
        EXPECT_EQ(open(t.what, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, t.code);
        r = kUntouched;
        EXPECT_EQ(count(t.what, &r), 0u);
        EXPECT_EQ(r, t.code);
        // There is no answer to compare: an exception that got out would fail the test here.
        notify(t.what);
        EXPECT_EQ(trace(t.what, "%d %s", 1, "x"), t.code);
    }
}

TEST_F(ExportBarrier, LowerCaseRowsStoreTheAnswerInTheRecord)
{
    LcFn work = Lc("throwerwork"), open = Lc("throweropen"), count = Lc("throwercount");
    LcFn notify = Lc("throwernotify"), byHand = Lc("throwerbyhand");
    ASSERT_TRUE(work && open && count && notify && byHand);
    for (const ThrowCase& t : kThrows) {
        SCOPED_TRACE(t.what);
        // A record holds the arguments in order and then the result; w.result takes the code
        // because ThrowerWork returns one.
        struct {
            RTS_UI32 what;
            RTS_RESULT result;
        } w{t.what, kUntouched};
        work(&w);
        EXPECT_EQ(w.result, t.code);

        RTS_RESULT r = kUntouched;
        struct {
            RTS_UI32 what;
            RTS_RESULT* pResult;
            RTS_HANDLE result;
        } o{t.what, &r, nullptr};
        open(&o);
        EXPECT_EQ(o.result, RTS_INVALID_HANDLE);
        EXPECT_EQ(r, t.code);

        r = kUntouched;
        struct {
            RTS_UI32 what;
            RTS_RESULT* pResult;
            RTS_UI32 result;
        } n{t.what, &r, 77};
        count(&n);
        EXPECT_EQ(n.result, 0u);
        EXPECT_EQ(r, t.code);

        struct {
            RTS_UI32 what;
        } v{t.what};
        notify(&v);
        // A record written by hand has no result place the barrier knows: it
        // stays as it was.
        RTS_UI32 rec[2] = {t.what, kUntouched};
        byHand(rec);
        EXPECT_EQ(rec[1], kUntouched);
    }
    // The control run: rec[1] is written when nothing is thrown, so the untouched mark above comes
    // from the throw.
    RTS_UI32 rec[2] = {kAnswer, kUntouched};
    byHand(rec);
    EXPECT_EQ(rec[1], ERR_OK);
}

TEST_F(ExportBarrier, InstanceCallbacksThatThrowAreFailures)
{
    RTS_RESULT r = kUntouched;
    EXPECT_EQ(CMCreateInstance(kThrowerClass, &r), &g_object);
    for (const ThrowCase& t : kThrows) {
        SCOPED_TRACE(t.what);
        g_createAct = t.what;
        r = kUntouched;
        EXPECT_EQ(CMCreateInstance(kThrowerClass, &r), nullptr);
        EXPECT_EQ(r, t.code);
        g_deleteAct = t.what;
        // ThrowerDelete ignores its pointer, so &g_object serves although the create just before
        // gave no instance.
        EXPECT_EQ(CMDeleteInstance2(kThrowerClass, &g_object), t.code);
    }
}

// The entry and export callbacks the kit generates answer for what the
// caller's services throw, too.
RTS_HANDLE ThrowingRegisterClass(CMPID, CLASSID) { throw std::bad_alloc(); }
RTS_RESULT ThrowingRegisterApi(const void*, RTS_VOID_FCTPTR, RTS_UI32, RTS_UI32) { throw std::runtime_error("x"); }

TEST(EntryBarrier, EntryAndExportCallbackAnswerACode)
{
    CmpEntryInfo info{};
    info.in.pfCMRegisterClass = ThrowingRegisterClass;
    EXPECT_EQ(Thrower__Entry(&info), ERR_NO_MEMORY);
    // Without a register-class service the entry passes over kThrowerClass and succeeds. It keeps
    // the throwing register-API service, which the export callback then meets when it offers its
    // rows.
    info.in.pfCMRegisterClass = nullptr;
    info.in.pfCMRegisterAPI = ThrowingRegisterApi;
    ASSERT_EQ(Thrower__Entry(&info), ERR_OK);
    ASSERT_NE(info.pfExportFunctions, nullptr);
    EXPECT_EQ(info.pfExportFunctions("", 0, nullptr, nullptr), ERR_EXCEPTION);
}

} // namespace
