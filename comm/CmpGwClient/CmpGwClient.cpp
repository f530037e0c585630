/*
 * Implements the calls through which a program talks to gateways: connecting, opening and closing
 * channels, sending requests and resolving names and addresses. A Begin call checks its arguments,
 * fills a Request under the lock and passes it on, and the matching End call finds it again by the
 * id in the caller's GwAsyncResult, waits, copies the outputs and deletes it. Connect, open, close
 * and send also accept a null record, in which case they run their own Begin and End and return
 * the final result. Nodes, requests and drivers sit in the shared ClientState(), which is reached
 * under Locked, while waits and driver enumeration callbacks run with the lock released. Drivers
 * must be registered before a connect can name one, and they report back through
 * GWClientConnectionReady.
 */
#include "comm/CmpGwClient/CmpGwClientItf.h"

#include "comm/CmpGwClient/GwEngine.h"
#include "os/SysEvent/SysEventItf.h"
#include "os/SysSem/SysSemItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace rts::gw;

namespace {

// Gateway, channel and driver handles are plain 32-bit numbers cast to the handle type, not
// addresses. A driver handle is the index in the driver list, so the first driver has the value 0
// and a null handle is a valid driver.
RTS_UI32 HandleValue(RTS_HANDLE h) { return (RTS_UI32)(RTS_UINTPTR)h; }
RTS_HANDLE ToHandle(RTS_UI32 v) { return (RTS_HANDLE)(RTS_UINTPTR)v; }

// Writes low byte first whatever the host's byte order: 0x1234 becomes 0x34, 0x12. There is no
// bounds check, so the caller must have sized the vector to at least off + 2.
void Put16(std::vector<RTS_UI8>& b, size_t off, RTS_UI16 v)
{
    b[off] = (RTS_UI8)v;
    b[off + 1] = (RTS_UI8)(v >> 8);
}
// Same order and same precondition as Put16, for four bytes: 1000 (0x3E8) becomes E8 03 00 00.
void Put32(std::vector<RTS_UI8>& b, size_t off, RTS_UI32 v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = (RTS_UI8)(v >> (8 * i));
}

// Carries no data, because its type alone selects ERR_PARAMETER in Start. It must be thrown only
// from code run by Start; Guard has no handler for it and would log it as unhandled.
struct ParamError {};

// No exception leaves the interface: exhausted memory is kNoMemory, anything
// else is logged and ERR_FAILED.
template <typename F>
RTS_RESULT Guard(F f) noexcept
{
    // The function is noexcept, so an exception leaving one of the handlers below would end the
    // program. The handler for exhausted memory must come before the catch-all, since handlers are
    // tried in order.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (...) {
        LogAdd(nullptr, CMPID_CmpGwClient, LOG_EXCEPTION, ERR_FAILED, 0, "UNHANDLED EXCEPTION: %s(%d)\n",
               "CmpGwClientImpl", __LINE__);
        return ERR_FAILED;
    }
}

// Builds the request on the node under the lock and queues it. Build may
// throw ParamError for an argument out of range.
template <typename Build>
RTS_RESULT Start(RTS_HANDLE hGateway, GwAsyncResult* pAsyncRes, Build build)
{
    // Tested before the lock is taken, so a client that is not started answers just as it does for
    // an unknown gateway.
    if (!Started())
        return ERR_GATEWAY_INVALID_HANDLE;
    try {
        Locked l;
        Node* node = FindNode(HandleValue(hGateway));
        if (node == nullptr)
            return ERR_GATEWAY_INVALID_HANDLE;
        auto req = std::make_unique<Request>();
        // The request still belongs to the unique_ptr here, so an error result or an exception
        // from build frees it before anything else can see it.
        RTS_RESULT r = build(*node, *req);
        if (r != ERR_OK)
            return r;
        // release() gives the request away, so it must not be touched or deleted here afterwards,
        // whatever the result. Callers treat ERR_REQUEST_PENDING as the one result that leaves a
        // request to be ended.
        return QueueRequest(*node, req.release(), pAsyncRes);
    } catch (const ParamError&) {
        return ERR_PARAMETER;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (...) {
        LogAdd(nullptr, CMPID_CmpGwClient, LOG_EXCEPTION, ERR_FAILED, 0, "UNHANDLED EXCEPTION: %s(%d)\n",
               "CmpGwClientImpl", __LINE__);
        return ERR_FAILED;
    }
}

// How a caller may receive for a request on its own thread (under the lock):
// the driver's wait and the connection, or nothing while the node has none.
struct Here {
    // A null fn is what tells WaitStep to wait on the event instead, so a default-built Here means
    // that no receiving on this thread is possible.
    PF_GwCommDrvReceiveHere fn = nullptr;
    RTS_HANDLE conn = RTS_INVALID_HANDLE;
    // Shared because the request holds it as well: the request can be deleted while the thread is
    // still waiting, and the waiter must outlive that wait.
    std::shared_ptr<rts::SysSockWait> waiter;
};

// Must be called under the lock, since it reads the node and writes the request. The driver index
// is checked against the list before it is used.
Here HereFor(Request& req)
{
    Node* node = FindNode(req.gw);
    State& s = ClientState();
    if (!s.callerReceives || node == nullptr || node->state == 0 || node->conn == RTS_INVALID_HANDLE ||
        node->driver >= s.drivers.size() || s.drivers[node->driver].receiveHere == nullptr)
        return {};
    Here h{s.drivers[node->driver].receiveHere, node->conn, ThreadWaiter()};
    if (!h.waiter)
        return {};
    // Recorded in the request only after every test has passed, so an empty answer leaves the
    // request's waiter as it was. WaitStep takes the entry out again after the wait.
    req.waiter = h.waiter;
    return h;
}

// The read function handed to the driver's wait. It passes true as the last argument of
// ReadConnection, where the report from ConnectionReady passes false.
RTS_RESULT ReadHere(RTS_HANDLE hDriver, RTS_HANDLE hConn) { return ReadConnection(hDriver, hConn, true); }

// Gone means that no request has the id any more; Failed means that the event wait ended with
// neither a signal nor a time-out.
enum class Step { Gone, Done, Signalled, Waited, Failed };

// One look at the request and one wait of at most ulMaxMs for it: on its
// connection, receiving on this thread where its driver allows, else on its
// event. Done: the request is done (its event's signal not taken here);
// Signalled: the event's signal was taken; Waited: not done yet.
Step WaitStep(RTS_UI32 id, RTS_UI32 ulMaxMs, RTS_HANDLE* phEvent)
{
    // Shortened below to what ExpireRequest returns, but never under 1 ms. With ulMaxMs 200, a
    // return of 50 gives a slice of 50 and a return of 0 gives a slice of 1.
    RTS_UI32 slice = ulMaxMs;
    Here here;
    {
        // Declared before the lock, so it is destroyed after the lock has been released; swapping
        // the two lines would reverse that.
        Completions expired;
        Locked l;
        Request* req = FindRequest(id);
        if (req == nullptr)
            return Step::Gone;
        *phEvent = req->rec.hEvent;
        // When its time-out has passed this call ends the request itself (its
        // completion runs here), so no wait outlasts it, with or without a cycle.
        if (!req->done)
            slice = std::min(slice, std::max<RTS_UI32>(ExpireRequest(req, expired), 1));
        // Tested after ExpireRequest, which may have ended the request a moment ago. The event
        // handle has already been stored for the caller, who needs it to wait for the signal.
        if (req->done)
            return Step::Done;
        here = HereFor(*req);
    }
    if (here.fn != nullptr) {
        // Runs without the lock, so the request may be completed or deleted meanwhile. The pointer
        // from the block above is therefore dropped and the request is looked up again by its id.
        const RTS_RESULT r = here.fn(here.conn, slice, *here.waiter, &ReadHere);
        Locked l;
        Request* req = FindRequest(id);
        // Another thread waiting for the same request may have put its own waiter here in the
        // meantime, so only the waiter of this thread is removed.
        if (req != nullptr && req->waiter == here.waiter)
            req->waiter.reset();
        // Any result other than ERR_OK falls through to the event wait with the same slice. If the
        // request has vanished, Waited is returned and the next step reports Gone.
        if (r == ERR_OK)
            return req != nullptr && req->done ? Step::Done : Step::Waited;
    }
    const RTS_RESULT w = SysEventWait(*phEvent, slice);
    // A time-out is a normal end of a slice and lets the caller look again; any other error is
    // Failed, which stops the caller's loop.
    return w == ERR_OK ? Step::Signalled : w == ERR_TIMEOUT ? Step::Waited : Step::Failed;
}

// The common End: finds the request of the record's id and type (any type
// other than the adjust when type < 0), waits for it outside the lock, and
// hands it to take() under the lock. take() returns ERR_BUFFER_TOO_SMALL to
// keep the request; otherwise the request is released.
template <typename Take>
RTS_RESULT EndCommonImpl(GwAsyncResult* pAsyncRes, int type, Take take)
{
    if (pAsyncRes == nullptr || !Started())
        return ERR_PARAMETER;
    // Copied once, so nothing below reads the caller's record again while waiting.
    const RTS_UI32 id = pAsyncRes->ulRequestId;
    // Stays false when an earlier End got past the wait but kept the request because the reply
    // buffer was too small. Its signal has been used up by then, and waiting again would only run
    // through the one-second allowance below.
    bool wait = false;
    {
        Locked l;
        Request* req = FindRequest(id);
        if (req == nullptr || req->type == kAdjust || (type >= 0 && req->type != (RTS_UI32)type))
            return ERR_PARAMETER;
        // Wait even when done: the completer sets the event after leaving the
        // lock, and the event must not be deleted before that.
        wait = !req->eventConsumed;
    }
    // A done request's event is set right after its completer left the lock;
    // a caller that took that signal itself does not hold End up for longer
    // than a second (the event handle of a released request is refused).
    for (unsigned doneSlices = 0; wait;) {
        // A Waited step matches none of the tests below and goes round again; this loop sets no
        // limit of its own for a request that is not done.
        RTS_HANDLE ev = RTS_INVALID_HANDLE;
        const Step st = WaitStep(id, kEndSliceMs, &ev);
        // Gone here means that the request was released during the wait, for instance by another
        // End on the same record.
        if (st == Step::Gone || st == Step::Failed)
            return ERR_FAILED;
        if (st == Step::Signalled)
            break;
        if (st == Step::Done) {
            // Counts the looks that found the request done but its signal still missing. If
            // kEndSliceMs were 100, the limit would be 10: ten waits of 100 ms, and the eleventh
            // Done leaves the loop, after about one second.
            if (++doneSlices > 1000 / kEndSliceMs)
                break;
            // Done does not take the event's signal, so it is awaited here. This keeps the
            // request, and with it the event, alive until the completer has set it.
            const RTS_RESULT w = SysEventWait(ev, kEndSliceMs);
            if (w == ERR_OK)
                break;
            if (w != ERR_TIMEOUT)
                return ERR_FAILED;
        }
    }
    // take() may add to this while the lock is held. As it is declared outside the locked block,
    // it is destroyed only after the lock has been released.
    Completions c;
    RTS_RESULT result;
    {
        Locked l;
        // Looked up again because the lock was free during the wait. When two threads end the same
        // record, the slower one finds nothing and gets ERR_FAILED.
        Request* req = FindRequest(id);
        if (req == nullptr)
            return ERR_FAILED;
        // Set before take(), so that a repeated End after ERR_BUFFER_TOO_SMALL goes straight to
        // the copy without waiting.
        req->eventConsumed = true;
        // Saved now because the request is deleted before the function returns. This is the End's
        // result; apart from ERR_BUFFER_TOO_SMALL, what take() returns is ignored.
        result = req->result;
        RTS_RESULT t = take(*req, c);
        if (t == ERR_BUFFER_TOO_SMALL)
            return t;
        UnlinkAndDelete(req);
    }
    return result;
}

template <typename Take>
RTS_RESULT EndCommon(GwAsyncResult* pAsyncRes, int type, Take take)
{
    // The whole End runs inside Guard, so an exception from the wait or from take() becomes a
    // result code, and unwinding releases the lock on the way.
    return Guard([&] { return EndCommonImpl(pAsyncRes, type, take); });
}

// The take() for requests whose outcome is just their result code.
RTS_RESULT NoOutputs(Request&, Completions&) { return ERR_OK; }

// Drops a request that its synchronous Begin will not hand out.
void Drop(RTS_UI32 id)
{
    Locked l;
    if (Request* req = FindRequest(id))
        UnlinkAndDelete(req);
}

// Older gateways get shorter resolve payloads with no place for a time-out or flags. A non-zero
// value is refused here rather than left out silently.
bool CheckVersionRule(const Node& node, RTS_UI32 timeout, RTS_UI8 flags)
{
    return node.Version() >= kVersion20 || (timeout == 0 && flags == 0);
}

// Common Begin of the resolves. The callers pass one of the three callback shapes and null for the
// others. A null record is refused, as a resolve has no waiting form. payload is called under the
// lock, because the layout depends on the version of the node, and it returns before this function
// does, so it may refer to the caller's arguments.
template <typename Cb>
RTS_RESULT StartResolve(RTS_HANDLE hGateway, RTS_UI32 type, RTS_UI16 command, RTS_UI32 timeout, RTS_UI8 flags,
                        void* pUser, GwResolveCallback cb1, GwResolveCallback2 cb2, GwResolveCallback3 cb3,
                        GwAsyncResult* pAsyncRes, Cb payload)
{
    if (pAsyncRes == nullptr || (cb1 == nullptr && cb2 == nullptr && cb3 == nullptr))
        return ERR_PARAMETER;
    return Start(hGateway, pAsyncRes, [&](Node& node, Request& req) -> RTS_RESULT {
        if (!CheckVersionRule(node, timeout, flags))
            return ERR_GATEWAY_OPTION_UNSUPPORTED;
        req.type = type;
        req.service = kSvcNameService;
        req.command = command;
        req.resolveUser = pUser;
        req.cb1 = cb1;
        req.cb2 = cb2;
        req.cb3 = cb3;
        req.payload = payload(node.Version() >= kVersion20);
        SetTimeout(req, node, timeout);
        return ERR_OK;
    });
}

// Changes the time-out of a running resolve in two places: in the local request, and at the
// gateway through a second request of type kAdjust. The caller's record names the resolve
// throughout and is still needed for its End.
RTS_RESULT Adjust(RTS_UI32 timeout, GwAsyncResult* pAsyncRes, RTS_UI32 targetType)
{
    if (pAsyncRes == nullptr)
        return ERR_PARAMETER;
    if (!Started())
        return ERR_GATEWAY_NO_REQUEST;
    try {
        Locked l;
        Request* target = FindRequest(pAsyncRes->ulRequestId);
        // A resolve that is already done has no time-out left to move and is answered like an
        // unknown one. The type test stops, for example, a name resolve from being adjusted
        // through the call for addresses.
        if (target == nullptr || target->type != targetType || target->done)
            return ERR_GATEWAY_NO_REQUEST;
        Node* node = FindNode(target->gw);
        if (node == nullptr)
            return ERR_GATEWAY_INVALID_HANDLE;
        // Tested before SetTimeout, so a refused call leaves the resolve's time-out as it was.
        if (node->Version() < kVersion20)
            return ERR_GATEWAY_VERSION_TOO_OLD;
        // The caller's new time-out bounds the target from now on.
        SetTimeout(*target, *node, timeout);
        auto req = std::make_unique<Request>();
        req->type = kAdjust;
        req->service = kSvcNameService;
        req->command = 6;
        // The id of the resolve at 0 and the new time-out at 4. Id 5 with 3000 ms gives 05 00 00
        // 00 B8 0B 00 00.
        req->payload.resize(8);
        Put32(req->payload, 0, target->rec.ulRequestId);
        Put32(req->payload, 4, timeout);
        // Its own zeroed record: the caller's record keeps designating the resolve.
        RTS_RESULT r = QueueRequest(*node, req.release(), nullptr);
        // Pending counts as success because nobody ends an adjust: the caller never receives its
        // id, and EndCommonImpl refuses the type.
        return r == ERR_REQUEST_PENDING ? ERR_OK : r;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

} // namespace

// ---- connect and disconnect ------------------------------------------------------

RTS_RESULT BeginConnectToGateway2(RTS_HANDLE hDriver, RTS_UI32 nParams, GwCommDrvParamValue* pParams,
                                  RTS_UI32 ulInactivityTimeoutMs, RTS_HANDLE* phGateway, GwAsyncResult* pAsyncRes)
{
    if (!Started())
        return ERR_NOT_INITIALIZED;
    if (pAsyncRes == nullptr) {
        // The pattern of every waiting form here: the call repeats itself with a local record and
        // then runs the End. A result other than ERR_REQUEST_PENDING means that there is nothing
        // to end. The local record is fit for this because the End finishes before it goes out of
        // scope.
        GwAsyncResult own{};
        RTS_RESULT r = BeginConnectToGateway2(hDriver, nParams, pParams, ulInactivityTimeoutMs, phGateway, &own);
        if (r != ERR_REQUEST_PENDING)
            return r;
        return EndConnectToGateway(&own, phGateway);
    }
    // Declared outside the lock's scope, so what FailGateway collects is destroyed after the lock
    // is released. From here on phGateway is unused: an asynchronous caller receives the handle
    // from EndConnectToGateway.
    Completions c;
    try {
        Locked l;
        State& s = ClientState();
        const RTS_UI32 drv = HandleValue(hDriver);
        if (drv >= s.drivers.size())
            return ERR_PARAMETER;
        auto node = std::make_unique<Node>();
        node->handle = s.nextGateway++;
        // Keeps 0 from being used as a gateway handle: when the counter has wrapped round to 0,
        // the next number is taken.
        if (node->handle == 0)
            node->handle = s.nextGateway++;
        node->driver = drv;
        node->inactivityMs = ulInactivityTimeoutMs != 0 ? ulInactivityTimeoutMs : s.inactivityDefault;
        // The reference stays good after the push_back, because the list holds the pointer and the
        // node itself does not move when the list grows.
        Node& n = *node;
        s.nodes.push_back(std::move(node));
        auto req = std::make_unique<Request>();
        req->type = kConnect;
        req->gw = n.handle;
        // A connect is carried out by the driver call below and is linked without QueueRequest, so
        // it is marked as sent from the start.
        req->sent = true;
        Request* rq = req.release();
        SetTimeout(*rq, n, 0);
        RTS_RESULT r = LinkRequest(rq, pAsyncRes);
        if (r != ERR_OK) {
            FailGateway(n.handle, ERR_FAILED, c);
            return r;
        }
        n.connectId = rq->rec.ulRequestId;
        // The driver's record carries the request's id, not its address, so it holds no pointer
        // that would dangle once the request is deleted.
        rq->driverRec.pUser = (void*)(RTS_UINTPTR)rq->rec.ulRequestId;
        rq->driverRec.pfCallback = RTS_NOTHROW_FN(ConnectCallback);
        const GwCommDrvOps& ops = s.drivers[drv].ops;
        // The handle is kept by value because the node may be gone when the driver returns; after
        // the call the node is looked up by it and n is no longer used.
        const RTS_UI32 handle = n.handle;
        r = ops.CommDrvBeginConnect != nullptr ? ops.CommDrvBeginConnect(nParams, pParams, &n.conn, &rq->driverRec)
                                               : ERR_FAILED;
        // The driver finishes later and reports through ConnectCallback. The node is marked only
        // if it still exists.
        if (r == ERR_REQUEST_PENDING) {
            if (Node* pending = FindNode(handle))
                pending->driverPending = true;
            return r;
        }
        Node* still = FindNode(handle);
        if (r == ERR_OK && still != nullptr) {
            // The driver connected at once, so the opening step is started here. The caller still
            // gets ERR_REQUEST_PENDING, since the connect request remains to be ended.
            r = OpenGatewayConnection(*still, rq->rec.ulRequestId);
            if (r == ERR_OK)
                return ERR_REQUEST_PENDING;
            if (ops.CommDrvClose != nullptr)
                ops.CommDrvClose(still->conn);
            // Cleared after the close, because Disconnect closes whatever connection a node still
            // shows.
            still->conn = RTS_INVALID_HANDLE;
        }
        // Reached with ERR_OK only when the driver succeeded but the node has disappeared. The
        // caller must not read that as a connect that worked.
        if (r == ERR_OK)
            r = ERR_FAILED;
        // The caller will get a result other than pending and so will not call End; the request
        // has to be deleted here.
        UnlinkAndDelete(rq);
        FailGateway(handle, r, c);
        return r;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

RTS_RESULT BeginConnectToGateway(RTS_HANDLE hDriver, RTS_UI32 nParams, GwCommDrvParamValue* pParams,
                                 RTS_HANDLE* phGateway, GwAsyncResult* pAsyncRes)
{
    // An inactivity time of 0 selects the client's default.
    return BeginConnectToGateway2(hDriver, nParams, pParams, 0, phGateway, pAsyncRes);
}

RTS_RESULT EndConnectToGateway(GwAsyncResult* pAsyncRes, RTS_HANDLE* phGateway)
{
    // The type is tested as by every End: a wrong record must not end, and fail
    // the gateway of, someone else's request.
    return EndCommon(pAsyncRes, kConnect, [&](Request& req, Completions& c) {
        // The handle is written only on success. After a failed connect the End also fails the
        // gateway node, so the caller has no handle to disconnect.
        if (req.result == ERR_OK) {
            if (phGateway != nullptr)
                *phGateway = ToHandle(req.gw);
        } else {
            FailGateway(req.gw, req.result, c);
        }
        return ERR_OK;
    });
}

namespace {
// Closes the driver's connection first and then fails the node with its requests. An error from
// the driver's close is only logged: the node is given up all the same and the call returns
// ERR_OK.
RTS_RESULT Disconnect(RTS_HANDLE hGateway)
{
    if (!Started())
        return ERR_GATEWAY_INVALID_HANDLE;
    Completions c;
    {
        Locked l;
        Node* node = FindNode(HandleValue(hGateway));
        if (node == nullptr)
            return ERR_GATEWAY_INVALID_HANDLE;
        if (node->conn != RTS_INVALID_HANDLE && node->driver < ClientState().drivers.size()) {
            const GwCommDrvOps& ops = ClientState().drivers[node->driver].ops;
            RTS_RESULT r = ops.CommDrvClose != nullptr ? ops.CommDrvClose(node->conn) : ERR_OK;
            if (r != ERR_OK)
                LogAdd(nullptr, CMPID_CmpGwClient, LOG_ERROR, r, 0,
                       "GWClient::DisconnectFromGateway : (internal) CommDrvClose returned error %d", (int)r);
            // From here on ConnectionReady no longer matches this node when the driver reports the
            // old connection.
            node->conn = RTS_INVALID_HANDLE;
        }
        // Pending requests end with a failure, never as if they had succeeded.
        FailGateway(HandleValue(hGateway), ERR_GATEWAY_INVALID_HANDLE, c);
    }
    return ERR_OK;
}
} // namespace

RTS_RESULT DisconnectFromGateway(RTS_HANDLE hGateway)
{
    return Guard([&] { return Disconnect(hGateway); });
}

// ---- channels ----------------------------------------------------------------------

RTS_RESULT BeginOpenChannel2(RTS_HANDLE hGateway, PeerAddress addr, GwChannelParams params, RTS_HANDLE* phChannel,
                             RTS_UI32* pdwCommBufferSize, RTS_UI8* pbByteOrder, GwAsyncResult* pAsyncRes)
{
    if (pAsyncRes == nullptr) {
        GwAsyncResult own{};
        RTS_RESULT r = BeginOpenChannel2(hGateway, addr, params, phChannel, pdwCommBufferSize, pbByteOrder, &own);
        if (r != ERR_REQUEST_PENDING)
            return r;
        return EndOpenChannel(&own, phChannel, pdwCommBufferSize, pbByteOrder);
    }
    RTS_RESULT r = Start(hGateway, pAsyncRes, [&](Node&, Request& req) -> RTS_RESULT {
        // The limit of 15 words is what keeps the address inside its 30 bytes of the payload, from
        // 6 to 35.
        if (addr.nCount > MAX_NODEADDR_LEN || (addr.nCount != 0 && addr.pAddress == nullptr))
            throw ParamError{};
        req.type = kOpen;
        req.service = kSvcChannel;
        req.command = 1;
        // Layout: relative flag at 0, offset at 2, word count at 4, address words from 6, buffer
        // size at 36, name from 40. The name has 42 bytes, or 21 characters, so
        // GW_CHANNEL_NAME_LEN must not grow beyond 21. Zero filling ends a short name and clears
        // unused address words.
        req.payload.assign(82, 0);
        Put16(req.payload, 0, (RTS_UI16)addr.bRelative);
        // Cut to 16 bits in two's complement: an offset of -1 is stored as FF FF.
        Put16(req.payload, 2, (RTS_UI16)addr.nRelativeOffset);
        Put16(req.payload, 4, (RTS_UI16)addr.nCount);
        // Copied as bytes and not through Put16, because address words are already held high byte
        // first and must keep that order.
        if (addr.nCount != 0)
            std::memcpy(req.payload.data() + 6, addr.pAddress, 2 * (size_t)addr.nCount);
        Put32(req.payload, 36, params.dwCommBufferSize);
        req.openAsked = params.dwCommBufferSize;
        for (int i = 0; i < GW_CHANNEL_NAME_LEN && params.wszName[i] != 0; ++i)
            Put16(req.payload, 40 + 2 * (size_t)i, params.wszName[i]);
        return ERR_OK;
    });
    LogAdd(nullptr, CMPID_CmpGwClient, LOG_DEBUG, r, 0,
           "BeginOpenChannel: pAsyncRes->ulRequestId=0x%lx, hGateway=0x%p, nResult=%d",
           (long)pAsyncRes->ulRequestId, hGateway, (int)r);
    return r;
}

RTS_RESULT BeginOpenChannel(RTS_HANDLE hGateway, GwNodeAddress addr, GwChannelParams params, RTS_HANDLE* phChannel,
                            RTS_UI32* pdwCommBufferSize, RTS_UI8* pbByteOrder, GwAsyncResult* pAsyncRes)
{
    // The older address type has no relative form, so it is passed on as an absolute address with
    // offset 0.
    PeerAddress peer{0, 0, addr.nCount, addr.pAddress};
    return BeginOpenChannel2(hGateway, peer, params, phChannel, pdwCommBufferSize, pbByteOrder, pAsyncRes);
}

RTS_RESULT EndOpenChannel(GwAsyncResult* pAsyncRes, RTS_HANDLE* phChannel, RTS_UI32* pdwCommBufferSize,
                          RTS_UI8* pbByteOrder)
{
    // Stays invalid unless the open succeeded, so the log line below never shows a channel for a
    // failed one.
    RTS_HANDLE hChannel = RTS_INVALID_HANDLE;
    RTS_RESULT r = EndCommon(pAsyncRes, kOpen, [&](Request& req, Completions&) {
        // On failure none of the outputs is written. Each pointer may be null when the caller does
        // not need that value.
        if (req.result == ERR_OK) {
            hChannel = ToHandle(req.openChannel);
            if (phChannel != nullptr)
                *phChannel = hChannel;
            if (pdwCommBufferSize != nullptr)
                *pdwCommBufferSize = req.openBufferSize;
            if (pbByteOrder != nullptr)
                *pbByteOrder = req.openByteOrder;
        }
        return ERR_OK;
    });
    LogAdd(nullptr, CMPID_CmpGwClient, LOG_DEBUG, r, 0,
           "EndOpenChannel: pAsyncRes->ulRequestId=0x%lx, hChannel=0x%p, nResult=%d",
           (long)(pAsyncRes != nullptr ? pAsyncRes->ulRequestId : 0), hChannel, (int)r);
    return r;
}

RTS_RESULT BeginCloseChannel(RTS_HANDLE hGateway, RTS_HANDLE hChannel, GwAsyncResult* pAsyncRes)
{
    if (pAsyncRes == nullptr) {
        GwAsyncResult own{};
        RTS_RESULT r = BeginCloseChannel(hGateway, hChannel, &own);
        if (r != ERR_REQUEST_PENDING)
            return r;
        return EndCloseChannel(&own);
    }
    RTS_RESULT r = Start(hGateway, pAsyncRes, [&](Node&, Request& req) -> RTS_RESULT {
        req.type = kClose;
        req.service = kSvcChannel;
        req.command = 2;
        req.channel = HandleValue(hChannel);
        // The payload is just the channel number; the same number is also kept in the request
        // itself.
        req.payload.assign(4, 0);
        Put32(req.payload, 0, req.channel);
        return ERR_OK;
    });
    LogAdd(nullptr, CMPID_CmpGwClient, LOG_DEBUG, r, 0,
           "BeginCloseChannel: pAsyncRes->ulRequestId=0x%lx, hGateway=0x%p, hChannel=0x%p, nResult=%d",
           (long)pAsyncRes->ulRequestId, hGateway, hChannel, (int)r);
    return r;
}

RTS_RESULT EndCloseChannel(GwAsyncResult* pAsyncRes)
{
    RTS_RESULT r = EndCommon(pAsyncRes, kClose, NoOutputs);
    LogAdd(nullptr, CMPID_CmpGwClient, LOG_DEBUG, r, 0, "EndCloseChannel: pAsyncRes->ulRequestId=0x%lx, nResult=%d",
           (long)(pAsyncRes != nullptr ? pAsyncRes->ulRequestId : 0), (int)r);
    return r;
}

RTS_RESULT BeginSendRequest(RTS_HANDLE hGateway, RTS_HANDLE hChannel, DataUnit request, DataUnit* pReply,
                            GwAsyncResult* pAsyncRes)
{
    if (pAsyncRes == nullptr) {
        // Only the waiting form needs the reply buffer. The asynchronous form ignores pReply, so
        // the inner call passes null and the buffer goes to EndSendRequest instead.
        if (pReply == nullptr)
            return ERR_PARAMETER;
        GwAsyncResult own{};
        RTS_RESULT r = BeginSendRequest(hGateway, hChannel, request, nullptr, &own);
        if (r != ERR_REQUEST_PENDING)
            return r;
        r = EndSendRequest(&own, pReply);
        // EndSendRequest keeps the request so that the caller can try again with a larger buffer,
        // but here the id is lost with the local record. The request is dropped, and only the
        // needed size remains in pReply->ulCount.
        if (r == ERR_BUFFER_TOO_SMALL)
            Drop(own.ulRequestId);
        return r;
    }
    // A null pointer is accepted for an empty request only.
    if (request.ulCount != 0 && request.pData == nullptr)
        return ERR_PARAMETER;
    return Start(hGateway, pAsyncRes, [&](Node&, Request& req) -> RTS_RESULT {
        req.type = kSend;
        req.service = kSvcChannel;
        req.command = 3;
        req.channel = HandleValue(hChannel);
        req.sendData = request;
        return ERR_OK;
    });
}

RTS_RESULT EndSendRequest(GwAsyncResult* pAsyncRes, DataUnit* pReply)
{
    if (pReply == nullptr)
        return ERR_PARAMETER;
    return EndCommon(pAsyncRes, kSend, [&](Request& req, Completions&) -> RTS_RESULT {
        // Returning ERR_OK here only lets the request be released; the caller still gets the
        // failure, because EndCommonImpl returns the request's own result.
        if (req.result != ERR_OK)
            return ERR_OK;
        const RTS_UI32 needed = (RTS_UI32)req.reply.size();
        // On input ulCount is the capacity, on output the size of the reply. With a 120-byte reply
        // and room for 100, ulCount becomes 120 and the request is kept, so a second End with 120
        // bytes gets the data without another wait. An empty reply fits a null buffer.
        if (pReply->ulCount < needed || (needed != 0 && pReply->pData == nullptr)) {
            pReply->ulCount = needed;
            return ERR_BUFFER_TOO_SMALL;
        }
        if (needed != 0)
            std::memcpy(pReply->pData, req.reply.data(), needed);
        pReply->ulCount = needed;
        return ERR_OK;
    });
}

// ---- name service ------------------------------------------------------------------

namespace {

std::vector<RTS_UI8> AllPayload(bool v2, RTS_UI32 timeout)
{
    // The newer form has four zero bytes and then the time-out at 4; the older one is a single
    // zero byte.
    std::vector<RTS_UI8> p(v2 ? 8 : 1, 0);
    if (v2)
        Put32(p, 4, timeout);
    return p;
}

std::vector<RTS_UI8> NamePayload(bool v2, const RTS_WCHAR* name, size_t n, RTS_UI32 timeout, RTS_UI8 flags)
{
    const size_t head = v2 ? 8 : 2;
    // The header, the characters and a terminating zero, which the zero filling supplies. A name
    // of 3 characters takes 8 + 2 * 4 = 16 bytes in the newer form and 2 + 8 = 10 in the older
    // one.
    std::vector<RTS_UI8> p(head + 2 * (n + 1), 0);
    if (v2) {
        p[1] = flags;
        Put32(p, 4, timeout);
    }
    for (size_t i = 0; i < n; ++i)
        Put16(p, head + 2 * i, name[i]);
    return p;
}

std::vector<RTS_UI8> AddrPayload(bool v2, const RTS_UI16* words, RTS_UI8 n, RTS_UI32 timeout)
{
    // Count in four bytes, then room for 15 words, which ends at 34. The newer form leaves two
    // zero bytes so that the time-out starts at 36. The address field keeps its full size however
    // few words are used.
    std::vector<RTS_UI8> p(v2 ? 40 : 34, 0);
    Put32(p, 0, n);
    if (n != 0)
        std::memcpy(p.data() + 4, words, 2 * (size_t)n);
    if (v2)
        Put32(p, 36, timeout);
    return p;
}

std::vector<RTS_UI8> BlkPayload(bool v2, RTS_UI8 type, RTS_UI8 flags, RTS_UI8 bits, const RTS_UI8* addr,
                                RTS_UI32 timeout)
{
    // Type at 0, flags at 1, the length in bits at 3, the address from 4 to 11 and, in the newer
    // form, the time-out at 12.
    std::vector<RTS_UI8> p(v2 ? 16 : 12, 0);
    p[0] = type;
    p[1] = flags;
    p[3] = bits;
    // Rounds up to whole bytes: 12 bits take 2 bytes and 64 bits take 8. The caller must have
    // limited bits to 64, or the copy would run past the address field.
    const size_t bytes = ((size_t)bits + 7) / 8;
    if (bytes != 0)
        std::memcpy(p.data() + 4, addr, bytes);
    if (v2)
        Put32(p, 12, timeout);
    return p;
}

size_t NameLength(const RTS_WCHAR* name)
{
    size_t n = 0;
    // Reads at most 256 characters. A result of 256 means that no terminator was found among them,
    // which ResolveName refuses; 255 is the longest accepted name.
    while (n <= 255 && name[n] != 0)
        ++n;
    return n;
}

RTS_RESULT ResolveName(const RTS_WCHAR* pwszName, RTS_HANDLE hGateway, RTS_UI32 timeout, RTS_UI8 flags,
                       void* pUser, GwResolveCallback cb1, GwResolveCallback3 cb3, GwAsyncResult* pAsyncRes)
{
    if (pwszName == nullptr)
        return ERR_PARAMETER;
    const size_t n = NameLength(pwszName);
    if (n > 255)
        return ERR_PARAMETER;
    // The name is copied into the payload before this returns, so the caller may release it after
    // the Begin.
    return StartResolve(hGateway, kResolveName, 2, timeout, flags, pUser, cb1, nullptr, cb3, pAsyncRes,
                        [&](bool v2) { return NamePayload(v2, pwszName, n, timeout, flags); });
}

RTS_RESULT ResolveAddr(RTS_UI8 nWords, const RTS_UI16* pWords, RTS_HANDLE hGateway, RTS_UI32 timeout, void* pUser,
                       GwResolveCallback2 cb2, GwResolveCallback3 cb3, GwAsyncResult* pAsyncRes)
{
    // Guards the copy in AddrPayload, whose address field holds 15 words. An address of no words
    // is accepted and may be null.
    if (nWords > MAX_NODEADDR_LEN || (nWords != 0 && pWords == nullptr))
        return ERR_PARAMETER;
    return StartResolve(hGateway, kResolveAddr, 3, timeout, 0, pUser, nullptr, cb2, cb3, pAsyncRes,
                        [&](bool v2) { return AddrPayload(v2, pWords, nWords, timeout); });
}

RTS_RESULT ResolveBlk(RTS_UI8 type, RTS_UI8 flags, RTS_UI8 bits, const RTS_UI8* pAddress, RTS_HANDLE hGateway,
                      RTS_UI32 timeout, void* pUser, GwResolveCallback2 cb2, GwResolveCallback3 cb3,
                      GwAsyncResult* pAsyncRes)
{
    if (bits > 64 || (bits != 0 && pAddress == nullptr))
        return ERR_PARAMETER;
    // The flags are part of the address and go into both payload forms. They are therefore not
    // passed to the version rule, which sees 0, so an older gateway refuses only a time-out.
    return StartResolve(hGateway, kResolveBlkDrv, 5, timeout, 0, pUser, nullptr, cb2, cb3, pAsyncRes,
                        [&](bool v2) { return BlkPayload(v2, type, flags, bits, pAddress, timeout); });
}

} // namespace

RTS_RESULT BeginIncrementalResolveAllNodes(RTS_HANDLE hGateway, void* pUser, GwResolveCallback pfCallback,
                                           GwAsyncResult* pAsyncRes)
{
    // Without a time-out or flags the version rule lets this form through to older gateways as
    // well, and the payload shrinks to fit them.
    return StartResolve(hGateway, kResolveAll, 1, 0, 0, pUser, pfCallback, nullptr, nullptr, pAsyncRes,
                        [](bool v2) { return AllPayload(v2, 0); });
}

RTS_RESULT BeginIncrementalResolveAllNodes2(RTS_HANDLE hGateway, void* pUser, GwResolveCallback2 pfCallback,
                                            GwAsyncResult* pAsyncRes)
{
    return StartResolve(hGateway, kResolveAll, 1, 0, 0, pUser, nullptr, pfCallback, nullptr, pAsyncRes,
                        [](bool v2) { return AllPayload(v2, 0); });
}

RTS_RESULT BeginIncrementalResolveAllNodes3(RTS_HANDLE hGateway, RTS_UI32 ulTimeoutMs, void* pUser,
                                            GwResolveCallback3 pfCallback, GwAsyncResult* pAsyncRes)
{
    // A non-zero time-out gives ERR_GATEWAY_OPTION_UNSUPPORTED on a gateway older than kVersion20.
    return StartResolve(hGateway, kResolveAll, 1, ulTimeoutMs, 0, pUser, nullptr, nullptr, pfCallback, pAsyncRes,
                        [&](bool v2) { return AllPayload(v2, ulTimeoutMs); });
}

RTS_RESULT EndIncrementalResolveAllNodes(GwAsyncResult* pAsyncRes)
{
    // Passing the type makes a record from another kind of request fail with ERR_PARAMETER and
    // leaves that request untouched.
    return EndCommon(pAsyncRes, kResolveAll, NoOutputs);
}

RTS_RESULT BeginIncrementalResolveName(const RTS_WCHAR* pwszName, RTS_HANDLE hGateway, void* pUser,
                                       GwResolveCallback pfCallback, GwAsyncResult* pAsyncRes)
{
    return ResolveName(pwszName, hGateway, 0, 0, pUser, pfCallback, nullptr, pAsyncRes);
}

RTS_RESULT BeginIncrementalResolveName3(const RTS_WCHAR* pwszName, RTS_HANDLE hGateway, RTS_UI32 ulTimeoutMs,
                                        RTS_UI8 byFlags, void* pUser, GwResolveCallback3 pfCallback,
                                        GwAsyncResult* pAsyncRes)
{
    // Flags fall under the version rule just as the time-out does: either one being non-zero needs
    // a gateway of kVersion20 or later.
    return ResolveName(pwszName, hGateway, ulTimeoutMs, byFlags, pUser, nullptr, pfCallback, pAsyncRes);
}

RTS_RESULT EndIncrementalResolveName(GwAsyncResult* pAsyncRes) { return EndCommon(pAsyncRes, kResolveName, NoOutputs); }

RTS_RESULT BeginResolveAddress(RTS_UI8 nWords, const RTS_UI16* pWords, RTS_HANDLE hGateway, void* pUser,
                               GwResolveCallback2 pfCallback, GwAsyncResult* pAsyncRes)
{
    return ResolveAddr(nWords, pWords, hGateway, 0, pUser, pfCallback, nullptr, pAsyncRes);
}

RTS_RESULT BeginResolveAddress3(RTS_UI8 nWords, const RTS_UI16* pWords, RTS_HANDLE hGateway, RTS_UI32 ulTimeoutMs,
                                void* pUser, GwResolveCallback3 pfCallback, GwAsyncResult* pAsyncRes)
{
    return ResolveAddr(nWords, pWords, hGateway, ulTimeoutMs, pUser, nullptr, pfCallback, pAsyncRes);
}

RTS_RESULT EndResolveAddress(GwAsyncResult* pAsyncRes) { return EndCommon(pAsyncRes, kResolveAddr, NoOutputs); }

RTS_RESULT BeginResolveBlockDriverAddress(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits, const RTS_UI8* pAddress,
                                          RTS_HANDLE hGateway, void* pUser, GwResolveCallback2 pfCallback,
                                          GwAsyncResult* pAsyncRes)
{
    return ResolveBlk(byType, byFlags, byBits, pAddress, hGateway, 0, pUser, pfCallback, nullptr, pAsyncRes);
}

RTS_RESULT BeginResolveBlockDriverAddress3(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits, const RTS_UI8* pAddress,
                                           RTS_HANDLE hGateway, RTS_UI32 ulTimeoutMs, void* pUser,
                                           GwResolveCallback3 pfCallback, GwAsyncResult* pAsyncRes)
{
    return ResolveBlk(byType, byFlags, byBits, pAddress, hGateway, ulTimeoutMs, pUser, nullptr, pfCallback,
                      pAsyncRes);
}

RTS_RESULT EndResolveBlockDriverAddress(GwAsyncResult* pAsyncRes)
{
    return EndCommon(pAsyncRes, kResolveBlkDrv, NoOutputs);
}

// The four adjust calls differ only in the type they accept; a record of another type gives
// ERR_GATEWAY_NO_REQUEST.
RTS_RESULT AdjustIncrementalResolveAllNodesTimeout(RTS_UI32 t, GwAsyncResult* p) { return Adjust(t, p, kResolveAll); }
RTS_RESULT AdjustIncrementalResolveNameTimeout(RTS_UI32 t, GwAsyncResult* p) { return Adjust(t, p, kResolveName); }
RTS_RESULT AdjustResolveAddressTimeout(RTS_UI32 t, GwAsyncResult* p) { return Adjust(t, p, kResolveAddr); }
RTS_RESULT AdjustResolveBlockDriverAddressTimeout(RTS_UI32 t, GwAsyncResult* p) { return Adjust(t, p, kResolveBlkDrv); }

// ---- status, drivers, version -------------------------------------------------------

RTS_RESULT GetRequestStatus(GwAsyncResult* pAsyncRes, RTS_UI16* pwStatus, RTS_UI8* pbyScale, RTS_I32* piDone,
                            RTS_I32* piTotal)
{
    // What the caller sees for an unknown request: status 0, nothing done and a total of -1. These
    // are written even when the call returns ERR_PARAMETER.
    RTS_UI16 status = 0;
    RTS_I32 done = 0, total = -1;
    bool found = false;
    if (pAsyncRes != nullptr && Started()) {
        Locked l;
        // Only reads the request: it neither waits nor releases it, so it can be called repeatedly
        // until the End. The scale, unlike the other outputs, is left unchanged when no request is
        // found.
        if (Request* req = FindRequest(pAsyncRes->ulRequestId)) {
            found = true;
            status = req->status;
            done = (RTS_I32)req->bytesDone;
            total = (RTS_I32)req->bytesTotal;
            if (pbyScale != nullptr)
                *pbyScale = req->scale;
        }
    }
    if (pwStatus != nullptr)
        *pwStatus = status;
    if (piDone != nullptr)
        *piDone = done;
    if (piTotal != nullptr)
        *piTotal = total;
    return found ? ERR_OK : ERR_PARAMETER;
}

namespace {

// A copy of the registry, taken under the lock; the callbacks run without it.
std::vector<DriverEntry> CopyDrivers()
{
    std::vector<DriverEntry> copy;
    if (!Started())
        return copy;
    try {
        Locked l;
        copy = ClientState().drivers;
    } catch (const std::bad_alloc&) {
        // With no memory for the copy the enumeration is simply empty; no error reaches the
        // caller.
        copy.clear();
    }
    return copy;
}

template <typename Call>
void EnumDrivers(Call call)
{
    // The copy must live until the last callback has returned, since the name and the parameter
    // list passed below point into it. A callback must copy whatever it wants to keep.
    std::vector<DriverEntry> drivers = CopyDrivers();
    for (size_t i = 0; i < drivers.size(); ++i) {
        const DriverEntry& d = drivers[i];
        GwCommDrvParamList list{(RTS_UI32)d.params.size(), d.params.data()};
        // The handle is the position in the list, the same number that registration gave out. The
        // flag marks the last driver: with three drivers it is 0, 0, 1. With no drivers there is
        // no call at all, and so no last mark either.
        call(ToHandle((RTS_UI32)i), d.guid, d.name.c_str(), list, (RTS_UI8)(i + 1 == drivers.size() ? 1 : 0),
             d.value);
    }
}

} // namespace

void EnumCommDrivers(PF_GwEnumCommDrv pfCallback)
{
    if (pfCallback != nullptr)
        EnumDrivers([&](auto... a) { pfCallback(a...); });
}

void EnumCommDrivers2(PF_GwEnumCommDrv2 pfCallback, void* pUser)
{
    if (pfCallback != nullptr)
        EnumDrivers([&](auto... a) { pfCallback(pUser, a...); });
}

RTS_RESULT GWClientEnumCommDrivers(PF_GwEnumCommDrv pfCallback)
{
    // The result is ERR_OK even for a null callback or an empty list, so it does not tell whether
    // a driver was found.
    EnumCommDrivers(pfCallback);
    return ERR_OK;
}

RTS_RESULT GWClientEnumCommDrivers2(PF_GwEnumCommDrv2 pfCallback, void* pUser)
{
    EnumCommDrivers2(pfCallback, pUser);
    return ERR_OK;
}

RTS_RESULT GetInterfaceVersion(RTS_UI16* pwMajor, RTS_UI16* pwMinor)
{
    // Both outputs are required; if either is null, neither is written.
    if (pwMajor == nullptr || pwMinor == nullptr)
        return ERR_PARAMETER;
    *pwMajor = 1;
    *pwMinor = 9;
    return ERR_OK;
}

RTS_RESULT GWClientRegisterCommDrv(GwCommDrvOps* pOps, GwCommDrvDesc* pDesc, RTS_HANDLE* phDriver)
{
    if (pOps == nullptr || pDesc == nullptr || phDriver == nullptr)
        return ERR_FAILED;
    State& s = ClientState();
    // Registration does not ask for Started(), so it makes sure itself that the lock exists before
    // taking it.
    if (!CreateLock())
        return ERR_FAILED;
    try {
        Locked l;
        if (s.drivers.size() >= GW_MAX_COMMDRIVERS) {
            LogAdd(nullptr, CMPID_CmpGwClient, LOG_ERROR, ERR_FAILED, 0,
                   "GWCLIENT: Cannot register more then %d communication drivers", GW_MAX_COMMDRIVERS);
            return ERR_FAILED;
        }
        // Filled completely before it joins the list, so running out of memory halfway leaves the
        // registered drivers as they were.
        DriverEntry e;
        e.guid = pDesc->guid;
        if (pDesc->pwszName != nullptr)
            e.name = pDesc->pwszName;
        if (pDesc->pParams != nullptr)
            e.params.assign(pDesc->pParams, pDesc->pParams + pDesc->nParams);
        e.value = pDesc->dwDriverValue;
        e.ops = *pOps;
        // The new entry goes at the end and its index becomes the handle. Entries must not be
        // removed or reordered, as nodes and callers keep these numbers.
        s.drivers.push_back(std::move(e));
        *phDriver = ToHandle((RTS_UI32)(s.drivers.size() - 1));
        return ERR_OK;
    } catch (const std::bad_alloc&) {
        return ERR_FAILED;
    }
}

RTS_RESULT rts::gw::RegisterReceiveHere(RTS_HANDLE hDriver, PF_GwCommDrvReceiveHere pfReceiveHere)
{
    if (!Started())
        return ERR_PARAMETER;
    Locked l;
    const RTS_UI32 drv = HandleValue(hDriver);
    if (drv >= ClientState().drivers.size())
        return ERR_PARAMETER;
    // Passing null turns receiving on the caller's thread off for this driver, and waits then use
    // the request's event.
    ClientState().drivers[drv].receiveHere = pfReceiveHere;
    return ERR_OK;
}

RTS_RESULT rts::gw::AwaitRequest(const GwAsyncResult* pAsyncRes, RTS_UI32 ulWaitMs)
{
    if (pAsyncRes == nullptr || !Started())
        return ERR_PARAMETER;
    return Guard([&]() -> RTS_RESULT {
        const RTS_UI32 id = pAsyncRes->ulRequestId;
        {
            Locked l;
            Request* req = FindRequest(id);
            if (req == nullptr || req->type == kAdjust)
                return ERR_PARAMETER;
        }
        RTS_HANDLE ev = RTS_INVALID_HANDLE;
        // Makes one step only and leaves the request in place. ERR_OK says that the request is
        // done, which includes one that has just run into its time-out; whether it succeeded is
        // learned from the End.
        switch (WaitStep(id, ulWaitMs, &ev)) {
        case Step::Done:
            return ERR_OK;
        case Step::Signalled:
            // The signal is End's to take: it is given back.
            SysEventSet(ev);
            return ERR_OK;
        case Step::Waited:
            return ERR_TIMEOUT;
        // A request that has disappeared and a failed event wait are reported alike.
        default:
            return ERR_PARAMETER;
        }
    });
}

namespace {
RTS_RESULT ConnectionReady(RTS_HANDLE hDriver, RTS_HANDLE hConn, RTS_UI32 dwDirection)
{
    if (!Started())
        return ERR_OK;
    if (dwDirection == 0) {
        Locked l;
        for (auto& n : ClientState().nodes) {
            // Connection handles come from the drivers, so two drivers may use the same value;
            // driver and connection must both match.
            if (n->driver != HandleValue(hDriver) || n->conn != hConn)
                continue;
            // Nothing is sent on a node that is still in state 0 or is dispatching at the moment.
            if (n->state != 0 && !n->dispatching)
                SendStep(*n);
            break;
        }
    } else if (dwDirection == 1) {
        // A readable connection is read until the driver has nothing more: only a
        // receive that comes up short asks the driver to report the connection
        // again, so a message left behind would wait for the cycle. The messages
        // one report takes are bounded as a cycle's are.
        ReadConnection(hDriver, hConn, false);
    }
    return ERR_OK;
}
} // namespace

RTS_RESULT GWClientConnectionReady(RTS_HANDLE hDriver, RTS_HANDLE hConn, RTS_UI32 dwDirection)
{
    // The result is dropped and the driver is told ERR_OK in every case, including an unknown
    // connection and an exception caught by Guard.
    Guard([&] { return ConnectionReady(hDriver, hConn, dwDirection); });
    return ERR_OK;
}

// ---- component frame --------------------------------------------------------------

// The exported functions, published in the component's table under the
// "GWClient" names; the lower-case table is empty.
#define CMPGWCLIENT_EXPORTS(BOTH, LC, OWN, C, AS)                                                  \
    AS(EndCloseChannel, "GWClientEndCloseChannel")                                                 \
    AS(BeginCloseChannel, "GWClientBeginCloseChannel")                                             \
    AS(EndOpenChannel, "GWClientEndOpenChannel")                                                   \
    AS(BeginOpenChannel2, "GWClientBeginOpenChannel2")                                             \
    AS(BeginOpenChannel, "GWClientBeginOpenChannel")                                               \
    AS(GetRequestStatus, "GWClientGetRequestStatus")                                               \
    AS(EndSendRequest, "GWClientEndSendRequest")                                                   \
    AS(BeginSendRequest, "GWClientBeginSendRequest")                                               \
    AS(EndResolveAddress, "GWClientEndResolveAddress")                                             \
    AS(AdjustResolveAddressTimeout, "GWClientAdjustResolveAddressTimeout")                         \
    AS(BeginResolveAddress3, "GWClientBeginResolveAddress3")                                       \
    AS(BeginResolveAddress, "GWClientBeginResolveAddress")                                         \
    AS(EndResolveBlockDriverAddress, "GWClientEndResolveBlockDriverAddress")                       \
    AS(AdjustResolveBlockDriverAddressTimeout, "GWClientAdjustResolveBlockDriverAddressTimeout")   \
    AS(BeginResolveBlockDriverAddress3, "GWClientBeginResolveBlockDriverAddress3")                 \
    AS(BeginResolveBlockDriverAddress, "GWClientBeginResolveBlockDriverAddress")                   \
    AS(EndIncrementalResolveName, "GWClientEndIncrementalResolveName")                             \
    AS(AdjustIncrementalResolveNameTimeout, "GWClientAdjustIncrementalResolveNameTimeout")         \
    AS(BeginIncrementalResolveName3, "GWClientBeginIncrementalResolveName3")                       \
    AS(BeginIncrementalResolveName, "GWClientBeginIncrementalResolveName")                         \
    AS(EndIncrementalResolveAllNodes, "GWClientEndIncrementalResolveAllNodes")                     \
    AS(AdjustIncrementalResolveAllNodesTimeout, "GWClientAdjustIncrementalResolveAllNodesTimeout") \
    AS(BeginIncrementalResolveAllNodes3, "GWClientBeginIncrementalResolveAllNodes3")               \
    AS(BeginIncrementalResolveAllNodes2, "GWClientBeginIncrementalResolveAllNodes2")               \
    AS(BeginIncrementalResolveAllNodes, "GWClientBeginIncrementalResolveAllNodes")                 \
    AS(DisconnectFromGateway, "GWClientDisconnectFromGateway")                                     \
    AS(EndConnectToGateway, "GWClientEndConnectToGateway")                                         \
    AS(BeginConnectToGateway2, "GWClientBeginConnectToGateway2")                                   \
    AS(BeginConnectToGateway, "GWClientBeginConnectToGateway")                                     \
    C(GWClientEnumCommDrivers2)                                                                    \
    C(GWClientEnumCommDrivers)                                                                     \
    AS(GetInterfaceVersion, "GWClientGetInterfaceVersion")                                         \
    C(GWClientConnectionReady)                                                                     \
    C(GWClientRegisterCommDrv)
CMP_EXPORT_TABLES_ALIASED(CmpGwClient, CMPGWCLIENT_EXPORTS)

namespace {

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR p1, RTS_UINTPTR p2)
{
    // The component system gets ERR_OK whatever HookFunction returns. Guard keeps exceptions from
    // passing into the caller.
    Guard([&] { return HookFunction(ulHook, p1, p2); });
    return ERR_OK;
}

} // namespace

CMP_ENTRY(CmpGwClient, {.pfHook = Hook})
