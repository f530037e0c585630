// Exceptions: code tables, reports, the handler table, the two events and the
// component frame.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "os/SysExcept/SysExceptInternal.h"
#include "os/SysMem/SysMemItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"

namespace {

constexpr const char* kMemTag = "SysExcept";
// The table starts with this many static slots and grows by the same number: the sixth handler
// moves it to a heap block of ten.
constexpr size_t kHandlerStep = 5;

struct CodeName {
    RTS_UI32 code;
    const char* name;
};

// Searched in this order; the first equal code wins.
constexpr CodeName kNames[] = {
    {0x0, "NoException"},
    {0x10, "Watchdog"},
    {0x105, "ProcessorLoadWatchdog"},
    {0x11, "HardwareWatchdog"},
    {0x12, "IoConfigError"},
    {0x13, "ProgramChecksum"},
    {0x14, "FieldbusError"},
    {0x15, "IoUpdateError"},
    {0x16, "CycleTimeExceed"},
    {0x17, "OnlineChangeProgramExceed"},
    {0x18, "UnresolvedExternalReferences"},
    {0x19, "DownloadRejected"},
    {0x1A, "BootprojectRejectedRetainError"},
    {0x1B, "LoadBootprojectFailed"},
    {0x1C, "OutOfMemory"},
    {0x1D, "RetainMemoryError"},
    {0x1E, "BootprojectCrash"},
    {0x21, "BootprojectTargetMismatch"},
    {0x22, "ScheduleError"},
    {0x23, "FileChecksumError"},
    {0x24, "RetainIdentityMismatch"},
    {0x25, "IecTaskConfigError"},
    {0x26, "TargetMismatch"},
    {0x50, "IllegalInstruction"},
    {0x51, "AccessViolation"},
    {0x52, "PriviledgedInstruction"},
    {0x53, "InPageError"},
    {0x54, "StackOverflow"},
    {0x55, "InvalidDisposition"},
    {0x56, "InvalidHandle"},
    {0x57, "GuardPage"},
    {0x58, "DoubleFault"},
    {0x59, "InvalidOpCode"},
    {0x100, "Misalignment"},
    {0x101, "ArrayBounds"},
    {0x102, "DivisionByZero"},
    {0x103, "Overflow"},
    {0x104, "NonContinuable"},
    {0x150, "FPU Error"},
    {0x151, "FPU DenormalOperand"},
    {0x152, "FPU DivisionByZero"},
    {0x153, "FPU InexactResult"},
    {0x154, "FPU InvalidOperation"},
    {0x155, "FPU Overflow"},
    {0x156, "FPU StackCheck"},
    {0x157, "FPU Underflow"},
    {0x1010, "OmittedCycle watchdog"},
    {0x2000, "VendorException"},
};
// Adding or removing a row needs this count changed with it.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 48, "the name table");

struct CodeMap {
    RTS_UI32 os;
    RTS_UI32 kit;
};

// The first column is the OS code and the second the kit code: 0xC0000005 becomes 0x51, which
// kNames calls AccessViolation.
constexpr CodeMap kOsMap[] = {
    {0x80000002, 0x100}, {0xC0000005, 0x51},  {0xC0000025, 0x104}, {0xC000008C, 0x101}, {0xC000008D, 0x151},
    {0xC000008E, 0x152}, {0xC000008F, 0x153}, {0xC0000090, 0x154}, {0xC0000091, 0x155}, {0xC0000092, 0x156},
    {0xC0000093, 0x157}, {0xC0000094, 0x102}, {0xC0000095, 0x103}, {0xC0000096, 0x52},  {0xC00000FD, 0x54},
};
static_assert(sizeof(kOsMap) / sizeof(kOsMap[0]) == 15, "the OS code map");

struct State {
    std::mutex lock; // the handler table; never held while a handler runs
    // Protected by lock. While it is false, registering, unregistering and reporting are refused.
    bool bReady = false;
    SysExceptHandler staticSlots[kHandlerStep] = {};
    // Points to staticSlots or to a heap block, and comparing the two tells whether there is
    // anything to free. A null entry is a free slot, so the table may have holes.
    SysExceptHandler* pSlots = staticSlots;
    size_t nSlots = kHandlerStep;
    // Atomic because reports read the event handles without taking the lock.
    std::atomic<RTS_HANDLE> hAnnounce{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hHandlers{RTS_INVALID_HANDLE};
};

State& S()
{
    static State* s = new State; // never destroyed: threads may report while the process exits
    return *s;
}

// The caller must hold the lock; it is not taken here because the mutex is not recursive. Every
// registration is dropped.
void FreeGrownTable()
{
    if (S().pSlots != S().staticSlots)
        SysMemFreeData(kMemTag, S().pSlots);
    S().pSlots = S().staticSlots;
    S().nSlots = kHandlerStep;
    std::memset(S().staticSlots, 0, sizeof(S().staticSlots));
}

// OS codes pass whatever their value; kit codes must lie in a range or carry the vendor bit. So
// 0x16 and 0x105 are not catchable and 0x2001 is, while 0x4000 is not, because the bit is tested
// and not the size.
bool Catchable(RTS_UI32 code, RTS_UI32 kind)
{
    return kind != SYSEXCEPT_KIND_KIT || (code >= 0x50 && code <= 0x104) || (code >= 0x150 && code <= 0x157) ||
           (code & RTSEXCPT_VENDOR_EXCEPTION_BASE) != 0;
}

// All three registers at zero is taken to mean that the caller supplied no context.
bool IsZero(const SysCpuContext& c) { return c.InstructionPointer == 0 && c.BasePointer == 0 && c.StackPointer == 0; }

void PostEvent(const std::atomic<RTS_HANDLE>& ev, EVTPARAM_SysExcept* p)
{
    // Loaded once, so the handle tested is the handle posted to. Without an event the report
    // simply goes on.
    RTS_HANDLE h = ev.load();
    if (h != RTS_INVALID_HANDLE)
        EventPost2(h, EVTPARAMID_SysExcept, EVTVERSION_SysExcept, p);
}

} // namespace

RTS_UI32 SysExceptMapException(RTS_UI32 ulOSException)
{
    for (const CodeMap& m : kOsMap)
        if (m.os == ulOSException)
            return m.kit;
    return ulOSException;
}

RTS_RESULT SysExceptConvertToString(RTS_UI32 ulException, char* pszBuffer, RTS_I32 iBufferSize)
{
    if (pszBuffer == nullptr || iBufferSize <= 0)
        return ERR_PARAMETER;
    const char* name = nullptr;
    for (const CodeName& n : kNames) {
        if (n.code == ulException) {
            name = n.name;
            break;
        }
    }
    int len;
    RTS_RESULT res = ERR_OK;
    // Every code above the vendor base that has no name of its own is named
    // as a vendor code, whether or not it carries the base's bit.
    if (name != nullptr) {
        // snprintf returns the length the whole text needs, without the terminator. "Watchdog"
        // needs 8, so a buffer of 8 receives "Watchdo" and only one of 9 holds it all.
        len = std::snprintf(pszBuffer, (size_t)iBufferSize, "%s", name);
    } else if (ulException > RTSEXCPT_VENDOR_EXCEPTION_BASE) {
        // Only the low twelve bits are printed, in decimal: 0x2010 gives "VendorException 16", and
        // so does 0x3010.
        len = std::snprintf(pszBuffer, (size_t)iBufferSize, "VendorException %ld", (long)(ulException & 0xFFF));
    } else {
        len = std::snprintf(pszBuffer, (size_t)iBufferSize, "%s", "UNKNOWN");
        res = ERR_PARAMETER;
    }
    // A cut "UNKNOWN" keeps ERR_PARAMETER, as the unknown code matters more than the short buffer.
    if (len >= iBufferSize && res == ERR_OK)
        res = ERR_BUFFER_TOO_SMALL;
    return res;
}

RTS_RESULT SysExceptRegisterInterface(SysExceptHandler pfHandler)
{
    if (pfHandler == nullptr)
        return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(S().lock);
    if (!S().bReady)
        return ERR_NOT_INITIALIZED;
    // Free slots are reused before the table grows. Duplicates are not looked for: a handler
    // registered twice takes two slots, is called twice per report and must be unregistered twice.
    for (size_t i = 0; i < S().nSlots; ++i) {
        if (S().pSlots[i] == nullptr) {
            S().pSlots[i] = pfHandler;
            return ERR_OK;
        }
    }
    size_t n = S().nSlots + kHandlerStep;
    auto* grown = static_cast<SysExceptHandler*>(SysMemAllocData(kMemTag, n * sizeof(SysExceptHandler), nullptr));
    // The old table has not been touched yet, so a failed allocation loses no registration.
    if (grown == nullptr)
        return ERR_NO_MEMORY;
    std::memcpy(grown, S().pSlots, S().nSlots * sizeof(SysExceptHandler));
    grown[S().nSlots] = pfHandler;
    if (S().pSlots != S().staticSlots)
        SysMemFreeData(kMemTag, S().pSlots);
    S().pSlots = grown;
    S().nSlots = n;
    return ERR_OK;
}

RTS_RESULT SysExceptUnregisterInterface(SysExceptHandler pfHandler)
{
    std::lock_guard<std::mutex> g(S().lock);
    if (!S().bReady)
        return ERR_NOT_INITIALIZED;
    // A null handler must not enter the search, as it would match a free slot and answer ERR_OK.
    for (size_t i = 0; pfHandler != nullptr && i < S().nSlots; ++i) {
        if (S().pSlots[i] == pfHandler) {
            // The slot is emptied in place and nothing moves, so a report that is walking the
            // table by index neither skips nor repeats a handler. A report that has already copied
            // its batch may still call this one.
            S().pSlots[i] = nullptr;
            return ERR_OK;
        }
    }
    return ERR_FAILED;
}

RTS_RESULT SysExceptGenerateException(RTS_UINTPTR ulThreadId, SysExceptCode exception, SysCpuContext* pContext)
{
    {
        // The lock is released before anything is posted or jumped to. A jump runs no destructors,
        // so a lock held across it would stay locked.
        std::lock_guard<std::mutex> g(S().lock);
        if (!S().bReady)
            return ERR_NOT_INITIALIZED;
    }
    // Works on a copy, so the caller's context is never changed.
    SysCpuContext ctx = pContext != nullptr ? *pContext : SysCpuContext{};
    RTS_UINTPTR self = SysExceptOsCurrentThreadId();
    // Only the caller's own chain can be jumped into.
    bool ownThread = ulThreadId == ~(RTS_UINTPTR)0 || ulThreadId == self;
    // The placeholder is replaced by the OS id only when the caller is a task; on any other thread
    // it stays all bits set in the events and handler calls.
    if (ulThreadId == ~(RTS_UINTPTR)0) {
        RTS_HANDLE hTask = RTS_INVALID_HANDLE;
        if (SysTaskGetCurrent(&hTask) == ERR_OK)
            ulThreadId = SysTaskGetOSHandle(hTask);
        // A context is captured only for the placeholder id. A caller that passes its own id
        // without a context reports zeros.
        if (IsZero(ctx)) {
            SysCpuGetContext(&ctx);
            RTS_UINTPTR caller = 0;
            // The captured instruction pointer lies inside this report, so it is replaced by the
            // callstack entry; when the lookup fails, the captured value stays.
            if (SysCpuGetCallstackEntry3(0, &ctx, &caller) == ERR_OK)
                ctx.InstructionPointer = caller;
        }
    }
    RTS_UI32 code = exception.ulCode;
    if (exception.ulKind != SYSEXCEPT_KIND_KIT)
        code = SysExceptMapException(code);

    EVTPARAM_SysExcept param{ulThreadId, code, ctx};
    PostEvent(S().hAnnounce, &param);
    if (exception.ulKind == SYSEXCEPT_KIND_ANNOUNCE)
        return ERR_OK;

    if (Catchable(code, exception.ulKind)) {
        // Without a usable frame the report falls through to the handlers. With one, execution
        // resumes at the frame's sigsetjmp, and the next SysExceptTry unlinks the frame and ends
        // the guarded loop.
        SysExceptTryFrame* head = ownThread ? SysExceptOsChainHead() : nullptr;
        if (head != nullptr && head->ulMagic == SYSEXCEPT_TRYFRAME_MAGIC)
            SysExceptOsJump(head, code, &ctx); // nothing with a destructor is alive here
    } else if (ownThread) {
        // Later catchable reports on this thread then find no frame to jump into until a new one
        // is linked.
        SysExceptOsClearChain();
    }

    // Built again because the announce listeners received a writable pointer and may have changed
    // the first one.
    param = EVTPARAM_SysExcept{ulThreadId, code, ctx};
    PostEvent(S().hHandlers, &param);

    // Every handler is called, a batch at a time: the lock is never held
    // while one runs, and nothing is allocated on this path.
    RTS_RESULT result = ERR_OK;
    // next carries on where the last batch stopped, and empty slots take no room in a batch. With
    // 70 handlers the rounds call 64 and then 6, and the third finds none and ends the loop.
    for (size_t next = 0;;) {
        SysExceptHandler calls[64];
        size_t n = 0;
        {
            std::lock_guard<std::mutex> g(S().lock);
            for (; next < S().nSlots && n < sizeof(calls) / sizeof(calls[0]); ++next)
                if (S().pSlots[next] != nullptr)
                    calls[n++] = S().pSlots[next];
        }
        if (n == 0)
            break;
        for (size_t i = 0; i < n; ++i) {
            // Each handler gets a fresh copy, so changes made by one are not seen by the next.
            SysCpuContext copy = ctx;
            // One such answer is enough to decide the result, but the remaining handlers still
            // run.
            if (calls[i](ulThreadId, code, &copy) == ERR_TASK_SUSPENDED)
                result = ERR_TASK_SUSPENDED;
        }
    }
    return result;
}

RTS_RESULT SysExceptGenerateException2(RTS_UINTPTR ulThreadId, SysExceptCode exception, SysCpuContext* pContext,
                                       RTS_UI32 bSuspendAlways)
{
    // When the report jumps into a try frame it does not return, so the task is not suspended.
    RTS_RESULT r = SysExceptGenerateException(ulThreadId, exception, pContext);
    if (r == ERR_TASK_SUSPENDED && bSuspendAlways == 0)
        return ERR_TASK_SUSPENDED;
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    if (ulThreadId == ~(RTS_UINTPTR)0) {
        if (SysTaskGetCurrent(&hTask) != ERR_OK)
            return ERR_NOT_SUPPORTED;
    } else {
        RTS_RESULT lookup = ERR_OK;
        hTask = SysTaskGetHandleByOSHandle(ulThreadId, &lookup);
        if (hTask == RTS_INVALID_HANDLE)
            return lookup;
    }
    SysTaskInfo* pInfo = nullptr;
    if (SysTaskGetInfo(hTask, &pInfo) != ERR_OK)
        return ERR_FAILED;
    // A handler may already have suspended the task during the report, in which case there is
    // nothing left to do.
    if ((pInfo->ulFlags.load() & SYSTASK_FLAG_SUSPENDED) != 0)
        return ERR_OK;
    RTS_RESULT s = SysTaskSuspend(hTask);
    return s == ERR_OK ? ERR_TASK_SUSPENDED : s;
}

// ---- component frame ----------------------------------------------------------------

namespace {

RTS_RESULT LcGenerate(RTS_UI32 ulException)
{
    // An all-zero context together with the placeholder id makes the report capture the caller's
    // registers itself.
    SysCpuContext ctx{};
    return SysExceptGenerateException2(~(RTS_UINTPTR)0, SysExceptCode{ulException, SYSEXCEPT_KIND_KIT}, &ctx, 1);
}

// Structured exception handling cannot be switched on or off here.
RTS_RESULT LcSehNone() { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT LcSehNone2(void*) { return ERR_NOT_IMPLEMENTED; }

} // namespace

namespace {

void CreateEvent(std::atomic<RTS_HANDLE>& slot, RTS_UI32 id)
{
    // A repeated CH_INIT2 keeps the handle it already has.
    if (slot.load() != RTS_INVALID_HANDLE)
        return;
    RTS_HANDLE h = EventCreate(id, CMPID_SysExcept, nullptr);
    // Creation can fail because the event exists already, so opening it is tried next. If that
    // fails too, PostEvent skips the invalid handle.
    if (h == RTS_INVALID_HANDLE)
        h = EventOpen(id, CMPID_SysExcept, nullptr);
    slot.store(h);
}

void DeleteEvent(std::atomic<RTS_HANDLE>& slot)
{
    // The slot is emptied before the event is deleted, so reports that start later no longer see
    // the handle, and a second exit hook does nothing.
    RTS_HANDLE h = slot.exchange(RTS_INVALID_HANDLE);
    if (h != RTS_INVALID_HANDLE)
        EventDelete(h);
}

// Generated code has no unwind-table source in this system, so CH_INIT3 and
// CH_EXIT3 have nothing to do.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM: {
        std::lock_guard<std::mutex> g(S().lock);
        if (!S().bReady) // sent twice: the registrations stay
            FreeGrownTable();
        S().bReady = true;
        break;
    }
    // The events exist only between CH_INIT2 and CH_EXIT2, but reports work from CH_INIT_SYSTEM
    // on: outside that span they still reach try frames and handlers and just post nothing.
    case CH_INIT2:
        CreateEvent(S().hAnnounce, EVT_SysExcept_Announce);
        CreateEvent(S().hHandlers, EVT_SysExcept_Handlers);
        break;
    case CH_EXIT2:
        DeleteEvent(S().hAnnounce);
        DeleteEvent(S().hHandlers);
        break;
    case CH_EXIT_SYSTEM: {
        // Clearing the table and bReady under one lock means no registration can land in between
        // and be left behind.
        std::lock_guard<std::mutex> g(S().lock);
        FreeGrownTable();
        S().bReady = false;
        break;
    }
    default:
        break;
    }
    return ERR_OK;
}

} // namespace

// Every exported function of the component, once.
#define SYSEXCEPT_EXPORTS(BOTH, LC, OWN, C)      \
    LC(sysexceptgenerateexception, LcGenerate) \
    LC(sysexceptenableseh, LcSehNone)          \
    LC(sysexceptenableseh2, LcSehNone2)        \
    LC(sysexceptdisableseh, LcSehNone)         \
    LC(sysexceptdisableseh2, LcSehNone2)       \
    C(SysExceptGenerateException)              \
    C(SysExceptGenerateException2)             \
    C(SysExceptRegisterInterface)              \
    C(SysExceptUnregisterInterface)            \
    C(SysExceptTry)                            \
    C(SysExceptCatch)                          \
    C(SysExceptCatchException)                 \
    C(SysExceptMapException)                   \
    C(SysExceptConvertToString)
// The LC rows pair a lower-case name with one of the wrappers above, so sysexceptgenerateexception
// runs LcGenerate, which takes a bare kit code and always asks for the suspend.
CMP_EXPORT_TABLES(SysExcept, SYSEXCEPT_EXPORTS)

CMP_ENTRY(SysExcept, {.pfHook = HookFunction})
