// The gateway client's comm driver over TCP ("TCP/IP"). It registers itself with
// the gateway client at start-up; a connection handle is the connection's
// socket. Each connect resolves its host on a short task of its own and then
// connects without blocking in the communication cycle, bounded by a connect
// time-out (ERR_COMMDRV_CONNECT_FAILED). The task "GwClientCommDrvTcp" waits on
// every socket that wants data or room to send and tells the gateway client with
// GWClientConnectionReady; it is woken for changes of its wait lists through a
// wake-up handle of the process (no listener, no port, no key). A caller that
// waits for a reply watches its connection on its own thread instead
// (ReceiveHere), and the task leaves that connection alone meanwhile.
//
// Thread rules: the operations may be called on any thread, with the gateway
// client's lock held (it is taken before this driver's lock, never after). The
// driver never holds its lock while it reports readiness or completes a connect.
#pragma once

#include "comm/CmpGwClient/CmpGwClientItf.h"
#include "os/SysSocket/SysSockWait.h"
#include "os/SysSocket/SysSocketItf.h"

#include <string>

#define GWTCP_DEFAULT_PORT 1217u
#define GWTCP_MAX_CONNECTS 20u
// A connect that has neither resolved nor connected after this long ends with
// ERR_COMMDRV_CONNECT_FAILED (the gateway client's default inactivity time-out).
#define GWTCP_CONNECT_TIMEOUT_MS 30000u

namespace rts::gwtcp {

// The operations this driver registers.
const GwCommDrvOps& Ops();
// The operations themselves; Ops() holds each behind its exception barrier.
RTS_RESULT CommDrvBeginConnect(RTS_UI32 nParams, const GwCommDrvParamValue* pParams, RTS_HANDLE* phConn,
                               GwAsyncResult* pAsyncRes);
RTS_RESULT CommDrvEndConnect(GwAsyncResult* pAsyncRes, RTS_HANDLE* phConn);
RTS_RESULT CommDrvSend(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32* pdwSent);
RTS_RESULT CommDrvReceive(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32 dwWanted);
RTS_RESULT CommDrvClose(RTS_HANDLE hConn);
// The driver handle the gateway client gave (RTS_INVALID_HANDLE before).
RTS_HANDLE DriverHandle();
// A waiting caller's wait on its own thread (the gateway client's
// PF_GwCommDrvReceiveHere, which the driver offers at registration): at most
// ulWaitMs for the connection to be readable or wait.Wake(); meanwhile the
// task leaves the connection out of its own wait and a close of it waits.
// A readable connection is then read with pfRead on this thread, still held;
// what that read hands up may wait here again on the same connection. ERR_OK a
// wait ran; ERR_IN_USE another caller waits on it (or pfRead said so);
// ERR_COMMDRV_CONNECTION_LOST no live connection of the driver.
RTS_RESULT ReceiveHere(RTS_HANDLE hConn, RTS_UI32 ulWaitMs, rts::SysSockWait& wait, rts::gw::PF_GwReadHere pfRead);

// One pass of the task: waits at most ulWaitMs for readiness or a wake-up,
// reports ready sockets, then merges the pending sets and executes the
// scheduled closes. Tests drive the driver with it instead of the task.
void TaskStep(RTS_UI32 ulWaitMs);
// Connect progress, as CH_COMM_CYCLE runs it.
void CycleStep();

// ---- test seams ----------------------------------------------------------------
// Sockets of the driver (the all-sockets set).
RTS_UI32 SocketCount();
// The socket behind a connection handle (RTS_INVALID_HANDLE for one that is
// not, or no longer, a connection of the driver).
RTS_SOCKET_HANDLE SocketOf(RTS_HANDLE hConn);
// Connects still in their host lookup.
RTS_UI32 ResolvingCount();
// Whether the task's wake-up handle exists.
bool HasWakeup();
// Connections a waiting caller watches now (ReceiveHere).
RTS_UI32 HeldCount();
// Whether the task's current wait includes the connection.
bool TaskWatches(RTS_HANDLE hConn);
// Replaces GWClientConnectionReady (null: the real one).
using ReadyFn = RTS_RESULT (*)(RTS_HANDLE hDriver, RTS_HANDLE hConn, RTS_UI32 dwDirection);
void SetReadyHook(ReadyFn fn);
// Replaces the name lookup of the resolution task (null: the system's), which
// dotted addresses and "localhost" never reach; it returns ERR_OK with the IPv4
// address in network order, else a socket result.
using ResolveFn = RTS_RESULT (*)(const std::string& host, SysSockInAddr* pAddr);
void SetResolver(ResolveFn fn);
// The connect time-out (0: GWTCP_CONNECT_TIMEOUT_MS).
void SetConnectTimeout(RTS_UI32 ulMs);
// Whether CH_INIT_COMM starts the task (tests that step by hand say no).
void SetStartTask(bool bStart);

} // namespace rts::gwtcp

RTS_EXPORT RTS_RESULT CmpGwClientCommDrvTcp__Entry(CmpEntryInfo* pInfo);
