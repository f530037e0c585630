// The gateway client's comm driver over TCP: registration, connects with their
// resolution tasks, the five operations and the readiness task.
#include "comm/CmpGwClientCommDrvTcp/CmpGwClientCommDrvTcpItf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "comm/CmpGwClientCommDrvTcp/CmpGwClientCommDrvTcpInternal.h"
#include "os/SysEvent/SysEventItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpNoCase.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace rts::gwtcp {
namespace {

constexpr const char* kSection = "CmpGwClientCommDrvTcp";
constexpr const char* kGuid = "1a8061b1-cbef-4374-910e-34758a8b914c";
constexpr RTS_UI32 kResolving = 0, kResolved = 1, kConnecting = 2, kFinished = 3;
constexpr SysSockInAddr kLoopbackNet = 0x0100007F; // 127.0.0.1 in network order
// The task's wait is bounded so that it sees its exit request even without a wake-up.
constexpr RTS_UI32 kTaskWaitMs = 500;

// What a resolution task works on. The task holds a reference of its own, so the
// record outlives a module exit that could not wait for a lookup to return.
struct ResolveJob {
    std::string host;
    RTS_UI16 port = 0; // host order
    RTS_UI32 connectId = 0;
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    std::atomic<bool> ended{false};
    bool cancelled = false; // under the lock: the entry no longer waits for it
};

struct ConnectEntry {
    RTS_SOCKET_HANDLE hSocket = RTS_INVALID_HANDLE;
    SysSockInAddr addr = 0; // network order
    RTS_UI16 port = 0;      // network order
    RTS_UI32 state = kResolving;
    RTS_RESULT result = ERR_FAILED;
    RTS_UI32 started = 0;
    GwAsyncResult rec{};
    std::shared_ptr<ResolveJob> job;
};

using SocketSet = std::vector<RTS_SOCKET_HANDLE>;

struct ModuleState {
    // Guards everything below; taken after the gateway client's lock, never before.
    std::mutex lock;
    bool started = false;
    RTS_HANDLE hDriver = RTS_INVALID_HANDLE;
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    RTS_UI32 nextConnectId = 0;
    std::vector<ConnectEntry> table; // unordered: a removed entry is replaced by the last
    std::vector<std::shared_ptr<ResolveJob>> jobs;
    SocketSet all, readWait, writeWait, readPending, writePending, toClose;
    bool processing = false;
    // The task is there to execute interest and closes; without it both happen at once.
    bool wake = false;
    RTS_UI16 defaultPort = GWTCP_DEFAULT_PORT;
    std::atomic<ReadyFn> ready{nullptr};
    std::atomic<ResolveFn> resolver{nullptr};
    std::atomic<RTS_UI32> connectTimeout{0};
    bool startTask = true;
};

ModuleState& S()
{
    static ModuleState s;
    return s;
}

const char16_t kName[] = u"TCP/IP";
char g_defaultHost[] = "localhost";
GwCommDrvParam g_params[2] = {
    {u"IP-Address", 0, GW_PARAM_TYPE_STRING, g_defaultHost},
    {u"Port", 1, GW_PARAM_TYPE_UINT16, nullptr},
};

void Log(RTS_UI32 cls, RTS_RESULT err, const char* text)
{
    LogAdd(nullptr, CMPID_CmpGwClientCommDrvTcp, cls, err, 0, "%s", text);
}

bool In(const SocketSet& set, RTS_SOCKET_HANDLE h) { return std::find(set.begin(), set.end(), h) != set.end(); }
void Add(SocketSet& set, RTS_SOCKET_HANDLE h)
{
    if (!In(set, h))
        set.push_back(h);
}
void Remove(SocketSet& set, RTS_SOCKET_HANDLE h)
{
    auto it = std::find(set.begin(), set.end(), h);
    if (it != set.end()) {
        *it = set.back();
        set.pop_back();
    }
}

ConnectEntry* Find(RTS_UI32 connectId)
{
    for (ConnectEntry& e : S().table)
        if (e.rec.ulRequestId == connectId)
            return &e;
    return nullptr;
}

void EraseEntry(ConnectEntry* e)
{
    auto& t = S().table;
    const size_t i = (size_t)(e - t.data());
    if (i + 1 != t.size())
        t[i] = std::move(t.back());
    t.pop_back();
}

// Under the lock.
void CloseNow(RTS_SOCKET_HANDLE h)
{
    ModuleState& s = S();
    for (SocketSet* set : {&s.readWait, &s.writeWait, &s.readPending, &s.writePending, &s.toClose, &s.all})
        Remove(*set, h);
    SysSockClose(h);
}

// Interest and closing, under the lock.
void Interest(SocketSet& wait, SocketSet& pending, RTS_SOCKET_HANDLE h)
{
    ModuleState& s = S();
    if (!s.wake)
        return; // the gateway client's cycle polls every connection
    try {
        if (s.processing) {
            Add(pending, h);
        } else if (!In(wait, h) && !In(pending, h)) {
            pending.push_back(h);
            WakeSignal();
        }
    } catch (const std::bad_alloc&) {
        // not watched: the cycle's polling still moves the connection
    }
}

void ScheduleClose(RTS_SOCKET_HANDLE h)
{
    ModuleState& s = S();
    if (!s.wake) {
        // Nobody would execute a scheduled close before the exit: close now.
        CloseNow(h);
        return;
    }
    try {
        Add(s.toClose, h);
        WakeSignal();
    } catch (const std::bad_alloc&) {
        CloseNow(h);
    }
}

void Notify(GwAsyncResult rec)
{
    SysEventSet(rec.hEvent);
    if (rec.pfCallback != nullptr) {
        GwAsyncResult copy = rec;
        rec.pfCallback(&copy);
    }
}

RTS_RESULT Resolve(const std::string& host, SysSockInAddr* pAddr)
{
    if (SysSockInetAddr(host.c_str(), pAddr) == ERR_OK)
        return ERR_OK;
    if (rts::EqualNoCase(host, "localhost")) {
        *pAddr = kLoopbackNet;
        return ERR_OK;
    }
    if (ResolveFn fn = S().resolver.load())
        return fn(host, pAddr);
    SysSockHostent he{};
    RTS_RESULT r = SysSockGetHostByName(host.c_str(), &he);
    if (r != ERR_OK || he.h_addr_list == nullptr || he.h_addr_list[0] == nullptr)
        return r != ERR_OK ? r : ERR_SOCK_HOST_NOT_FOUND;
    std::memcpy(pAddr, he.h_addr_list[0], 4);
    return ERR_OK;
}

RTS_RESULT ResolveTask(SysTaskRunInfo* p)
{
    SysTaskEnter(p->hTask);
    auto* holder = static_cast<std::shared_ptr<ResolveJob>*>(p->pParameter);
    ResolveJob& job = **holder;
    SysSockInAddr addr = 0;
    RTS_RESULT r = Resolve(job.host, &addr);
    GwAsyncResult notify{};
    bool failed = false;
    {
        std::lock_guard<std::mutex> g(S().lock);
        ConnectEntry* e = job.cancelled ? nullptr : Find(job.connectId);
        if (e == nullptr && !job.cancelled) {
            Log(LOG_ERROR, ERR_FAILED, "GWClientCommDrv (ASSERTION): Request not found in BeginConnect");
        } else if (e != nullptr && e->state == kResolving) {
            if (r != ERR_OK) {
                e->state = kFinished;
                e->result = r;
                notify = e->rec;
                failed = true;
            } else {
                e->addr = addr;
                e->port = SysSockHtons(job.port);
                e->state = kResolved;
            }
        }
    }
    if (failed)
        Notify(notify);
    job.ended = true;
    delete holder;
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, 0);
}

RTS_RESULT TaskException(RTS_HANDLE, RTS_UI32 ulException, SysCpuContext*)
{
    LogAdd(nullptr, CMPID_CmpGwClientCommDrvTcp, LOG_EXCEPTION, (RTS_RESULT)ulException, 0,
           "*EXCEPTION* <task>%s</task> <IP>0x%x</IP> <BP>0x%x</BP> <SP>0x%x</SP>", "GwClientCommDrvTcp", 0u, 0u, 0u);
    return ERR_OK;
}

// Opens the entry's connect: 0 connected, ERR_REQUEST_PENDING under way, else the failure.
RTS_RESULT OpenConnect(ConnectEntry& e)
{
    RTS_RESULT r = ERR_OK;
    RTS_SOCKET_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    if (h == RTS_INVALID_HANDLE)
        return r != ERR_OK ? r : ERR_FAILED;
    RTS_I32 one = 1;
    if ((r = SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, &one, sizeof(one))) != ERR_OK)
        Log(LOG_ERROR, r, "CommDrvTcp: Could not set socket option REUSEADDR");
    SysSockAddress local{};
    local.sin_family = SOCKET_AF_INET;
    RTS_UI32 nonBlocking = 1;
    if ((r = SysSockBind(h, &local, sizeof(local))) != ERR_OK ||
        (r = SysSockIoctl(h, SOCKET_FIONBIO, &nonBlocking)) != ERR_OK) {
        SysSockClose(h);
        return r;
    }
    if ((r = SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, &one, sizeof(one))) != ERR_OK)
        Log(LOG_ERROR, r, "CommDrvTcp: Could not set socket option KEEPALIVE");
    if ((r = SysSockSetOption(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, &one, sizeof(one))) != ERR_OK)
        Log(LOG_ERROR, r, "CommDrvTcp: Could not disable the nagle algorithm");
    SysSockAddress to{};
    to.sin_family = SOCKET_AF_INET;
    to.sin_port = e.port;
    to.sin_addr = e.addr;
    r = SysSockConnect(h, &to, sizeof(to));
    if (r != ERR_OK && r != ERR_SOCK_WOULD_BLOCK) {
        SysSockClose(h);
        // A refusal this system reports at once is the same failed connect that
        // others report later through the connect test.
        return r == ERR_SOCK_CONNECTION_REFUSED ? ERR_COMMDRV_CONNECT_FAILED : r;
    }
    try {
        S().all.push_back(h);
    } catch (const std::bad_alloc&) {
        SysSockClose(h);
        return ERR_OVERFLOW;
    }
    e.hSocket = h;
    return r == ERR_OK ? ERR_OK : ERR_REQUEST_PENDING;
}

// Tests a connect under way: 0 connected, ERR_REQUEST_PENDING still under way,
// ERR_COMMDRV_CONNECT_FAILED (the socket is closed).
RTS_RESULT TestConnect(ConnectEntry& e)
{
    SysSockTimeout zero{0, 0};
    RTS_I32 n = 0;
    SysSockFdSet ex{};
    SysSockFdZero(&ex);
    SysSockFdInit(e.hSocket, &ex);
    RTS_RESULT r = SysSockSelect(SOCKET_FD_SETSIZE, nullptr, nullptr, &ex, &zero, &n);
    if (r == ERR_OK && SysSockFdIsset(e.hSocket, &ex)) {
        CloseNow(e.hSocket);
        e.hSocket = RTS_INVALID_HANDLE;
        return ERR_COMMDRV_CONNECT_FAILED;
    }
    SysSockFdSet wr{};
    SysSockFdZero(&wr);
    SysSockFdInit(e.hSocket, &wr);
    r = SysSockSelect(SOCKET_FD_SETSIZE, nullptr, &wr, nullptr, &zero, &n);
    return r == ERR_OK && SysSockFdIsset(e.hSocket, &wr) ? ERR_OK : ERR_REQUEST_PENDING;
}

RTS_UI32 ConnectTimeout()
{
    RTS_UI32 t = S().connectTimeout.load();
    return t != 0 ? t : GWTCP_CONNECT_TIMEOUT_MS;
}

} // namespace

// ---- the operations ------------------------------------------------------------

RTS_RESULT CommDrvEndConnect(GwAsyncResult* pAsyncRes, RTS_HANDLE* phConn);

RTS_RESULT CommDrvBeginConnect(RTS_UI32 nParams, const GwCommDrvParamValue* pParams, RTS_HANDLE* phConn,
                               GwAsyncResult* pAsyncRes)
{
    if (pAsyncRes == nullptr) {
        GwAsyncResult own{};
        RTS_RESULT r = CommDrvBeginConnect(nParams, pParams, phConn, &own);
        if (r != ERR_REQUEST_PENDING)
            return r;
        return CommDrvEndConnect(&own, phConn);
    }
    if (nParams != 2 || pParams == nullptr || pParams[0].dwType == pParams[1].dwType)
        return ERR_PARAMETER;
    const char* host = nullptr;
    const RTS_UI16* port = nullptr;
    for (RTS_UI32 i = 0; i < 2; ++i) {
        const GwCommDrvParamValue& v = pParams[i];
        if (v.dwId == 0 && v.dwType == GW_PARAM_TYPE_STRING)
            host = static_cast<const char*>(v.pValue);
        else if (v.dwId == 1 && v.dwType == GW_PARAM_TYPE_UINT16)
            port = static_cast<const RTS_UI16*>(v.pValue);
        else
            return ERR_PARAMETER;
    }
    if (host == nullptr || port == nullptr)
        return ERR_PARAMETER;
    ModuleState& s = S();
    std::shared_ptr<ResolveJob> job;
    std::shared_ptr<ResolveJob>* holder = nullptr;
    try {
        job = std::make_shared<ResolveJob>();
        job->host = host;
        job->port = *port;
        holder = new std::shared_ptr<ResolveJob>(job);
    } catch (const std::bad_alloc&) {
        return ERR_OVERFLOW;
    }
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.started || s.table.size() >= GWTCP_MAX_CONNECTS) {
        delete holder;
        return s.started ? ERR_NO_FREE_ENTRY : ERR_NOT_INITIALIZED;
    }
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE ev = SysEventCreate(nullptr, &r);
    if (ev == RTS_INVALID_HANDLE || ev == nullptr) {
        delete holder;
        return ERR_NO_FREE_ENTRY;
    }
    try {
        s.table.emplace_back();
        s.jobs.push_back(job);
    } catch (const std::bad_alloc&) {
        if (s.table.size() > s.jobs.size())
            s.table.pop_back();
        SysEventDelete(ev);
        delete holder;
        return ERR_OVERFLOW;
    }
    pAsyncRes->hEvent = ev;
    pAsyncRes->ulRequestId = s.nextConnectId++;
    job->connectId = pAsyncRes->ulRequestId;
    ConnectEntry& e = s.table.back();
    e.rec = *pAsyncRes;
    e.started = SysTimeGetMs();
    e.job = job;
    RTS_HANDLE hTask = SysTaskCreate2("GwClientCommDrvTcp_BeginConnect", "Communication", &ResolveTask, holder, 128,
                                      0, 0, &TaskException, &r);
    if (hTask == RTS_INVALID_HANDLE) {
        delete holder;
        s.jobs.pop_back();
        EraseEntry(&e);
        SysEventDelete(ev);
        return ERR_NO_FREE_ENTRY;
    }
    job->hTask = hTask;
    SysTaskResume(hTask);
    return ERR_REQUEST_PENDING;
}

RTS_RESULT CommDrvEndConnect(GwAsyncResult* pAsyncRes, RTS_HANDLE* phConn)
{
    if (pAsyncRes == nullptr)
        return ERR_PARAMETER;
    ModuleState& s = S();
    RTS_HANDLE ev;
    {
        std::lock_guard<std::mutex> g(s.lock);
        ConnectEntry* e = Find(pAsyncRes->ulRequestId);
        if (e == nullptr)
            return ERR_PARAMETER;
        ev = e->rec.hEvent;
    }
    // Waited for even when finished: the finisher sets the event after leaving
    // the lock, so only then may it be deleted. The connect time-out bounds it.
    SysEventWait(ev, SYSEVENT_WAIT_INFINITE);
    SysEventDelete(ev);
    std::lock_guard<std::mutex> g(s.lock);
    ConnectEntry* e = Find(pAsyncRes->ulRequestId);
    if (e == nullptr)
        return ERR_PARAMETER;
    const RTS_RESULT r = e->result;
    if (r != ERR_OK) {
        if (e->hSocket != RTS_INVALID_HANDLE && In(s.all, e->hSocket))
            CloseNow(e->hSocket);
    } else if (phConn != nullptr) {
        *phConn = e->hSocket;
    }
    if (e->job)
        e->job->cancelled = true;
    EraseEntry(e);
    return r;
}

bool Lost(RTS_RESULT r)
{
    return r == ERR_SOCK_NOT_A_SOCKET || r == ERR_SOCK_NOT_CONNECTED || r == ERR_SOCK_SHUT_DOWN ||
           r == ERR_SOCK_CONNECTION_RESET;
}

RTS_RESULT CommDrvSend(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32* pdwSent)
{
    if (pData == nullptr || pdwSent == nullptr)
        return ERR_PARAMETER;
    *pdwSent = 0;
    ModuleState& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (hConn == RTS_INVALID_HANDLE || !In(s.all, hConn))
        return ERR_COMMDRV_CONNECTION_LOST;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE n = pData->ulCount == 0 ? 0 : SysSockSend(hConn, reinterpret_cast<const char*>(pData->pData),
                                                        pData->ulCount, 0, &r);
    if (r == ERR_OK) {
        *pdwSent = (RTS_UI32)n;
        if (n < pData->ulCount)
            Interest(s.writeWait, s.writePending, hConn);
        return ERR_OK;
    }
    if (Lost(r)) {
        ScheduleClose(hConn);
        return ERR_COMMDRV_CONNECTION_LOST;
    }
    if (r == ERR_SOCK_WOULD_BLOCK) {
        Interest(s.writeWait, s.writePending, hConn);
        return ERR_OK;
    }
    return ERR_FAILED;
}

RTS_RESULT CommDrvReceive(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32 dwWanted)
{
    if (pData == nullptr || (pData->pData == nullptr && dwWanted != 0))
        return ERR_PARAMETER;
    ModuleState& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (hConn == RTS_INVALID_HANDLE || !In(s.all, hConn))
        return ERR_COMMDRV_CONNECTION_LOST;
    RTS_RESULT r = ERR_OK;
    pData->ulCount = 0;
    RTS_SIZE n = dwWanted == 0 ? 0 : SysSockRecv(hConn, reinterpret_cast<char*>(pData->pData), dwWanted, 0, &r);
    if (r == ERR_OK) {
        pData->ulCount = (RTS_UI32)n;
        if (n < dwWanted)
            Interest(s.readWait, s.readPending, hConn);
        return ERR_OK;
    }
    if (r == ERR_SOCK_WOULD_BLOCK) {
        Interest(s.readWait, s.readPending, hConn);
        return ERR_REQUEST_PENDING;
    }
    if (Lost(r)) {
        ScheduleClose(hConn);
        return ERR_COMMDRV_CONNECTION_LOST;
    }
    return ERR_FAILED;
}

RTS_RESULT CommDrvClose(RTS_HANDLE hConn)
{
    ModuleState& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (hConn != RTS_INVALID_HANDLE && In(s.all, hConn))
        ScheduleClose(hConn);
    return ERR_OK;
}

namespace {

const GwCommDrvOps kOps = {RTS_NOTHROW_FN(CommDrvBeginConnect), RTS_NOTHROW_FN(CommDrvEndConnect),
                           RTS_NOTHROW_FN(CommDrvSend), RTS_NOTHROW_FN(CommDrvReceive),
                           RTS_NOTHROW_FN(CommDrvClose)};

// ---- start-up, task and exit ---------------------------------------------------

RTS_RESULT Startup()
{
    ModuleState& s = S();
    if (s.started)
        return ERR_OK;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.table.clear();
        s.nextConnectId = 0;
    }
    RTS_I32 v = GWTCP_DEFAULT_PORT;
    SettgGetIntValue(kSection, "DefaultPort", &v, GWTCP_DEFAULT_PORT, 0);
    s.defaultPort = GWTCP_DEFAULT_PORT;
    if ((RTS_UI32)v > 0xFFFF)
        LogAdd(nullptr, CMPID_CmpGwClientCommDrvTcp, LOG_ERROR, ERR_PARAMETER, 0,
               "Invalid port <port>%d</port> in config file. Using default port", (int)v);
    else
        s.defaultPort = (RTS_UI16)v;
    g_params[1].pDefault = &s.defaultPort;
    GwCommDrvDesc desc{};
    desc.hDriver = RTS_INVALID_HANDLE;
    CMUtlStringToGUID(kGuid, &desc.guid);
    desc.pwszName = kName;
    desc.nParams = 2;
    desc.pParams = g_params;
    desc.dwDriverValue = 5;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    GwCommDrvOps ops = kOps;
    RTS_RESULT r = GWClientRegisterCommDrv(&ops, &desc, &h);
    if (r != ERR_OK) {
        Log(LOG_ERROR, r, "GWClientCommDrvTCP: Failed to register with the gwclient");
        return r;
    }
    s.hDriver = h;
    s.started = true;
    return ERR_OK;
}

RTS_RESULT TaskMain(SysTaskRunInfo* p)
{
    SysTaskEnter(p->hTask);
    while (!p->bExit)
        TaskStep(kTaskWaitMs);
    SysTaskLeave(p->hTask);
    return SysTaskEnd(p->hTask, 0);
}

void StartTaskAndWakeup()
{
    ModuleState& s = S();
    if (!s.started || s.wake)
        return;
    if (!WakeCreate()) {
        Log(LOG_ERROR, ERR_FAILED, "CommDrvTCP: Could not create the signaling socket");
        return;
    }
    if (s.startTask) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = SysTaskCreate2("GwClientCommDrvTcp", "Communication", &TaskMain, nullptr, 95, 0, 0,
                                      &TaskException, &r);
        if (h == RTS_INVALID_HANDLE) {
            Log(LOG_ERROR, r, "CommDrvTCP: Could not create the listening thread");
            WakeDestroy();
            return;
        }
        s.hTask = h;
        SysTaskResume(h);
    }
    std::lock_guard<std::mutex> g(s.lock);
    s.wake = true;
}

void StopTaskAndSockets()
{
    ModuleState& s = S();
    if (s.hTask != RTS_INVALID_HANDLE) {
        SysTaskSetExit(s.hTask);
        WakeSignal();
        SysTaskExit(s.hTask, 2000);
        s.hTask = RTS_INVALID_HANDLE;
    }
    std::vector<GwAsyncResult> notify;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.wake = false;
        for (RTS_SOCKET_HANDLE h : s.all)
            SysSockClose(h);
        for (SocketSet* set : {&s.readWait, &s.writeWait, &s.readPending, &s.writePending, &s.toClose, &s.all})
            SocketSet().swap(*set);
        // Connects under way lost their sockets: they end now.
        for (ConnectEntry& e : s.table) {
            e.hSocket = RTS_INVALID_HANDLE;
            if (e.state != kFinished) {
                e.state = kFinished;
                e.result = ERR_FAILED;
                if (e.job)
                    e.job->cancelled = true;
                notify.push_back(e.rec);
            }
        }
        WakeDestroy();
    }
    for (const GwAsyncResult& rec : notify)
        Notify(rec);
}

void Exit3()
{
    ModuleState& s = S();
    std::vector<std::shared_ptr<ResolveJob>> jobs;
    {
        std::lock_guard<std::mutex> g(s.lock);
        for (auto& j : s.jobs)
            j->cancelled = true;
        jobs.swap(s.jobs);
        for (ConnectEntry& e : s.table)
            SysEventDelete(e.rec.hEvent);
        s.table.clear();
    }
    // A task still in a host lookup cannot be stopped: it is detached and ends
    // on its own, holding its job.
    for (auto& j : jobs)
        if (j->hTask != RTS_INVALID_HANDLE)
            SysTaskExit(j->hTask, 200);
    s.started = false;
    s.hDriver = RTS_INVALID_HANDLE;
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT3:
        return Startup();
    case CH_INIT_COMM:
        StartTaskAndWakeup();
        return ERR_OK;
    case CH_COMM_CYCLE:
        if (S().started)
            CycleStep();
        return ERR_OK;
    case CH_EXIT_COMM:
        StopTaskAndSockets();
        return ERR_OK;
    case CH_EXIT3:
        if (S().started)
            Exit3();
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

const GwCommDrvOps& Ops() { return kOps; }
RTS_HANDLE DriverHandle() { return S().hDriver; }

void CycleStep()
{
    ModuleState& s = S();
    const RTS_UI32 now = SysTimeGetMs();
    std::shared_ptr<ResolveJob> release;
    GwAsyncResult notify{};
    bool finished = false;
    {
        std::lock_guard<std::mutex> g(s.lock);
        for (auto it = s.jobs.begin(); it != s.jobs.end(); ++it) {
            if ((*it)->ended && (*it)->hTask != RTS_INVALID_HANDLE) {
                release = *it;
                s.jobs.erase(it);
                break;
            }
        }
        for (ConnectEntry& e : s.table) {
            RTS_RESULT r = ERR_REQUEST_PENDING;
            if ((e.state == kResolving || e.state == kConnecting) && SysTimeAgeMs(now, e.started) >= ConnectTimeout()) {
                if (e.hSocket != RTS_INVALID_HANDLE)
                    CloseNow(e.hSocket);
                e.hSocket = RTS_INVALID_HANDLE;
                if (e.job)
                    e.job->cancelled = true;
                r = ERR_COMMDRV_CONNECT_FAILED;
            } else if (e.state == kResolved) {
                r = OpenConnect(e);
                if (r == ERR_REQUEST_PENDING)
                    e.state = kConnecting;
            } else if (e.state == kConnecting) {
                r = TestConnect(e);
            }
            if (r == ERR_REQUEST_PENDING)
                continue;
            e.state = kFinished;
            e.result = r;
            notify = e.rec;
            finished = true;
            break;
        }
    }
    if (release)
        SysTaskExit(release->hTask, 200);
    if (finished)
        Notify(notify);
}

void TaskStep(RTS_UI32 ulWaitMs)
{
    ModuleState& s = S();
    SocketSet readCopy, writeCopy;
    RTS_HANDLE hDriver;
    try {
        std::lock_guard<std::mutex> g(s.lock);
        readCopy = s.readWait;
        writeCopy = s.writeWait;
        hDriver = s.hDriver;
    } catch (const std::bad_alloc&) {
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 20);
        return;
    }
    SysSockFdSet rd{}, wr{};
    SysSockFdZero(&rd);
    SysSockFdZero(&wr);
    const RTS_SOCKET_HANDLE hWake = WakeHandle();
    if (hWake != RTS_INVALID_HANDLE)
        SysSockFdInit(hWake, &rd);
    // Sets hold 64 sockets; the rest wait for a later pass.
    for (RTS_SOCKET_HANDLE h : readCopy)
        SysSockFdInit(h, &rd);
    for (RTS_SOCKET_HANDLE h : writeCopy)
        SysSockFdInit(h, &wr);
    SysSockTimeout tmo{(RTS_I32)(ulWaitMs / 1000), (RTS_I32)(ulWaitMs % 1000) * 1000};
    RTS_I32 n = 0;
    RTS_RESULT r = SysSockSelect(SOCKET_FD_SETSIZE, rd.fd_count != 0 ? &rd : nullptr,
                                 wr.fd_count != 0 ? &wr : nullptr, nullptr, &tmo, &n);
    const bool ok = r == ERR_OK;
    if (!ok && r != ERR_SOCK_TIMED_OUT)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 20);
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.processing = true;
    }
    ReadyFn fn = s.ready.load();
    if (fn == nullptr)
        fn = &GWClientConnectionReady;
    SocketSet keptRead, keptWrite;
    keptRead.reserve(readCopy.size());
    keptWrite.reserve(writeCopy.size());
    for (size_t i = readCopy.size(); i-- > 0;) {
        if (ok && SysSockFdIsset(readCopy[i], &rd))
            fn(hDriver, readCopy[i], 1);
        else
            keptRead.push_back(readCopy[i]);
    }
    for (size_t i = writeCopy.size(); i-- > 0;) {
        if (ok && SysSockFdIsset(writeCopy[i], &wr))
            fn(hDriver, writeCopy[i], 0);
        else
            keptWrite.push_back(writeCopy[i]);
    }
    if (ok && hWake != RTS_INVALID_HANDLE && SysSockFdIsset(hWake, &rd))
        WakeDrain();
    std::lock_guard<std::mutex> g(s.lock);
    try {
        for (RTS_SOCKET_HANDLE h : s.readPending)
            Add(keptRead, h);
        for (RTS_SOCKET_HANDLE h : s.writePending)
            Add(keptWrite, h);
    } catch (const std::bad_alloc&) {
        // what is not watched is still polled by the gateway client's cycle
    }
    s.readWait.swap(keptRead);
    s.writeWait.swap(keptWrite);
    s.readPending.clear();
    s.writePending.clear();
    SocketSet closing;
    closing.swap(s.toClose);
    for (RTS_SOCKET_HANDLE h : closing)
        if (In(s.all, h))
            CloseNow(h);
    s.processing = false;
}

RTS_UI32 SocketCount()
{
    std::lock_guard<std::mutex> g(S().lock);
    return (RTS_UI32)S().all.size();
}

RTS_UI32 ResolvingCount()
{
    std::lock_guard<std::mutex> g(S().lock);
    return (RTS_UI32)std::count_if(S().table.begin(), S().table.end(),
                                   [](const ConnectEntry& e) { return e.state == kResolving; });
}

bool HasWakeup()
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().wake;
}

void SetReadyHook(ReadyFn fn) { S().ready = fn; }
void SetResolver(ResolveFn fn) { S().resolver = fn; }
void SetConnectTimeout(RTS_UI32 ulMs) { S().connectTimeout = ulMs; }
void SetStartTask(bool bStart) { S().startTask = bStart; }

} // namespace rts::gwtcp

// The driver exports no function.
#define CMPGWCLIENTCOMMDRVTCP_EXPORTS(BOTH, LC, OWN, C)
CMP_EXPORT_TABLES(CmpGwClientCommDrvTcp, CMPGWCLIENTCOMMDRVTCP_EXPORTS)

CMP_ENTRY(CmpGwClientCommDrvTcp, {.pfHook = rts::gwtcp::Hook})
