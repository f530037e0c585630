// The gateway client's comm driver over TCP: registration, connects with their
// resolution tasks, the five operations and the readiness task.
#include "comm/CmpGwClientCommDrvTcp/CmpGwClientCommDrvTcpItf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <thread>
#include <vector>

#include "os/SysEvent/SysEventItf.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysSocket/SysSockWait.h"
#include "os/SysTask/RtsTask.h"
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
// While a caller receives on its own thread, the task looks again this often:
// a connection the caller lets go is watched by the task again within it.
constexpr RTS_UI32 kParkMs = 5;

// What a resolution task works on. The task holds a reference of its own, so the
// record outlives a module exit that could not wait for a lookup to return.
struct ResolveJob {
    std::string host;
    RTS_UI16 port = 0; // host order
    RTS_UI32 connectId = 0;
    std::atomic<bool> ended{false};
    bool cancelled = false; // under the lock: the entry no longer waits for it
};

// A lookup and the task that runs it; the task's step holds the job, so a
// task that outlives its stop still has what it works on.
struct JobTask {
    std::shared_ptr<ResolveJob> job;
    std::unique_ptr<rts::RtsTask> task;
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

// A socket a waiting caller watches on its own thread; a close of it waits
// until the caller lets go, so the number is not reused under its wait.
struct Held {
    RTS_SOCKET_HANDLE hSocket;
    bool bClose;
    std::thread::id owner;
};

// A connection the gateway client holds: its handle is a slot of the driver's
// handle table, so a handle of a closed connection never reaches the socket of
// a later one (the system reuses socket numbers).
struct Conn {
    RTS_SOCKET_HANDLE hSocket = RTS_INVALID_HANDLE;
};
constexpr RTS_UI32 kConnKind = 1;

struct ModuleState {
    // Guards everything below; taken after the gateway client's lock, never before.
    rts::RtsLock lock{RTS_RANK_COMM_DRIVER, "CmpGwClientCommDrvTcp"};
    bool started = false;
    RTS_HANDLE hDriver = RTS_INVALID_HANDLE;
    // The readiness task and its wait; both touch only this record, which
    // lives as long as the process.
    rts::RtsTask task;
    rts::SysSockWait wait;
    RTS_UI32 nextConnectId = 0;
    std::vector<ConnectEntry> table; // unordered: a removed entry is replaced by the last
    std::vector<JobTask> jobs;
    // Sets of sockets; a connected socket also has its connection handle.
    SocketSet all, readWait, writeWait, readPending, writePending, toClose;
    rts::RtsHandleTable conns{rts::RTS_HTAG_GWTCPCONN};
    std::unordered_map<RTS_SOCKET_HANDLE, RTS_HANDLE> connOf;
    bool processing = false;
    // Sockets waiting callers watch (ReceiveHere), which the task leaves out
    // of its wait, and the read entries of the task's current wait.
    std::vector<Held> held;
    SocketSet watching;
    // The task is there to execute interest and closes; without it both happen at once.
    bool wake = false;
    RTS_UI16 defaultPort = GWTCP_DEFAULT_PORT;
    std::atomic<ReadyFn> ready{nullptr};
    std::atomic<ResolveFn> resolver{nullptr};
    std::atomic<RTS_UI32> connectTimeout{0};
    bool startTask = true;
};

// Never destroyed: the exit of the process does not stop a task.
ModuleState& DriverState()
{
    static ModuleState* s = new ModuleState;
    return *s;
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
    for (ConnectEntry& e : DriverState().table)
        if (e.rec.ulRequestId == connectId)
            return &e;
    return nullptr;
}

void EraseEntry(ConnectEntry* e)
{
    auto& t = DriverState().table;
    const size_t i = (size_t)(e - t.data());
    if (i + 1 != t.size())
        t[i] = std::move(t.back());
    t.pop_back();
}

// The socket of a live connection handle, or RTS_INVALID_HANDLE (under the lock).
RTS_SOCKET_HANDLE SocketOfConn(RTS_HANDLE hConn)
{
    ModuleState& s = DriverState();
    std::shared_ptr<Conn> c = s.conns.Acquire<Conn>(hConn, kConnKind);
    return c != nullptr && In(s.all, c->hSocket) ? c->hSocket : RTS_INVALID_HANDLE;
}

// The connection handle of a socket (RTS_INVALID_HANDLE while it connects).
RTS_HANDLE ConnOf(RTS_SOCKET_HANDLE h)
{
    auto it = DriverState().connOf.find(h);
    return it != DriverState().connOf.end() ? it->second : RTS_INVALID_HANDLE;
}

Held* FindHeld(RTS_SOCKET_HANDLE h)
{
    for (Held& x : DriverState().held)
        if (x.hSocket == h)
            return &x;
    return nullptr;
}

// Under the lock: closes the socket, or leaves that to the caller who waits on it.
void CloseSocket(RTS_SOCKET_HANDLE h)
{
    if (Held* x = FindHeld(h))
        x->bClose = true;
    else
        SysSockClose(h);
}

// Under the lock: the socket goes, and its connection handle with it.
void CloseNow(RTS_SOCKET_HANDLE h)
{
    ModuleState& s = DriverState();
    for (SocketSet* set : {&s.readWait, &s.writeWait, &s.readPending, &s.writePending, &s.toClose, &s.all})
        Remove(*set, h);
    auto it = s.connOf.find(h);
    if (it != s.connOf.end()) {
        s.conns.Close(it->second, kConnKind);
        s.connOf.erase(it);
    }
    CloseSocket(h);
}

// Interest and closing, under the lock.
void Interest(SocketSet& wait, SocketSet& pending, RTS_SOCKET_HANDLE h)
{
    ModuleState& s = DriverState();
    if (!s.wake)
        return; // the gateway client's cycle polls every connection
    try {
        if (s.processing) {
            Add(pending, h);
        } else if (!In(wait, h) && !In(pending, h)) {
            pending.push_back(h);
            DriverState().wait.Wake();
        }
    } catch (const std::bad_alloc&) {
        // not watched: the cycle's polling still moves the connection
    }
}

void ScheduleClose(RTS_SOCKET_HANDLE h)
{
    ModuleState& s = DriverState();
    if (!s.wake) {
        // Nobody would execute a scheduled close before the exit: close now.
        CloseNow(h);
        return;
    }
    try {
        Add(s.toClose, h);
        DriverState().wait.Wake();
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
    if (ResolveFn fn = DriverState().resolver.load())
        return fn(host, pAddr);
    SysSockHostent he{};
    RTS_RESULT r = SysSockGetHostByName(host.c_str(), &he);
    if (r != ERR_OK || he.h_addr_list == nullptr || he.h_addr_list[0] == nullptr)
        return r != ERR_OK ? r : ERR_SOCK_HOST_NOT_FOUND;
    std::memcpy(pAddr, he.h_addr_list[0], 4);
    return ERR_OK;
}

// The lookup of one connect, on a task of its own (a host lookup may block).
void ResolveOnce(ResolveJob& job)
{
    SysSockInAddr addr = 0;
    RTS_RESULT r = Resolve(job.host, &addr);
    GwAsyncResult notify{};
    bool failed = false;
    {
        rts::RtsLockGuard g(DriverState().lock);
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
}

rts::RtsTaskConfig TaskConfig(const char* pszName, RTS_UI32 ulPriority)
{
    rts::RtsTaskConfig cfg;
    cfg.pszName = pszName;
    cfg.ulPriority = ulPriority;
    cfg.cmpId = CMPID_CmpGwClientCommDrvTcp;
    cfg.bRestart = false; // an exception ends the task, as it always did

    return cfg;
}

// Opens the entry's connect: ERR_OK connected, ERR_REQUEST_PENDING under way, else the failure.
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
        DriverState().all.push_back(h);
    } catch (const std::bad_alloc&) {
        SysSockClose(h);
        return ERR_OVERFLOW;
    }
    e.hSocket = h;
    return r == ERR_OK ? ERR_OK : ERR_REQUEST_PENDING;
}

// Tests a connect under way: ERR_OK connected, ERR_REQUEST_PENDING still under way,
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
    RTS_UI32 t = DriverState().connectTimeout.load();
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
    ModuleState& s = DriverState();
    std::shared_ptr<ResolveJob> job;
    std::unique_ptr<rts::RtsTask> task;
    try {
        job = std::make_shared<ResolveJob>();
        job->host = host;
        job->port = *port;
        task = std::make_unique<rts::RtsTask>();
    } catch (const std::bad_alloc&) {
        return ERR_OVERFLOW;
    }
    rts::RtsLockGuard g(s.lock);
    if (!s.started || s.table.size() >= GWTCP_MAX_CONNECTS)
        return s.started ? ERR_NO_FREE_ENTRY : ERR_NOT_INITIALIZED;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE ev = SysEventCreate(nullptr, &r);
    if (ev == RTS_INVALID_HANDLE || ev == nullptr)
        return ERR_NO_FREE_ENTRY;
    try {
        s.table.emplace_back();
        s.jobs.push_back(JobTask{job, nullptr});
    } catch (const std::bad_alloc&) {
        if (s.table.size() > s.jobs.size())
            s.table.pop_back();
        SysEventDelete(ev);
        return ERR_OVERFLOW;
    }
    pAsyncRes->hEvent = ev;
    pAsyncRes->ulRequestId = s.nextConnectId++;
    job->connectId = pAsyncRes->ulRequestId;
    ConnectEntry& e = s.table.back();
    e.rec = *pAsyncRes;
    e.started = SysTimeGetMs();
    e.job = job;
    r = task->Start(TaskConfig("GwClientCommDrvTcp_BeginConnect", 128), [job] {
        ResolveOnce(*job);
        return false;
    });
    if (r != ERR_OK) {
        s.jobs.pop_back();
        EraseEntry(&e);
        SysEventDelete(ev);
        return ERR_NO_FREE_ENTRY;
    }
    s.jobs.back().task = std::move(task);
    return ERR_REQUEST_PENDING;
}

RTS_RESULT CommDrvEndConnect(GwAsyncResult* pAsyncRes, RTS_HANDLE* phConn)
{
    if (pAsyncRes == nullptr)
        return ERR_PARAMETER;
    ModuleState& s = DriverState();
    RTS_HANDLE ev;
    {
        rts::RtsLockGuard g(s.lock);
        ConnectEntry* e = Find(pAsyncRes->ulRequestId);
        if (e == nullptr)
            return ERR_PARAMETER;
        ev = e->rec.hEvent;
    }
    // Waited for even when finished: the finisher sets the event after leaving
    // the lock, so only then may it be deleted. The connect time-out bounds it.
    SysEventWait(ev, SYSEVENT_WAIT_INFINITE);
    SysEventDelete(ev);
    rts::RtsLockGuard g(s.lock);
    ConnectEntry* e = Find(pAsyncRes->ulRequestId);
    if (e == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT r = e->result;
    if (r == ERR_OK) {
        // The caller holds a handle of the table, never the socket itself.
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        try {
            auto c = std::make_shared<Conn>();
            c->hSocket = e->hSocket;
            h = s.conns.Add(c, kConnKind, &r);
            if (h != RTS_INVALID_HANDLE)
                s.connOf[e->hSocket] = h;
        } catch (const std::bad_alloc&) {
            if (h != RTS_INVALID_HANDLE)
                s.conns.Close(h, kConnKind);
            h = RTS_INVALID_HANDLE;
        }
        if (h == RTS_INVALID_HANDLE)
            r = ERR_OVERFLOW;
        else if (phConn != nullptr)
            *phConn = h;
    }
    if (r != ERR_OK && e->hSocket != RTS_INVALID_HANDLE && In(s.all, e->hSocket))
        CloseNow(e->hSocket);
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
    ModuleState& s = DriverState();
    rts::RtsLockGuard g(s.lock);
    const RTS_SOCKET_HANDLE hSocket = SocketOfConn(hConn);
    if (hSocket == RTS_INVALID_HANDLE)
        return ERR_COMMDRV_CONNECTION_LOST;
    RTS_RESULT r = ERR_OK;
    RTS_SIZE n = pData->ulCount == 0 ? 0 : SysSockSend(hSocket, reinterpret_cast<const char*>(pData->pData),
                                                        pData->ulCount, 0, &r);
    if (r == ERR_OK) {
        *pdwSent = (RTS_UI32)n;
        if (n < pData->ulCount)
            Interest(s.writeWait, s.writePending, hSocket);
        return ERR_OK;
    }
    if (Lost(r)) {
        ScheduleClose(hSocket);
        return ERR_COMMDRV_CONNECTION_LOST;
    }
    if (r == ERR_SOCK_WOULD_BLOCK) {
        Interest(s.writeWait, s.writePending, hSocket);
        return ERR_OK;
    }
    return ERR_FAILED;
}

RTS_RESULT CommDrvReceive(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32 dwWanted)
{
    if (pData == nullptr || (pData->pData == nullptr && dwWanted != 0))
        return ERR_PARAMETER;
    ModuleState& s = DriverState();
    rts::RtsLockGuard g(s.lock);
    const RTS_SOCKET_HANDLE hSocket = SocketOfConn(hConn);
    if (hSocket == RTS_INVALID_HANDLE)
        return ERR_COMMDRV_CONNECTION_LOST;
    RTS_RESULT r = ERR_OK;
    pData->ulCount = 0;
    RTS_SIZE n = dwWanted == 0 ? 0 : SysSockRecv(hSocket, reinterpret_cast<char*>(pData->pData), dwWanted, 0, &r);
    if (r == ERR_OK) {
        pData->ulCount = (RTS_UI32)n;
        if (n < dwWanted)
            Interest(s.readWait, s.readPending, hSocket);
        return ERR_OK;
    }
    if (r == ERR_SOCK_WOULD_BLOCK) {
        Interest(s.readWait, s.readPending, hSocket);
        return ERR_REQUEST_PENDING;
    }
    if (Lost(r)) {
        ScheduleClose(hSocket);
        return ERR_COMMDRV_CONNECTION_LOST;
    }
    return ERR_FAILED;
}

RTS_RESULT CommDrvClose(RTS_HANDLE hConn)
{
    ModuleState& s = DriverState();
    rts::RtsLockGuard g(s.lock);
    const RTS_SOCKET_HANDLE hSocket = SocketOfConn(hConn);
    if (hSocket != RTS_INVALID_HANDLE) {
        // The handle is retired at once; the socket goes with the task's next pass.
        auto it = s.connOf.find(hSocket);
        if (it != s.connOf.end()) {
            s.conns.Close(it->second, kConnKind);
            s.connOf.erase(it);
        }
        ScheduleClose(hSocket);
    }
    return ERR_OK;
}

namespace {

const GwCommDrvOps kOps = {RTS_NOTHROW_FN(CommDrvBeginConnect), RTS_NOTHROW_FN(CommDrvEndConnect),
                           RTS_NOTHROW_FN(CommDrvSend), RTS_NOTHROW_FN(CommDrvReceive),
                           RTS_NOTHROW_FN(CommDrvClose)};

// ---- start-up, task and exit ---------------------------------------------------

RTS_RESULT Startup()
{
    ModuleState& s = DriverState();
    if (s.started)
        return ERR_OK;
    {
        rts::RtsLockGuard g(s.lock);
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
    rts::gw::RegisterReceiveHere(h, RTS_NOTHROW_FN(ReceiveHere));
    return ERR_OK;
}

void StartTaskAndWakeup()
{
    ModuleState& s = DriverState();
    if (!s.started || s.wake)
        return;
    if (!s.wait.Valid()) {
        Log(LOG_ERROR, ERR_FAILED, "CommDrvTCP: Could not create the signaling socket");
        return;
    }
    if (s.startTask) {
        RTS_RESULT r = s.task.Start(
            TaskConfig("GwClientCommDrvTcp", 95),
            [] {
                TaskStep(kTaskWaitMs);
                return true;
            },
            [] { DriverState().wait.Wake(); });
        if (r != ERR_OK) {
            Log(LOG_ERROR, r, "CommDrvTCP: Could not create the listening thread");
            return;
        }
    }
    rts::RtsLockGuard g(s.lock);
    s.wake = true;
}

void StopTaskAndSockets()
{
    ModuleState& s = DriverState();
    s.task.Stop(2000);
    std::vector<GwAsyncResult> notify;
    {
        rts::RtsLockGuard g(s.lock);
        s.wake = false;
        for (RTS_SOCKET_HANDLE h : s.all)
            CloseSocket(h);
        for (const auto& [socket, h] : s.connOf)
            s.conns.Close(h, kConnKind);
        s.connOf.clear();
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
    }
    for (const GwAsyncResult& rec : notify)
        Notify(rec);
}

void Exit3()
{
    ModuleState& s = DriverState();
    std::vector<JobTask> jobs;
    {
        rts::RtsLockGuard g(s.lock);
        for (auto& j : s.jobs)
            j.job->cancelled = true;
        jobs.swap(s.jobs);
        for (ConnectEntry& e : s.table)
            SysEventDelete(e.rec.hEvent);
        s.table.clear();
    }
    // A task still in a host lookup cannot be stopped: it is detached and ends
    // on its own, holding its job.
    for (auto& j : jobs)
        if (j.task)
            j.task->Stop(200);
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
        if (DriverState().started)
            CycleStep();
        return ERR_OK;
    case CH_EXIT_COMM:
        StopTaskAndSockets();
        return ERR_OK;
    case CH_EXIT3:
        if (DriverState().started)
            Exit3();
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

const GwCommDrvOps& Ops() { return kOps; }
RTS_HANDLE DriverHandle() { return DriverState().hDriver; }

void CycleStep()
{
    ModuleState& s = DriverState();
    const RTS_UI32 now = SysTimeGetMs();
    JobTask release;
    GwAsyncResult notify{};
    bool finished = false;
    {
        rts::RtsLockGuard g(s.lock);
        for (auto it = s.jobs.begin(); it != s.jobs.end(); ++it) {
            if (it->job->ended && it->task) {
                release = std::move(*it);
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
    if (release.task)
        release.task->Stop(200);
    if (finished)
        Notify(notify);
}

void TaskStep(RTS_UI32 ulWaitMs)
{
    ModuleState& s = DriverState();
    SocketSet readCopy, writeCopy;
    std::vector<RTS_HANDLE> readConn, writeConn; // the connection handle of each socket
    std::vector<bool> readHeld;                   // a caller watches it: left out of this wait
    RTS_HANDLE hDriver;
    bool parked = false;
    try {
        rts::RtsLockGuard g(s.lock);
        readCopy = s.readWait;
        writeCopy = s.writeWait;
        s.watching.clear();
        for (RTS_SOCKET_HANDLE h : readCopy) {
            readConn.push_back(ConnOf(h));
            readHeld.push_back(FindHeld(h) != nullptr);
            if (!readHeld.back())
                s.watching.push_back(h);
        }
        for (RTS_SOCKET_HANDLE h : writeCopy)
            writeConn.push_back(ConnOf(h));
        hDriver = s.hDriver;
        parked = !s.held.empty();
    } catch (const std::bad_alloc&) {
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 20);
        return;
    }
    // Read entries first, then write entries. Every socket is watched, however
    // many, except those a waiting caller watches on its own thread: their
    // data wake that caller alone, and the task looks again soon.
    rts::SysSockWait& wait = s.wait;
    wait.Clear();
    std::vector<RTS_I32> readEntry(readCopy.size(), -1), writeEntry(writeCopy.size(), -1);
    for (size_t i = 0; i < readCopy.size(); ++i)
        if (!readHeld[i])
            readEntry[i] = (RTS_I32)wait.Add(readCopy[i], SYSSOCK_WAIT_READ);
    for (size_t j = 0; j < writeCopy.size(); ++j)
        writeEntry[j] = (RTS_I32)wait.Add(writeCopy[j], SYSSOCK_WAIT_WRITE);
    RTS_RESULT r = wait.Wait(parked ? std::min(ulWaitMs, kParkMs) : ulWaitMs);
    const bool ok = r == ERR_OK;
    // An entry with an error is reported too: the call that follows finds it.
    auto ready = [&](RTS_I32 entry, RTS_UI32 ev) {
        return ok && entry >= 0 && (wait.Ready((RTS_UI32)entry) & (ev | SYSSOCK_WAIT_ERROR)) != 0;
    };
    if (!ok && r != ERR_SOCK_TIMED_OUT)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 20);
    {
        rts::RtsLockGuard g(s.lock);
        s.processing = true;
    }
    ReadyFn fn = s.ready.load();
    if (fn == nullptr)
        fn = &GWClientConnectionReady;
    SocketSet keptRead, keptWrite;
    keptRead.reserve(readCopy.size());
    keptWrite.reserve(writeCopy.size());
    for (size_t i = readCopy.size(); i-- > 0;) {
        if (ready(readEntry[i], SYSSOCK_WAIT_READ)) {
            if (readConn[i] != RTS_INVALID_HANDLE) // not closed meanwhile
                fn(hDriver, readConn[i], 1);
        }
        else
            keptRead.push_back(readCopy[i]);
    }
    for (size_t i = writeCopy.size(); i-- > 0;) {
        if (ready(writeEntry[i], SYSSOCK_WAIT_WRITE)) {
            if (writeConn[i] != RTS_INVALID_HANDLE)
                fn(hDriver, writeConn[i], 0);
        }
        else
            keptWrite.push_back(writeCopy[i]);
    }
    rts::RtsLockGuard g(s.lock);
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

RTS_RESULT ReceiveHere(RTS_HANDLE hConn, RTS_UI32 ulWaitMs, rts::SysSockWait& wait, rts::gw::PF_GwReadHere pfRead)
{
    if (pfRead == nullptr)
        return ERR_PARAMETER;
    ModuleState& s = DriverState();
    const std::thread::id self = std::this_thread::get_id();
    RTS_SOCKET_HANDLE h;
    RTS_HANDLE hDriver;
    bool nested = false; // a read of this thread's own wait hands something up that waits here again
    {
        rts::RtsLockGuard g(s.lock);
        h = SocketOfConn(hConn);
        if (h == RTS_INVALID_HANDLE || In(s.toClose, h))
            return ERR_COMMDRV_CONNECTION_LOST;
        if (Held* x = FindHeld(h)) {
            if (x->owner != self)
                return ERR_IN_USE;
            nested = true;
        } else {
            try {
                s.held.push_back(Held{h, false, self});
            } catch (const std::bad_alloc&) {
                return ERR_OVERFLOW;
            }
            // A task that watches the connection now is sent to leave it out,
            // so that what arrives wakes this caller alone.
            if (In(s.watching, h))
                s.wait.Wake();
        }
        hDriver = s.hDriver;
    }
    RTS_RESULT w;
    bool readable = false;
    try {
        wait.Clear();
        const RTS_UI32 entry = wait.Add(h, SYSSOCK_WAIT_READ);
        w = wait.Wait(ulWaitMs);
        readable = w == ERR_OK && (wait.Ready(entry) & (SYSSOCK_WAIT_READ | SYSSOCK_WAIT_ERROR)) != 0;
    } catch (const std::bad_alloc&) {
        w = ERR_OVERFLOW;
    }
    // Read still holding the connection, so the task is not woken by what the
    // caller takes now; a close meanwhile waits until the caller lets go.
    RTS_RESULT r = ERR_OK;
    if (readable) {
        bool closing;
        {
            rts::RtsLockGuard g(s.lock);
            const Held* x = FindHeld(h);
            closing = x != nullptr && x->bClose;
        }
        if (!closing)
            r = pfRead(hDriver, hConn);
    }
    if (!nested) {
        rts::RtsLockGuard g(s.lock);
        if (Held* x = FindHeld(h)) {
            const bool close = x->bClose;
            *x = s.held.back();
            s.held.pop_back();
            if (close)
                SysSockClose(h);
        }
        // Left behind: the task takes it when no caller does.
        if (r == ERR_REQUEST_PENDING && s.wake)
            s.wait.Wake();
    }
    if (!readable)
        return w == ERR_OK || w == ERR_SOCK_TIMED_OUT ? ERR_OK : w;
    return r == ERR_IN_USE ? ERR_IN_USE : ERR_OK;
}

RTS_UI32 HeldCount()
{
    rts::RtsLockGuard g(DriverState().lock);
    return (RTS_UI32)DriverState().held.size();
}

bool TaskWatches(RTS_HANDLE hConn)
{
    rts::RtsLockGuard g(DriverState().lock);
    const RTS_SOCKET_HANDLE h = SocketOfConn(hConn);
    return h != RTS_INVALID_HANDLE && In(DriverState().watching, h);
}

RTS_UI32 SocketCount()
{
    rts::RtsLockGuard g(DriverState().lock);
    return (RTS_UI32)DriverState().all.size();
}

RTS_SOCKET_HANDLE SocketOf(RTS_HANDLE hConn)
{
    rts::RtsLockGuard g(DriverState().lock);
    return SocketOfConn(hConn);
}

RTS_UI32 ResolvingCount()
{
    rts::RtsLockGuard g(DriverState().lock);
    return (RTS_UI32)std::count_if(DriverState().table.begin(), DriverState().table.end(),
                                   [](const ConnectEntry& e) { return e.state == kResolving; });
}

bool HasWakeup()
{
    rts::RtsLockGuard g(DriverState().lock);
    return DriverState().wake;
}

void SetReadyHook(ReadyFn fn) { DriverState().ready = fn; }
void SetResolver(ResolveFn fn) { DriverState().resolver = fn; }
void SetConnectTimeout(RTS_UI32 ulMs) { DriverState().connectTimeout = ulMs; }
void SetStartTask(bool bStart) { DriverState().startTask = bStart; }

} // namespace rts::gwtcp

// The driver exports no function.
#define CMPGWCLIENTCOMMDRVTCP_EXPORTS(BOTH, LC, OWN, C)
CMP_EXPORT_TABLES(CmpGwClientCommDrvTcp, CMPGWCLIENTCOMMDRVTCP_EXPORTS)

CMP_ENTRY(CmpGwClientCommDrvTcp, {.pfHook = rts::gwtcp::Hook})
