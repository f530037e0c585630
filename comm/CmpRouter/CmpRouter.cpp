// The router's component frame: module state, the router lock, handle checks,
// hooks and export tables.
#include "comm/CmpRouter/CmpRouterInternal.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace rts::router {

// Holds the router's single ModuleState, guards it with a scoped lock and drives its life through
// RouterHook. CH_INIT builds the instances with Setup, CH_INIT2 stamps their times, CH_INIT_TASKS
// logs what was found, and CH_COMM_CYCLE then runs an address round and walks the queues. Handles
// carry a router index above bit 15 and a network in the low 16 bits; they are decoded against the
// current array, so the pointers they yield belong under the lock. CH_EXIT frees the instances
// through Release.
ModuleState& RouterState()
{
    static ModuleState s;
    return s;
}

namespace {
// How often this thread holds the router lock.
thread_local int t_depth = 0;
} // namespace

Lock::Lock()
{
    RouterState().lock.Enter();
    ++t_depth;
}

// After End() the lock is already given back; without the m_held test a second Leave would also
// push t_depth out of step.
Lock::~Lock()
{
    if (!m_held)
        return;
    --t_depth;
    RouterState().lock.Leave();
}

void Lock::End()
{
    if (!m_held)
        return;
    m_held = false;
    --t_depth;
    RouterState().lock.Leave();
}

// Opens the lock only when this is the thread's single hold. At depth 0 there is nothing to give
// up, and at depth 2 an outer Lock still counts on the state staying put.
LockRelease::LockRelease() : m_released(t_depth == 1)
{
    if (m_released) {
        --t_depth;
        RouterState().lock.Leave();
    }
}

LockRelease::~LockRelease()
{
    // Other threads may have changed the state meanwhile, so pointers and checks from before the
    // release must be renewed.
    if (m_released) {
        RouterState().lock.Enter();
        ++t_depth;
    }
}

Router* RouterFromHandle(RTS_HANDLE hRouter, bool bNullIsRouter0)
{
    ModuleState& s = RouterState();
    if (s.pRouters == nullptr)
        return nullptr;
    if (hRouter == nullptr || hRouter == RTS_INVALID_HANDLE)
        return bNullIsRouter0 ? &s.pRouters[0] : nullptr;
    RTS_UINTPTR v = (RTS_UINTPTR)hRouter;
    // Router 2 has the handle (2 << 16) | MAIN_NET. A subnet's handle fails the first test, an
    // index past the array the second.
    if ((v & 0xFFFF) != MAIN_NET || (v >> 16) >= s.nRouters)
        return nullptr;
    return &s.pRouters[v >> 16];
}

// Returns the slot whether or not a driver is registered on it, so callers test bInUse themselves.
// ppRouter is written only on success.
Interface* InterfaceFromHandle(RTS_HANDLE hInterface, Router** ppRouter)
{
    ModuleState& s = RouterState();
    RTS_UINTPTR v = (RTS_UINTPTR)hInterface;
    if (s.pRouters == nullptr || hInterface == RTS_INVALID_HANDLE || (v >> 16) >= s.nRouters)
        return nullptr;
    Router& r = s.pRouters[v >> 16];
    RTS_UINTPTR m = v & 0xFFFF;
    Interface* itf = m == MAIN_NET ? &r.main : (m < r.nSubnets ? &r.subnets[m] : nullptr);
    if (itf != nullptr && ppRouter != nullptr)
        *ppRouter = &r;
    return itf;
}

} // namespace rts::router

using namespace rts::router;

void RouterTestSetServices(PFROUTERHANDLEDATA pfChannelMgr, PFROUTERHANDLEDATA pfNameService)
{
    RouterState().pfChannelMgr = pfChannelMgr;
    RouterState().pfNameService = pfNameService;
}

void RouterCommCycleStep(RTS_UI32 ulNow)
{
    if (!RouterState().bInitialized)
        return;
    // Called before the lock is taken, because the round locks and unlocks for each send.
    AddressRound(ulNow);
    Lock lock;
    WalkQueues(ulNow);
}

namespace {

void Release()
{
    ModuleState& s = RouterState();
    // Cleared first, so that calls testing the flag are turned away before the router array goes.
    s.bInitialized = false;
    Teardown();
    s.pfChannelMgr = nullptr;
    s.pfNameService = nullptr;
}

RTS_RESULT RouterHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    ModuleState& s = RouterState();
    switch (ulHook) {
    case CH_INIT: {
        if (s.bInitialized)
            return ERR_OK;
        RTS_RESULT res = ERR_OK;
        if (s.lock.Handle() == RTS_INVALID_HANDLE || s.lock.Handle() == nullptr) {
            res = ERR_FAILED;
        } else {
            res = Setup();
        }
        if (res != ERR_OK) {
            LogAdd(nullptr, CMPID_CmpRouter, LOG_ERROR, res, 0, "Router initialization failed");
            // Setup can fail with the router array already allocated; this frees it.
            Release();
            return res;
        }
        s.bInitialized = true;
        return ERR_OK;
    }
    case CH_INIT2:
        if (s.bInitialized) {
            Lock lock;
            InitTimes(SysTimeGetMs());
        }
        return ERR_OK;
    case CH_INIT_TASKS:
        if (s.bInitialized) {
            Lock lock;
            StartTasks();
        }
        return ERR_OK;
    case CH_COMM_CYCLE:
        RouterCommCycleStep(SysTimeGetMs());
        return ERR_OK;
    case CH_EXIT:
        if (s.bInitialized || s.pRouters != nullptr)
            Release();
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

// Every exported function of the component, once.
#define CMPROUTER_EXPORTS(BOTH, LC, OWN, C)                    \
    BOTH(routergetinstancebyname, RouterGetInstanceByName)     \
    BOTH(routergetname, RouterGetName)                         \
    BOTH(routergethostaddress, RouterGetHostAddress)           \
    BOTH(routergetparentaddress, RouterGetParentAddress)       \
    C(RouterRegisterNetworkInterface2)                         \
    C(RouterRegisterNetworkInterface)                          \
    C(RouterRegisterOnDemandNWInterface)                       \
    C(RouterUnregisterNetworkInterface)                        \
    C(RouterHandleData)                                        \
    C(RouterGetBlkAddresses)                                   \
    C(RouterCompareAddresses)                                  \
    C(RouterCalculateNodeAddr)                                 \
    C(RouterGetMaxMessageSize)                                 \
    C(RouterGetMaxMessageSizeByAddressLength)                  \
    C(RouterGetMaxAddressSize)                                 \
    C(RouterSend2)                                             \
    C(RouterSend)                                              \
    C(RouterGetBlkDrvType)
CMP_EXPORT_TABLES(CmpRouter, CMPROUTER_EXPORTS)

CMP_ENTRY(CmpRouter, {.pfHook = RouterHook})
