#include <ctime>

#include "os/SysTime/SysTime.h"

namespace {
RTS_UI64 MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (RTS_UI64)ts.tv_sec * 1000000000ull + (RTS_UI64)ts.tv_nsec;
}
} // namespace

RTS_UI32 SysTimeGetMs(void) { return (RTS_UI32)(MonotonicNs() / 1000000ull); }

RTS_RESULT SysTimeGetUs(RTS_UI64* pUs)
{
    if (pUs == nullptr)
        return ERR_PARAMETER;
    *pUs = MonotonicNs() / 1000ull;
    return ERR_OK;
}

RTS_RESULT SysTimeGetNs(RTS_UI64* pNs)
{
    if (pNs == nullptr)
        return ERR_PARAMETER;
    *pNs = MonotonicNs();
    return ERR_OK;
}
