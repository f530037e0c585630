// The real-time clock and the C library's time-zone rules.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "os/SysTimeRtc/SysTimeRtcCache.h"
#include "os/SysTimeRtc/SysTimeRtcItf.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Splits the milliseconds for clock_settime: 1500 becomes 1 second and 500000000 nanoseconds. The
// result has the same form as a hook's, 0 or an errno value, so SysTimeRtcHighResSet judges both
// alike.
int SetOsClock(RTS_UI64 ullUtcMs)
{
    timespec ts{};
    ts.tv_sec = (time_t)(ullUtcMs / 1000);
    ts.tv_nsec = (long)(ullUtcMs % 1000) * 1000000L;
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : errno;
}

// One slot for the whole process, handed out by reference so that the setter and the reader can
// use atomic operations on it. Null means the real clock.
PF_SysTimeRtcSetOsClock& SetHook()
{
    static PF_SysTimeRtcSetOsClock s_pf = nullptr;
    return s_pf;
}

// UTC offset in seconds at an instant, and whether daylight time is in force.
bool OffsetAt(RTS_I64 t, long* pOffset, int* pIsDst = nullptr, char* pszZone = nullptr, RTS_SIZE zoneSize = 0)
{
    time_t tt = (time_t)t;
    tm local{};
    if (localtime_r(&tt, &local) == nullptr)
        return false;
    *pOffset = local.tm_gmtoff;
    if (pIsDst != nullptr)
        *pIsDst = local.tm_isdst > 0 ? 1 : 0;
    if (pszZone != nullptr && zoneSize > 0) {
        const char* z = local.tm_zone != nullptr ? local.tm_zone : "";
        // strncpy leaves a cut name unterminated, hence the explicit zero below. It also pads a
        // short name with zeros, so the whole array may be copied afterwards.
        std::strncpy(pszZone, z, zoneSize - 1);
        pszZone[zoneSize - 1] = '\0';
    }
    return true;
}

// The first second in (lo, hi] whose daylight flag differs from lo's.
RTS_I64 FindChange(RTS_I64 lo, RTS_I64 hi, int dstAtLo)
{
    // Bisection: the flag at lo equals dstAtLo and the flag at hi differs, so a change stays
    // between them. An interval of 3600 seconds takes at most 12 rounds.
    while (hi - lo > 1) {
        RTS_I64 mid = lo + (hi - lo) / 2;
        long off;
        // Preset so that a failed lookup counts as unchanged and moves lo up.
        int dst = dstAtLo;
        OffsetAt(mid, &off, &dst);
        if (dst == dstAtLo)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

} // namespace

void SysTimeRtcSetOsClockHook(PF_SysTimeRtcSetOsClock pfSet)
{
    __atomic_store_n(&SetHook(), pfSet, __ATOMIC_RELEASE);
}

RTS_RESULT SysTimeRtcHighResGet(RTS_UI64* pullUtcMs)
{
    if (pullUtcMs == nullptr)
        return ERR_PARAMETER;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *pullUtcMs = (RTS_UI64)ts.tv_sec * 1000u + (RTS_UI64)(ts.tv_nsec / 1000000L);
    return ERR_OK;
}

RTS_UI32 SysTimeRtcGet(RTS_RESULT* pResult)
{
    timespec ts{};
    // The return value is 0 on failure, so only pResult tells a failure from a real time.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0 || (RTS_UI64)ts.tv_sec > 0xFFFFFFFFull) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return 0;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return (RTS_UI32)ts.tv_sec;
}

RTS_RESULT SysTimeRtcHighResSet(RTS_UI64* pullUtcMs)
{
    if (pullUtcMs == nullptr)
        return ERR_PARAMETER;
    if (*pullUtcMs / 1000 > (RTS_UI64)0x7FFFFFFFFFFFull)
        return ERR_FAILED;
    // Loaded once, so the test and the call use the same function even if another thread replaces
    // the hook in between.
    PF_SysTimeRtcSetOsClock pf = __atomic_load_n(&SetHook(), __ATOMIC_ACQUIRE);
    int err = pf != nullptr ? pf(*pullUtcMs) : SetOsClock(*pullUtcMs);
    if (err == 0) {
        // Reached only after a successful set, through the hook as well as through the real clock.
        rts::rtc::ClockWasSet();
        return ERR_OK;
    }
    return err == EPERM ? ERR_NOT_PERMITTED : ERR_FAILED;
}

RTS_RESULT SysTimeRtcSet(RTS_UI32 ulDateUtc)
{
    // Widened before multiplying, since the product exceeds 32 bits for any date after the first
    // weeks of 1970.
    RTS_UI64 ms = (RTS_UI64)ulDateUtc * 1000u;
    return SysTimeRtcHighResSet(&ms);
}

RTS_RESULT SysTimeRtcConvertUtcToLocal(RTS_UI32 ulUtc, RTS_UI32* pulLocal)
{
    if (pulLocal == nullptr)
        return ERR_PARAMETER;
    if (ulUtc == 0) {
        *pulLocal = 0;
        return ERR_OK;
    }
    long off = 0;
    if (!OffsetAt(ulUtc, &off))
        return ERR_FAILED;
    // Signed 64-bit sum: 3600 with an offset of -18000 gives -14400, which is refused below
    // instead of wrapping round.
    RTS_I64 local = (RTS_I64)ulUtc + off;
    if (local < 0 || local > 0xFFFFFFFFll)
        return ERR_FAILED;
    *pulLocal = (RTS_UI32)local;
    return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertLocalToUtc(RTS_UI32 ulLocal, RTS_UI32* pulUtc)
{
    if (pulUtc == nullptr)
        return ERR_PARAMETER;
    if (ulLocal == 0) {
        *pulUtc = 0;
        return ERR_OK;
    }
    // The offsets a day before and after bracket any one change of the rules;
    // a candidate is right when the offset in force there maps it back to ulLocal.
    const RTS_I64 local = ulLocal;
    long offBefore = 0, offAfter = 0;
    if (!OffsetAt(local - 86400, &offBefore) || !OffsetAt(local + 86400, &offAfter))
        return ERR_FAILED;
    // With clocks set back from offset 7200 to 3600, a repeated local time L gives L - 7200 and L
    // - 3600. Both map back to L, and the smaller one wins in the loop.
    RTS_I64 cand[2] = {local - offBefore, local - offAfter};
    RTS_I64 best = 0;
    bool found = false;
    for (RTS_I64 c : cand) {
        long off = 0;
        if (OffsetAt(c, &off) && c + off == local && (!found || c < best)) {
            best = c;
            found = true;
        }
    }
    // With clocks set forward from 3600 to 7200, a skipped 02:30 maps back from neither candidate.
    // Using the earlier offset gives the instant whose local time reads 03:30.
    if (!found)
        best = cand[0]; // skipped wall-clock time: read with the offset before the change
    if (best < 0 || best > 0xFFFFFFFFll)
        return ERR_FAILED;
    *pulUtc = (RTS_UI32)best;
    return ERR_OK;
}

RTS_RESULT SysTimeRtcGetTimezone(SysTimeRtcTimezone* pTimezone)
{
    if (pTimezone == nullptr)
        return ERR_PARAMETER;
    std::memset(pTimezone, 0, sizeof(*pTimezone));
    // localtime_r need not load the zone rules itself, so they are loaded first.
    tzset();
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        // Saved before LogAdd can overwrite it.
        int err = errno;
        LogAdd(nullptr, CMPID_SysTimeRtc, LOG_ERROR, ERR_FAILED, 0, "Windows cannot determine DST. GTZI failed (%d).",
               err);
        return ERR_FAILED;
    }
    // The current year's changes of the daylight flag: hourly samples, each
    // change then narrowed to the second.
    tm jan1{};
    jan1.tm_year = local.tm_year;
    jan1.tm_mday = 1;
    const RTS_I64 yearStart = (RTS_I64)timegm(&jan1);
    jan1.tm_year += 1;
    const RTS_I64 yearEnd = (RTS_I64)timegm(&jan1);
    long stdOff = local.tm_gmtoff, dstOff = local.tm_gmtoff;
    bool haveStd = false, haveDst = false;
    long off;
    int dst;
    OffsetAt(yearStart - 86400, &off, &dst);
    RTS_I64 prev = yearStart - 86400;
    int prevDst = dst;
    for (RTS_I64 t = yearStart - 86400; t <= yearEnd + 86400; t += 3600) {
        char zone[33];
        // A failed sample leaves prev alone, so the next comparison simply spans a longer
        // interval.
        if (!OffsetAt(t, &off, &dst, zone, sizeof(zone)))
            continue;
        if (dst && !haveDst) {
            dstOff = off;
            haveDst = true;
            std::memcpy(pTimezone->szDaylightName, zone, sizeof(zone));
        } else if (!dst && !haveStd) {
            stdOff = off;
            haveStd = true;
            std::memcpy(pTimezone->szStandardName, zone, sizeof(zone));
        }
        if (dst != prevDst) {
            RTS_I64 change = FindChange(prev, t, prevDst);
            // The scan runs a day past both ends of the year, so changes outside it are dropped
            // here. Zero is excluded because it means no change.
            if (change >= yearStart && change < yearEnd && change > 0 && change <= 0xFFFFFFFFll) {
                // The flag after the change names the season that begins; only the first start of
                // each season is kept.
                RTS_UI32* slot = dst ? &pTimezone->ulDaylightDate : &pTimezone->ulStandardDate;
                if (*slot == 0)
                    *slot = (RTS_UI32)change;
            }
        }
        prev = t;
        prevDst = dst;
    }
    // The sign turns round because tm_gmtoff is positive east of Greenwich: offset 3600 gives a
    // bias of -60. A daylight offset of 7200 then adds a daylight bias of -60.
    pTimezone->iBias = (RTS_I16)(-stdOff / 60);
    pTimezone->iStandardBias = 0;
    pTimezone->iDaylightBias = haveDst && haveStd ? (RTS_I16)(-(dstOff - stdOff) / 60) : 0;
    return ERR_OK;
}

RTS_RESULT SysTimeRtcSetTimezone(const SysTimeRtcTimezone* pTimezone)
{
    return pTimezone == nullptr ? ERR_PARAMETER : ERR_FAILED;
}
