// The gateway client's engine: requests, gateway nodes, the comm-driver
// registry, the send and receive steps, the dispatch of replies and the cycle.
// Thread rules: one recursive lock guards the whole state; completions (event,
// then callback) and record deliveries run outside it. Lock order: this lock
// before a comm driver's lock, never after.
#pragma once

#include "comm/CmpGwClient/CmpGwClientItf.h"
#include "comm/CmpGwClient/GwRecords.h"
#include "os/SysSocket/SysSockWait.h"

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace rts::gw {

constexpr RTS_UI32 kMagic = 0xB6776A6Bu;
constexpr RTS_UI16 kSvcGateway = 1, kSvcChannel = 3, kSvcNameService = 0x0101;
constexpr RTS_UI16 kKindFinal = 1, kKindInterim = 2, kKindProgress = 3, kKindDiscard = 0x0101;
constexpr RTS_UI32 kKeepAliveMs = 3000;
// The setting "InactivityTimeoutMs": its default and the range it is held to.
constexpr RTS_UI32 kInactivityDefaultMs = 30000, kInactivityMinMs = 5000, kInactivityMaxMs = 600000;
constexpr RTS_UI32 kVersion20 = 0x20000;
// Exhausted memory is reported as ERR_OVERFLOW by this interface.
constexpr RTS_RESULT kNoMemory = ERR_OVERFLOW;
// Replies may be as large as the largest comm buffer this side asked for in an
// open, and never smaller than this, which holds the record replies of a large
// network. What a gateway grants does not lift the cap.
constexpr RTS_UI32 kMinReplyCap = 256 * 1024;
// A message with at most this much payload leaves in one send with its header.
constexpr RTS_UI32 kOnePieceMax = 4096;
// A reply's payload buffer grows as its bytes arrive, at most this much ahead.
constexpr RTS_UI32 kReceiveChunk = 64 * 1024;
// A caller's resolve time-out is the gateway's to keep; its final reply gets
// this long to arrive before the request ends with the time-out result.
constexpr RTS_UI32 kReplyAllowanceMs = 2000;
// An End call looks at the request's time-out at least this often while it waits.
constexpr RTS_UI32 kEndSliceMs = 20;
// Messages one node may dispatch per cycle, so that a busy gateway cannot hold
// the cycle for ever.
constexpr unsigned kMaxMessagesPerCycle = 16;

enum ReqType : RTS_UI32 {
    kConnect = 0,
    kResolveAll = 1,
    kResolveName = 2,
    kOpen = 3,
    kClose = 4,
    kSend = 5,
    kResolveBlkDrv = 6,
    kResolveAddr = 7,
    kAdjust = 8,
};

struct Request {
    RTS_UI32 type = 0;
    GwAsyncResult rec{};
    RTS_UI32 gw = 0;
    RTS_RESULT result = ERR_FAILED;
    bool done = false;
    bool sent = false;
    // A record delivery for this request runs outside the lock; a failure meanwhile
    // leaves the completion to the delivering thread.
    bool delivering = false;
    bool deferred = false;
    // End has consumed the event's signal (the request stays after ERR_BUFFER_TOO_SMALL).
    bool eventConsumed = false;
    RTS_UI16 status = 32;
    RTS_UI32 bytesDone = 0;
    RTS_UI32 bytesTotal = 0xFFFFFFFFu;
    RTS_UI8 scale = 0;
    RTS_UI16 service = 0;
    RTS_UI16 command = 0;
    std::vector<RTS_UI8> payload; // every message but send is built at creation
    DataUnit sendData{};          // copied only when the message is built
    RTS_UI32 channel = 0;
    std::vector<RTS_UI8> reply;
    RTS_UI32 openChannel = 0;
    RTS_UI32 openBufferSize = 0;
    RTS_UI8 openByteOrder = 0;
    void* resolveUser = nullptr;
    GwResolveCallback cb1 = nullptr;
    GwResolveCallback2 cb2 = nullptr;
    GwResolveCallback3 cb3 = nullptr;
    GwAsyncResult driverRec{}; // handed to the comm driver's connect
    RTS_UI32 openAsked = 0;    // the comm buffer size an open asks for
    // The request ends with ERR_GATEWAY_TIMEOUT when timeoutMs pass after
    // `since` without its reply. A caller's time-out counts from the start;
    // the gateway's inactivity time-out starts again with the request's own
    // traffic (sent, progress, interim replies, payload bytes).
    RTS_UI32 timeoutMs = 0;
    RTS_UI32 since = 0;
    bool callerTimeout = false;
    // The wait of a caller that receives for this request on its own thread:
    // whoever else completes the request ends that wait.
    std::shared_ptr<rts::SysSockWait> waiter;
};

struct OutMsg {
    RTS_UI8 header[16]{};
    std::vector<RTS_UI8> payload;
    RTS_UI32 headerSent = 0;
    RTS_UI32 payloadSent = 0;
    RTS_UI32 id = 0;
    bool keepAlive = false;
};

struct InMsg {
    RTS_UI8 header[16]{};
    std::vector<RTS_UI8> payload;
    RTS_UI32 headerReceived = 0;
    RTS_UI32 payloadReceived = 0; // payload.size() is what is allocated so far
    RTS_UI32 Magic() const;
    RTS_UI32 Id() const;
    RTS_UI16 Kind() const;
    RTS_UI16 Result() const;
    RTS_UI32 Length() const;
    bool Complete() const { return headerReceived == 16 && payloadReceived == Length(); }
};

struct Node {
    RTS_UI32 state = 0; // 0 driver connect, 1 connect sent, 2 second step sent, 3 connected
    RTS_HANDLE conn = RTS_INVALID_HANDLE;
    RTS_UI32 lastSend = 0;
    RTS_UI32 lastReceive = 0;
    RTS_UI32 inactivityMs = kInactivityDefaultMs;
    std::unique_ptr<OutMsg> out;
    std::unique_ptr<InMsg> in;
    RTS_UI32 handle = 0;
    RTS_UI32 driver = 0;
    RTS_UI16 major = 2;
    RTS_UI16 minor = 0;
    // No new message of this node is read until the previous dispatch has ended.
    bool dispatching = false;
    // The comm driver's connect is pending: the driver will call back.
    bool driverPending = false;
    RTS_UI32 connectId = 0;
    RTS_UI32 maxAsked = 0; // largest comm buffer an open of this node asked for
    unsigned cycleMessages = 0;
    RTS_UI32 Version() const { return ((RTS_UI32)major << 16) | minor; }
};

struct DriverEntry {
    RTS_GUID guid{};
    std::u16string name;
    std::vector<GwCommDrvParam> params;
    RTS_UI32 value = 0;
    GwCommDrvOps ops{};
    // Lets a waiting caller receive on its own thread (null: it waits on its event).
    PF_GwCommDrvReceiveHere receiveHere = nullptr;
};

// Completions gathered under the lock and run after it is left: the event,
// the wait of a caller receiving for the request elsewhere, then the callback.
struct Completions {
    struct Done {
        GwAsyncResult rec;
        std::shared_ptr<rts::SysSockWait> waiter;
    };
    std::vector<Done> recs;
    void Add(const Request& req) { recs.push_back(Done{req.rec, req.waiter}); }
    void Run();
    ~Completions() { Run(); }
};

struct State {
    RTS_HANDLE lock = RTS_INVALID_HANDLE;
    std::list<Request*> requests; // in the order they were added
    std::unordered_map<RTS_UI32, std::list<Request*>::iterator> byId;
    std::list<std::unique_ptr<Node>> nodes;
    RTS_UI32 nextId = 0x0837217Du;
    RTS_UI32 nextGateway = 0x423941E2u;
    std::vector<DriverEntry> drivers;
    RTS_UI32 inactivityDefault = kInactivityDefaultMs;
    // Replies dropped without reaching a request: ids of another gateway's
    // requests, and replies to requests already ended (time-out, failure).
    RTS_UI32 foreignReplies = 0;
    RTS_UI32 lateReplies = 0;
    RTS_UI32 timedOutRequests = 0;
    // Comm-driver connects of nodes that went away before the driver answered:
    // request id and driver. The driver's late completion is ended and its
    // connection closed, so that no driver connection is left behind.
    std::vector<std::pair<RTS_UI32, RTS_UI32>> abandonedConnects;
    // Waiting callers receive on their own thread where the driver allows it.
    std::atomic<bool> callerReceives{true};
};

State& ClientState();

// Scope of the component's lock; the lock must exist.
class Locked {
public:
    Locked();
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

bool Started();
// Creates the component's lock when there is none; false when that fails.
bool CreateLock();
Node* FindNode(RTS_UI32 handle);
Request* FindRequest(RTS_UI32 id);
// Takes the next id and a new event, appends the request and copies its record
// fields into *pCaller (when given). Deletes the request and returns kNoMemory
// when the event cannot be created.
RTS_RESULT LinkRequest(Request* req, GwAsyncResult* pCaller);
void UnlinkAndDelete(Request* req);
// Ends a request that is not done yet; the completion is gathered in c.
void EndRequest(Request* req, RTS_RESULT result, Completions& c);
void FailGateway(RTS_UI32 handle, RTS_RESULT result, Completions& c);
// Sets the request's time-out: the caller's (ms, 0 for none) or the node's
// inactivity time-out, counted from now.
void SetTimeout(Request& req, const Node& node, RTS_UI32 callerMs);
// Ends every request whose time-out has passed (connects fail their gateway).
void ExpireRequests(Completions& c);
// Ends the one request when its time-out has passed; the ms left otherwise.
RTS_UI32 ExpireRequest(Request* req, Completions& c);
// Starts the request on a connected, idle node.
RTS_RESULT SendStep(Node& node);
RTS_RESULT ReceiveStep(Node& node);
void Dispatch(RTS_UI32 handle);
// Reads the gateway connection (driver, connection) on this thread and
// dispatches what is complete, at most kMaxMessagesPerCycle messages. With
// bFailNow a failed receive fails the gateway at once, as the cycle would.
// ERR_OK the driver has nothing more, ERR_REQUEST_PENDING more may be left,
// ERR_IN_USE another thread dispatches the node's message now.
RTS_RESULT ReadConnection(RTS_HANDLE hDriver, RTS_HANDLE hConn, bool bFailNow);
// The wait this thread hands a driver when it receives on its own thread.
std::shared_ptr<rts::SysSockWait> ThreadWaiter();
void Cycle();
RTS_RESULT OpenGatewayConnection(Node& node, RTS_UI32 connectId);
void ConnectCallback(GwAsyncResult* pAsyncRes);
// Queues a request on the node (the node must exist): id, event, record, and its
// message at once when the node is connected and idle. Returns ERR_REQUEST_PENDING.
RTS_RESULT QueueRequest(Node& node, Request* req, GwAsyncResult* pCaller);
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
// Frees every node, request and driver and resets the counters (tests only).
void ResetState();
// Off: every waiting caller waits on its request's event alone, and replies
// reach it through the driver's task (tests and benchmarks compare the two).
void SetCallerReceives(bool bOn);

} // namespace rts::gw
