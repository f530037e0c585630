// Task priorities (the kit's priority bands mapped to OS priorities, from
// the settings or a fixed table), task intervals and the interval wait.
#include <algorithm>
#include <cstdio>

#include "os/SysTask/SysTaskInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

using namespace systask;

namespace {

constexpr const char* kSection = "SysTask";
constexpr RTS_UI32 kBandSize = 32;
constexpr RTS_UI32 kMaxKitPriority = 255;
// Indexed by kit priority / 32, so eight names cover 0 to 255 and their order matters: moving one
// would make a band read another band's settings.
const char* const kBandNames[] = {"System", "Realtime", "High", "AboveNormal",
                                  "Normal", "BelowNormal", "Low", "Lowest"};

// Kit priority to OS priority when nothing is configured.
RTS_I32 FixedOsPriority(RTS_UI32 kit)
{
    // Low kit numbers are the urgent ones and get the high OS values, which SysTaskOsApplyPriority
    // negates into nice values: kit 10 gives 15 and so nice -15, kit 100 gives -2 and so nice 2.
    if (kit <= 31)
        return 15;
    if (kit <= 42)
        return 1;
    if (kit <= 52)
        return 0;
    if (kit <= 63)
        return -1;
    if (kit <= 223)
        return -2;
    return -15; // above 255 counts as the lowest band
}

} // namespace

// ---- priorities and intervals ----------------------------------------------------

RTS_I32 SysTaskGetConfiguredPriority2(RTS_HANDLE hTask, RTS_UI32 ulPriority, RTS_I32* pbNotConfigured)
{
    RTS_I32 notConfigured = 1;
    RTS_I32 os = FixedOsPriority(ulPriority);
    // Listeners are asked before the settings. The result starts as ERR_NOT_SUPPORTED, so an event
    // nobody answers changes nothing.
    EVTPARAM_SysTaskPriority p{hTask, ulPriority, ulPriority, ERR_NOT_SUPPORTED};
    Post(kEvPriority, 2, &p);
    // ERR_OK alone is not enough: an answer that leaves the priority as it was falls through to
    // the settings.
    if (p.result == ERR_OK && p.ulPriority != ulPriority) {
        notConfigured = 0;
        os = (RTS_I32)p.ulPriority;
    } else if (ulPriority <= kMaxKitPriority) {
        // Kit 70 lies in band 2, "High", at offset 6. With a Base of 10 it becomes 16; with an End
        // of 12 as well, the offset passes the span of 2 and the result stays at 12.
        RTS_UI32 band = ulPriority / kBandSize;
        RTS_UI32 offset = ulPriority - band * kBandSize;
        char key[48];
        RTS_I32 base = 0;
        std::snprintf(key, sizeof(key), "OSPriority.%s.Base", kBandNames[band]);
        // The Base decides whether a band is configured. Without it the End is not read and the
        // fixed value stands.
        if (SettgGetIntValue(kSection, key, &base, (RTS_I32)(band * kBandSize), 0) == ERR_OK) {
            RTS_I32 end = 0;
            std::snprintf(key, sizeof(key), "OSPriority.%s.End", kBandNames[band]);
            bool hasEnd = SettgGetIntValue(kSection, key, &end, (RTS_I32)(band * kBandSize + kBandSize - 1), 0) ==
                          ERR_OK;
            if (hasEnd && offset > (RTS_UI32)(end - base))
                os = end;
            else
                os = base + (RTS_I32)offset;
            notConfigured = 0;
        }
    }
    if (pbNotConfigured != nullptr)
        *pbNotConfigured = notConfigured;
    return os;
}

RTS_I32 SysTaskGetConfiguredPriority(RTS_UI32 ulPriority, RTS_I32* pbNotConfigured)
{
    return SysTaskGetConfiguredPriority2(RTS_INVALID_HANDLE, ulPriority, pbNotConfigured);
}

RTS_RESULT SysTaskSetPriority(RTS_HANDLE hTask, RTS_UI32 ulPriority)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr)
        return ERR_PARAMETER;
    r->info.ulKitPriority.store(ulPriority);
    // Not configured: the fixed table's value, which the call answers then.
    RTS_I32 os = SysTaskGetConfiguredPriority2(hTask, ulPriority, nullptr);
    // Stored before it is applied, and SysTaskOsApplyPriority also answers ERR_OK when the system
    // denies the nice value, so this is the priority asked for, not proof of the one in force.
    r->info.iOSPriority.store(os);
    return SysTaskOsApplyPriority(r->info.pOSPart, os);
}

RTS_RESULT SysTaskGetPriority(RTS_HANDLE hTask, RTS_UI32* pulPriority)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr || pulPriority == nullptr)
        return ERR_PARAMETER;
    *pulPriority = r->info.ulKitPriority.load();
    return ERR_OK;
}

RTS_RESULT SysTaskGetOSPriority(RTS_HANDLE hTask, RTS_I32* piPriority)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr || piPriority == nullptr)
        return ERR_PARAMETER;
    *piPriority = r->info.iOSPriority.load();
    return ERR_OK;
}

RTS_RESULT SysTaskSetInterval(RTS_HANDLE hTask, RTS_UI32 ulInterval)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 current = r->info.ulInterval.load();
    if (current == 0 || current % 1000 != 0)
        return ERR_FAILED;
    r->info.ulInterval.store(ulInterval);
    // RunInfo holds a second copy of the interval; both must change together.
    r->info.RunInfo.ulInterval.store(ulInterval);
    return ERR_OK;
}

RTS_RESULT SysTaskGetInterval(RTS_HANDLE hTask, RTS_UI32* pulInterval)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr || pulInterval == nullptr)
        return ERR_PARAMETER;
    *pulInterval = r->info.ulInterval.load();
    // A task without an interval still gets its 0 written out, along with ERR_FAILED.
    return *pulInterval == 0 ? ERR_FAILED : ERR_OK;
}

// ---- waiting -------------------------------------------------------------------------

RTS_RESULT SysTaskWaitInterval(RTS_HANDLE hTask)
{
    TaskRef r = Checked(hTask);
    if (r == nullptr)
        return ERR_PARAMETER;
    SysTaskInfo& t = r->info;
    // The exit flag is looked at only before the sleep; an exit requested during it is reported by
    // the next call.
    if (t.RunInfo.bExit.load() != 0)
        return ERR_FAILED;
    // The interval is in microseconds and the sleep in milliseconds: 2500 becomes 2, and anything
    // below 1000 is raised to 1 so that the period is never 0.
    RTS_UI32 period = std::max<RTS_UI32>(t.ulInterval.load() / 1000, 1);
    RTS_UI32 now = SysTimeGetMs();
    RTS_UI32 last = t.ulLastWake.load();
    // The first wait has no earlier wake to measure from and leaves ulElapsed alone. Later the
    // unsigned difference stays right across the tick's wrap.
    if (last != 0)
        t.ulElapsed.store(now - last);
    SysTaskOsSleepMs(SysTaskIntervalSleepMs(period, last, now));
    now = SysTimeGetMs();
    t.ulLastWake.store(now != 0 ? now : 1); // 0 stands for "not yet"
    return ERR_OK;
}

RTS_RESULT SysTaskWaitSleep(RTS_HANDLE hTask, RTS_UI32 ulMs)
{
    // It is the calling thread that sleeps, whichever handle is passed.
    SysTaskOsSleepMs(ulMs);
    return ERR_OK;
}

RTS_RESULT SysTaskWaitSleepUs(RTS_HANDLE hTask, RTS_UI64* pulUs)
{
    if (pulUs == nullptr || *pulUs == 0)
        return ERR_PARAMETER;
    // Whole milliseconds are slept and the rest is spent yielding until the microsecond clock gets
    // there: 2500 sleeps 2 ms, then yields for what is left.
    SysTaskOsSleepUs(*pulUs);
    return ERR_OK;
}
