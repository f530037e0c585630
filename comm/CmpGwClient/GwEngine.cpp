/*
 * Runs the protocol between this client and its gateways: requests are linked into one list,
 * turned into messages, sent in pieces as the comm driver takes them, and matched to replies by
 * request id. Cycle drives it by sending, expiring and then receiving for each node, while
 * ReadConnection lets another thread receive on one connection. Both hand a complete message to
 * Dispatch, which updates or ends the request. The shared state is guarded by one lock;
 * completions are gathered under it and run after it is released. Nodes and requests are therefore
 * looked up again by handle or id after every unlock, never kept as pointers.
 */
#include "comm/CmpGwClient/GwEngine.h"

#include "os/SysEvent/SysEventItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysSem/SysSemItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpByteOrder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace rts::gw {
namespace {

// The separate declaration carries the format attribute, which lets the compiler check the
// arguments against the format string.
void Log(RTS_UI32 cls, RTS_RESULT err, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Log(RTS_UI32 cls, RTS_RESULT err, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogAddArg(nullptr, CMPID_CmpGwClient, cls, err, 0, fmt, args);
    va_end(args);
}

// The outgoing header is 16 little-endian bytes: magic at 0, service at 4, command at 6, id at 8,
// payload length at 12. A received header is laid out differently, with its id at 4.
std::unique_ptr<OutMsg> NewMessage(RTS_UI16 service, RTS_UI16 command, RTS_UI32 id, std::vector<RTS_UI8> payload)
{
    auto m = std::make_unique<OutMsg>();
    StoreLe32(m->header, kMagic);
    StoreLe16(m->header + 4, service);
    StoreLe16(m->header + 6, command);
    StoreLe32(m->header + 8, id);
    StoreLe32(m->header + 12, (RTS_UI32)payload.size());
    m->payload = std::move(payload);
    m->id = id;
    return m;
}

// Builds the request's message now; the send data are copied at this moment.
std::unique_ptr<OutMsg> BuildMessage(const Request& req)
{
    if (req.type == kSend) {
        // A send payload is the channel, the byte count and then the data, so 100 data bytes make
        // a payload of 108 and 124 bytes on the wire. The sum is formed as size_t so that a count
        // near the 32-bit limit does not wrap.
        std::vector<RTS_UI8> p(8 + (size_t)req.sendData.ulCount);
        StoreLe32(p.data(), req.channel);
        StoreLe32(p.data() + 4, req.sendData.ulCount);
        // With a count of zero the data pointer may be null, which memcpy does not accept even for
        // zero bytes.
        if (req.sendData.ulCount != 0)
            std::memcpy(p.data() + 8, req.sendData.pData, req.sendData.ulCount);
        return NewMessage(req.service, req.command, req.rec.ulRequestId, std::move(p));
    }
    // The payload is copied, so the request keeps its own.
    return NewMessage(req.service, req.command, req.rec.ulRequestId, req.payload);
}

// Counts are kept below 0x40000000 by dividing large ones by 8 and recording the shift as the
// scale: a total of 0x40000000 is stored as 0x08000000 with scale 3. The total 0xFFFFFFFF is
// stored unchanged, as SendStep passes it when the size of the reply is not known yet. The engine
// sets status 32 while bytes go out, 34 once the message is out and 33 while the reply comes in.
void SetStatus(Request& req, RTS_UI16 status, RTS_UI32 done, RTS_UI32 total)
{
    req.status = status;
    if (total >= 0x40000000u && total != 0xFFFFFFFFu) {
        req.bytesDone = done >> 3;
        req.bytesTotal = total >> 3;
        req.scale = 3;
    } else {
        req.bytesDone = done;
        req.bytesTotal = total;
        req.scale = 0;
    }
}

// The next unsent request of the node after `after` in list order (from the
// start when `after` is null).
Request* NextUnsent(const Node& node, Request* after)
{
    State& s = ClientState();
    auto it = s.requests.begin();
    if (after != nullptr) {
        auto f = s.byId.find(after->rec.ulRequestId);
        if (f != s.byId.end())
            it = std::next(f->second);
    }
    // A request already ended (timed out) is not sent: its caller may have
    // taken its data back.
    for (; it != s.requests.end(); ++it)
        if ((*it)->gw == node.handle && !(*it)->sent && !(*it)->done)
            return *it;
    return nullptr;
}

// Null when the node's driver index is no longer in the table, as after CH_EXIT2 has cleared it;
// callers then skip the driver or report a failure.
GwCommDrvOps* OpsOf(const Node& node)
{
    State& s = ClientState();
    return node.driver < s.drivers.size() ? &s.drivers[node.driver].ops : nullptr;
}

// One send attempt of count bytes from p; adds what was taken to *pDone.
// Returns ERR_OK when everything offered was taken, ERR_REQUEST_PENDING when less, else the failure.
RTS_RESULT SendPart(Node& node, const RTS_UI8* p, RTS_UI32 count, RTS_UI32* pDone, Request* req, RTS_UI32 total,
                    RTS_UI32 base)
{
    GwCommDrvOps* ops = OpsOf(node);
    if (ops == nullptr || ops->CommDrvSend == nullptr)
        return ERR_FAILED;
    // DataUnit has no const pointer, hence the cast.
    DataUnit du{const_cast<RTS_UI8*>(p), count};
    RTS_UI32 taken = 0;
    RTS_RESULT r = ops->CommDrvSend(node.conn, &du, &taken);
    if (r != ERR_OK)
        return r;
    // The driver's count is limited to what was offered, so the progress counters cannot run past
    // the end of the message.
    taken = std::min(taken, count);
    if (taken > 0) {
        *pDone += taken;
        // Only bytes actually taken count as sending; the keep-alive interval is measured from
        // here.
        node.lastSend = SysTimeGetMs();
        if (req != nullptr)
            SetStatus(*req, 32, base + *pDone, total);
    }
    return taken < count ? ERR_REQUEST_PENDING : ERR_OK;
}

// When a connected node has no message, the next unsent request's message.
void PickNext(Node& node, Request* after)
{
    if (node.out || node.state != 3)
        return;
    Request* next = NextUnsent(node, after);
    if (next != nullptr)
        node.out = BuildMessage(*next);
}

// The longest payload accepted from this node. It rises with the largest buffer size asked for by
// a successfully opened channel and never drops below kMinReplyCap.
RTS_UI32 ReplyCap(const Node& node) { return std::max(kMinReplyCap, node.maxAsked); }

// The request a reply of this node answers: only the node's own requests.
Request* RequestOf(const Node& node, RTS_UI32 id)
{
    Request* req = FindRequest(id);
    return req != nullptr && req->gw == node.handle ? req : nullptr;
}

// The request showed a sign of life: a time-out of the gateway's starts again.
void Renew(Request& req)
{
    if (!req.callerTimeout)
        req.since = SysTimeGetMs();
}

// What the resolve callbacks need, copied from node and request under the lock, because the
// records are walked without it.
struct Delivery {
    bool active = false;
    bool final = false;
    RTS_UI32 id = 0;
    RecordLayout layout = RecordLayout::V20;
    RTS_UI32 version = 0;
    void* user = nullptr;
    GwResolveCallback cb1 = nullptr;
    GwResolveCallback2 cb2 = nullptr;
    GwResolveCallback3 cb3 = nullptr;
};

// Calls the one callback the request was started with; the older forms get fewer of the record's
// fields.
void Visit(void* pCtx, const NodeRecord& r)
{
    const Delivery& d = *static_cast<const Delivery*>(pCtx);
    if (d.cb3 != nullptr)
        d.cb3(d.user, &r.node, &r.parent, &r.info, r.pwszNodeName, r.pwszDeviceName, r.pwszVendorName, r.pszSerial,
              r.pExtra, r.dwExtraLen);
    else if (d.cb2 != nullptr)
        d.cb2(d.user, &r.node, &r.parent, r.info.dwNumChannels, r.info.dwDeviceType, r.info.dwDeviceId,
              r.info.dwDeviceVersion, r.pwszNodeName, r.pwszDeviceName, r.pwszVendorName);
    else if (d.cb1 != nullptr)
        d.cb1(d.user, &r.node, &r.parent, r.info.dwNumChannels, r.info.dwDeviceId, r.pwszNodeName,
              r.pwszDeviceName);
}

// Picks the record layout from request type and gateway version. Below kVersion20, a name resolve
// uses V05 at any version, a resolve of all nodes uses V05 only below 1.0 (0x10000), and the
// remaining combinations use V10.
RecordLayout LayoutFor(RTS_UI32 type, RTS_UI32 version)
{
    if (version >= kVersion20)
        return RecordLayout::V20;
    if (type == kResolveName)
        return RecordLayout::V05;
    if (type == kResolveAll && version < 0x10000)
        return RecordLayout::V05;
    return RecordLayout::V10;
}

// Takes the node through the handshake: in state 1 the reply carries the gateway's version and the
// second connect message is queued; in state 2 the reply makes the node connected (state 3) and
// ends the connect request. FailGateway destroys the node, so nothing here may touch it after such
// a call.
void HandleConnectReply(Node& node, const InMsg& m, Completions& c)
{
    Request* req = nullptr;
    for (Request* r : ClientState().requests)
        if (r->gw == node.handle && r->type == kConnect && !r->done) {
            req = r;
            break;
        }
    // Copied because the node that holds it is gone once FailGateway has run.
    const RTS_UI32 handle = node.handle;
    if (node.state == 1) {
        if (m.Result() != 0) {
            FailGateway(handle, m.Result(), c);
        } else if (m.Length() != 4) {
            FailGateway(handle, ERR_GATEWAY_BAD_REPLY, c);
        } else {
            const RTS_UI16 major = LoadLe16(m.payload.data());
            const RTS_UI16 minor = LoadLe16(m.payload.data() + 2);
            // Version 0.5 becomes 0x5 and version 1.0 becomes 0x10000; a version outside the three
            // accepted ones fails the gateway.
            const RTS_UI32 v = ((RTS_UI32)major << 16) | minor;
            if (v != 0x5 && v != 0x10000 && v != kVersion20) {
                FailGateway(handle, ERR_VERSION, c);
                return;
            }
            node.major = major;
            node.minor = minor;
            node.state = 2;
            if (req != nullptr)
                Renew(*req);
            // In states 1 and 2 any final or interim reply is the connect reply, whatever its id.
            node.out = NewMessage(kSvcGateway, 2, req != nullptr ? req->rec.ulRequestId : m.Id(), {});
        }
        return;
    }
    node.state = 3;
    if (req != nullptr)
        EndRequest(req, ERR_OK, c);
    // Requests queued during the handshake were only linked; the first of them gets its message
    // here, and the next send step sends it.
    PickNext(node, nullptr);
}

} // namespace

// The received header: magic at 0, id at 4, kind at 8, result at 10, payload length at 12. The
// values are meaningful only once all 16 bytes have arrived.
RTS_UI32 InMsg::Magic() const { return LoadLe32(header); }
RTS_UI32 InMsg::Id() const { return LoadLe32(header + 4); }
RTS_UI16 InMsg::Kind() const { return LoadLe16(header + 8); }
RTS_UI16 InMsg::Result() const { return LoadLe16(header + 10); }
RTS_UI32 InMsg::Length() const { return LoadLe32(header + 12); }

namespace {
// One waiter per thread, made on first use and then reused. Completions::Run compares against it
// to recognise a wait of its own thread.
thread_local std::shared_ptr<rts::SysSockWait> t_waiter;
} // namespace

// Null when there is no memory for a waiter, so callers must be able to go on without one.
std::shared_ptr<rts::SysSockWait> ThreadWaiter()
{
    if (!t_waiter) {
        try {
            t_waiter = std::make_shared<rts::SysSockWait>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return t_waiter;
}

// Must be called without the client's lock, since callbacks may call Begin and End. For each
// record the event is set first, then a waiting thread is woken, then the callback runs.
void Completions::Run()
{
    // The list is taken out first, so completions added during a callback do not disturb the walk.
    std::vector<Done> list;
    list.swap(recs);
    for (const Done& d : list) {
        const GwAsyncResult& rec = d.rec;
        if (rec.hEvent != nullptr && rec.hEvent != RTS_INVALID_HANDLE)
            SysEventSet(rec.hEvent);
        // A caller that receives for the request on its own thread looks at
        // it again; this thread's own wait has nothing to learn.
        if (d.waiter && d.waiter != t_waiter)
            d.waiter->Wake();
        if (rec.pfCallback != nullptr) {
            // The callback gets a copy of its own, so whatever it writes into the record stays
            // there.
            GwAsyncResult copy = rec;
            rec.pfCallback(&copy);
        }
    }
}

State& ClientState()
{
    static State s;
    return s;
}

// Holds the client's lock for the life of the object. The lock must exist, so entry points that
// can run before start or after exit test Started first.
Locked::Locked() { SysSemEnter(ClientState().lock); }
Locked::~Locked() { SysSemLeave(ClientState().lock); }

// The lock's handle doubles as the started flag: it is valid from CreateLock until CH_EXIT2 or
// ResetState.
bool Started() { return ClientState().lock != RTS_INVALID_HANDLE; }

// May be called again; an existing lock is kept. A null handle from SysSemCreate is stored as
// RTS_INVALID_HANDLE, so that Started has a single value to test.
bool CreateLock()
{
    State& s = ClientState();
    if (s.lock == RTS_INVALID_HANDLE) {
        s.lock = SysSemCreate(nullptr);
        if (s.lock == RTS_INVALID_HANDLE || s.lock == nullptr) {
            s.lock = RTS_INVALID_HANDLE;
            return false;
        }
        // Taken before a comm driver's lock, never after it; both are of the comm layer.
        SysSemSetRank(s.lock, RTS_RANK_COMM, "CmpGwClient");
    }
    return true;
}

// Call it under the lock; the pointer holds only until the lock is released or the gateway fails.
Node* FindNode(RTS_UI32 handle)
{
    for (auto& n : ClientState().nodes)
        if (n->handle == handle)
            return n.get();
    return nullptr;
}

// Null for an id that is not linked, which is the normal outcome for a request already collected.
// As with FindNode, the pointer is good only under the lock.
Request* FindRequest(RTS_UI32 id)
{
    auto it = ClientState().byId.find(id);
    return it == ClientState().byId.end() ? nullptr : *it->second;
}

// Takes ownership of the request: if no event can be created the request is deleted here, and the
// caller must not touch it again. The list keeps the order in which requests are sent, and byId
// maps each id to its place in that list. A null pCaller means there is no record to fill; event
// and id are still assigned.
RTS_RESULT LinkRequest(Request* req, GwAsyncResult* pCaller)
{
    State& s = ClientState();
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE ev = SysEventCreate(nullptr, &r);
    if (ev == RTS_INVALID_HANDLE || ev == nullptr || r != ERR_OK) {
        delete req;
        return kNoMemory;
    }
    RTS_UI32 id = s.nextId++;
    while (s.byId.count(id) != 0) // after a wrap, never two requests with one id
        id = s.nextId++;
    if (pCaller != nullptr) {
        req->rec.pUser = pCaller->pUser;
        req->rec.pfCallback = pCaller->pfCallback;
    }
    req->rec.hEvent = ev;
    req->rec.ulRequestId = id;
    s.requests.push_back(req);
    s.byId[id] = std::prev(s.requests.end());
    if (pCaller != nullptr) {
        pCaller->hEvent = ev;
        pCaller->ulRequestId = id;
    }
    return ERR_OK;
}

// Frees a request together with its event. The map entry is removed only if it really designates
// this request; the request itself is deleted in either case.
void UnlinkAndDelete(Request* req)
{
    State& s = ClientState();
    auto it = s.byId.find(req->rec.ulRequestId);
    if (it != s.byId.end() && *it->second == req) {
        s.requests.erase(it->second);
        s.byId.erase(it);
    }
    if (req->rec.hEvent != nullptr && req->rec.hEvent != RTS_INVALID_HANDLE)
        SysEventDelete(req->rec.hEvent);
    delete req;
}

// The first result stands; a later call for the same request changes nothing.
void EndRequest(Request* req, RTS_RESULT result, Completions& c)
{
    if (req->done)
        return;
    req->result = result;
    req->done = true;
    // Resolve callbacks are running for this request without the lock. Completing it now would let
    // End release it while its caller's callbacks are still being called, so Dispatch adds the
    // completion after the walk.
    if (req->delivering) {
        req->deferred = true;
        return;
    }
    c.Add(*req);
}

// Removes the node, closes its connection and ends its pending requests with the given result.
// Call it under the lock, and stop any walk over the nodes afterwards, since it erases from that
// list. Requests are ended even if the node is already gone.
void FailGateway(RTS_UI32 handle, RTS_RESULT result, Completions& c)
{
    State& s = ClientState();
    for (auto it = s.nodes.begin(); it != s.nodes.end(); ++it) {
        if ((*it)->handle == handle) {
            // The node takes its driver connection with it, or every failed
            // connect and every lost gateway would leave one open.
            if ((*it)->state == 0 && (*it)->driverPending)
                s.abandonedConnects.emplace_back((*it)->connectId, (*it)->driver);
            // The driver may still complete this connect later. The id and driver are remembered
            // so that ConnectCallback can end it and close the connection it brings.
            GwCommDrvOps* ops = OpsOf(**it);
            if ((*it)->conn != RTS_INVALID_HANDLE && ops != nullptr && ops->CommDrvClose != nullptr)
                ops->CommDrvClose((*it)->conn);
            s.nodes.erase(it);
            break;
        }
    }
    // Mark every pending request done and gather its completion; the walk never
    // leaves the lock, so an End called from a callback cannot free a request
    // under it.
    std::vector<Request*> adjusts;
    for (Request* r : s.requests) {
        if (r->gw != handle || r->done)
            continue;
        if (r->type == kAdjust)
            adjusts.push_back(r); // nobody ends these
        else
            EndRequest(r, result, c);
    }
    // Removed only after the walk, because this erases from the list that was being walked.
    for (Request* r : adjusts)
        UnlinkAndDelete(r);
}

// Sends as much of the node's current message as the driver takes and remembers the position for
// the next call. ERR_OK means the message is out or there was nothing to send; ERR_REQUEST_PENDING
// means the rest must follow later.
RTS_RESULT SendStep(Node& node)
{
    if (node.state == 0)
        return ERR_OK;
    const RTS_UI32 now = SysTimeGetMs();
    if (!node.out) {
        // The unsigned difference stays right when the millisecond counter wraps: now 5 and
        // lastSend 0xFFFFFFFB give 10.
        if (node.state == 3 && (RTS_UI32)(now - node.lastSend) > kKeepAliveMs) {
            node.out = NewMessage(kSvcGateway, 16, ClientState().nextId++, {});
            node.out->keepAlive = true;
        } else {
            return ERR_OK;
        }
    }
    OutMsg& m = *node.out;
    // Null for a keep-alive, and also for a request that was ended and collected while its message
    // was half sent. Such a message is still sent to its end, as a cut one would put the stream
    // out of step.
    Request* req = m.keepAlive ? nullptr : FindRequest(m.id);
    const RTS_UI32 total = (RTS_UI32)m.payload.size() + 16;
    // A small message goes out in one piece: header and payload sent apart
    // reach the gateway as two segments and wake it twice.
    if (m.headerSent == 0 && m.payloadSent == 0 && m.payload.size() <= kOnePieceMax) {
        RTS_UI8 wire[16 + kOnePieceMax];
        std::memcpy(wire, m.header, 16);
        if (!m.payload.empty())
            std::memcpy(wire + 16, m.payload.data(), m.payload.size());
        RTS_UI32 sent = 0;
        RTS_RESULT r = SendPart(node, wire, total, &sent, req, total, 0);
        // The first 16 bytes taken belong to the header: 20 sent means header 16 and payload 4,
        // while 10 sent means header 10 and payload 0. The parts below continue from there on the
        // next call.
        m.headerSent = std::min<RTS_UI32>(sent, 16);
        m.payloadSent = sent - m.headerSent;
        if (r != ERR_OK)
            return r;
    }
    if (m.headerSent < 16) {
        RTS_RESULT r = SendPart(node, m.header + m.headerSent, 16 - m.headerSent, &m.headerSent, req, total, 0);
        if (r != ERR_OK)
            return r;
    }
    if (m.payloadSent < m.payload.size()) {
        // The base of 16 counts the header in the progress, so 100 payload bytes show as 116 of
        // the total.
        RTS_RESULT r = SendPart(node, m.payload.data() + m.payloadSent, (RTS_UI32)m.payload.size() - m.payloadSent,
                                &m.payloadSent, req, total, 16);
        if (r != ERR_OK)
            return r;
    }
    if (req != nullptr) {
        SetStatus(*req, 34, 0, 0xFFFFFFFFu);
        // Keeps NextUnsent from choosing this request again. Renewing here lets the gateway's
        // time-out count from the end of sending rather than from queueing.
        req->sent = true;
        Renew(*req);
    }
    // PickNext acts only when the node has no message, so the finished one is moved aside. If
    // building the next fails, it is put back with its counters full, and the next step sends
    // nothing and only tries PickNext again.
    std::unique_ptr<OutMsg> sentMsg = std::move(node.out);
    try {
        PickNext(node, req);
    } catch (const std::bad_alloc&) {
        node.out = std::move(sentMsg); // completed again by the next send step
    }
    return ERR_OK;
}

RTS_RESULT ReceiveStep(Node& node)
{
    GwCommDrvOps* ops = OpsOf(node);
    if (ops == nullptr || ops->CommDrvReceive == nullptr)
        return ERR_FAILED;
    if (!node.in)
        node.in = std::make_unique<InMsg>();
    InMsg& m = *node.in;
    if (m.headerReceived < 16) {
        const RTS_UI32 want = 16 - m.headerReceived;
        DataUnit du{m.header + m.headerReceived, 0};
        RTS_RESULT r = ops->CommDrvReceive(node.conn, &du, want);
        if (r != ERR_OK)
            return r;
        // Limited to the space offered, whatever count the driver reports.
        const RTS_UI32 got = std::min(du.ulCount, want);
        if (got > 0)
            node.lastReceive = SysTimeGetMs();
        m.headerReceived += got;
        if (m.headerReceived < 16)
            return ERR_REQUEST_PENDING;
    }
    // A wrong magic means the stream is out of step; nothing after it can be trusted.
    if (m.Magic() != kMagic || m.Length() > ReplyCap(node))
        return ERR_GATEWAY_BAD_REPLY;
    Request* req = RequestOf(node, m.Id());
    const RTS_UI32 len = m.Length();
    // A message without payload is complete with its header, and no buffer is made for it.
    if (m.payloadReceived == len)
        return ERR_OK;
    // The buffer grows with the bytes that came, never to a length announced
    // alone; it reaches the exact payload length with the last part.
    if (m.payloadReceived == m.payload.size()) {
        // The size doubles from kReceiveChunk: for a length of five chunks the buffer holds 1, 2,
        // 4 and then 5 chunks, growing only when the previous size is full.
        const size_t grown = std::max<size_t>(2 * m.payload.size(), kReceiveChunk);
        try {
            m.payload.resize(std::min<size_t>(len, grown));
        } catch (const std::bad_alloc&) {
            // Nothing received so far is lost; the next step tries to grow the buffer again.
            return ERR_REQUEST_PENDING;
        }
    }
    const RTS_UI32 want = (RTS_UI32)m.payload.size() - m.payloadReceived;
    DataUnit du{m.payload.data() + m.payloadReceived, 0};
    RTS_RESULT r = ops->CommDrvReceive(node.conn, &du, want);
    if (r != ERR_OK)
        return r;
    const RTS_UI32 got = std::min(du.ulCount, want);
    if (got > 0) {
        node.lastReceive = SysTimeGetMs();
        m.payloadReceived += got;
        // Progress reports and discarded messages are not the reply being received.
        if (req != nullptr && m.Kind() != kKindProgress && m.Kind() != kKindDiscard) {
            SetStatus(*req, 33, m.payloadReceived + 16, len + 16);
            Renew(*req);
        }
    }
    return m.payloadReceived == len ? ERR_OK : ERR_REQUEST_PENDING;
}

// Handles the complete message in node.in. The caller must have set node.dispatching, which keeps
// Cycle and ReadConnection off this node, so its messages are handled one at a time and in order.
// Reply handling runs under the lock, resolve callbacks without it, and completions at the very
// end.
void Dispatch(RTS_UI32 handle)
{
    Completions c;
    Delivery d;
    std::unique_ptr<InMsg> msg;
    {
        Locked l;
        Node* node = FindNode(handle);
        // The gateway failed in the meantime and took its message with it.
        if (node == nullptr)
            return;
        if (!node->in || !node->in->Complete()) {
            node->dispatching = false;
            return;
        }
        msg = std::move(node->in);
        const RTS_UI16 kind = msg->Kind();
        Request* req = kind == kKindDiscard ? nullptr : FindRequest(msg->Id());
        if (req != nullptr && req->gw != handle) {
            // Another gateway's request: this gateway cannot end, fail or feed it.
            req = nullptr;
            ++ClientState().foreignReplies;
        }
        if (kind == kKindDiscard) {
            // dropped unread
        } else if (kind == kKindProgress) {
            if (req == nullptr)
                Log(LOG_ERROR, ERR_OK, "Received reply for unknown request id %d)", (int)msg->Id());
            else if (msg->Length() >= 12) {
                // Requiring 12 bytes covers the fields read below, the last at offset 10; a
                // shorter report is ignored.
                Renew(*req);
                // The gateway's own status and counts, as it reports them.
                req->bytesDone = LoadLe32(msg->payload.data());
                req->bytesTotal = LoadLe32(msg->payload.data() + 4);
                req->status = LoadLe16(msg->payload.data() + 8);
                req->scale = msg->payload[10];
            }
        } else if (kind != kKindFinal && kind != kKindInterim) {
            // unknown kinds are dropped
        } else if (node->state == 1 || node->state == 2) {
            HandleConnectReply(*node, *msg, c);
        } else if (req == nullptr) {
            Log(LOG_ERROR, ERR_OK, "Received reply for unknown request id %d)", (int)msg->Id());
        } else if (req->done) {
            // a reply to a request that a failure or its time-out already ended
            ++ClientState().lateReplies;
        } else if (req->type == kResolveAll || req->type == kResolveName || req->type == kResolveBlkDrv ||
                   req->type == kResolveAddr) {
            const bool final = kind == kKindFinal;
            // An error in a partial reply leaves the request waiting for its final one; only an
            // error in the final reply ends it, as ERR_FAILED.
            if (msg->Result() != 0) {
                if (final)
                    EndRequest(req, ERR_FAILED, c);
                else
                    Log(LOG_ERROR, msg->Result(),
                        "GWClient: Received a partial reply for resolve request with result=0x%x. The reply is "
                        "ignored.",
                        (unsigned)msg->Result());
            } else if (msg->Length() >= 4) {
                d.active = true;
                d.final = final;
                d.id = req->rec.ulRequestId;
                d.version = node->Version();
                d.layout = LayoutFor(req->type, d.version);
                // Matches the V05 layout that LayoutFor chose: a name resolve on a 1.0 gateway is
                // walked as version 5, not 0x10000.
                if (req->type == kResolveName && d.version < kVersion20)
                    d.version = 5;
                d.user = req->resolveUser;
                d.cb1 = req->cb1;
                d.cb2 = req->cb2;
                d.cb3 = req->cb3;
                // From here until the walk is over, EndRequest only marks the request and leaves
                // the completion to the code below.
                req->delivering = true;
                Renew(*req);
            } else if (final) {
                // A final reply too short to hold records ends the resolve successfully without
                // calling the callback.
                EndRequest(req, ERR_OK, c);
            }
        } else if (kind == kKindFinal || req->type != kAdjust) {
            // A final or an interim reply ends a channel request; only a final one ends an adjust.
            const RTS_RESULT res = msg->Result();
            switch (req->type) {
            case kOpen:
                if (res != 0) {
                    EndRequest(req, res, c);
                } else if (msg->Length() != 12) {
                    EndRequest(req, ERR_GATEWAY_BAD_REPLY, c);
                } else {
                    req->openChannel = LoadLe32(msg->payload.data());
                    req->openBufferSize = LoadLe32(msg->payload.data() + 4);
                    req->openByteOrder = msg->payload[8];
                    // Raised before the open completes, so replies on the new channel already meet
                    // the larger limit.
                    node->maxAsked = std::max(node->maxAsked, req->openAsked);
                    EndRequest(req, ERR_OK, c);
                }
                break;
            case kClose:
                EndRequest(req, res, c);
                break;
            case kSend:
                if (res != 0) {
                    EndRequest(req, res, c);
                } else {
                    // Moved rather than copied; nothing after this reads the message's payload on
                    // this path.
                    req->reply = std::move(msg->payload);
                    EndRequest(req, ERR_OK, c);
                }
                break;
            case kAdjust:
                // An adjust request is never collected by an End call, so its reply simply removes
                // it.
                UnlinkAndDelete(req);
                break;
            default:
                Log(LOG_ERROR, ERR_FAILED, "%s(%d): Unknown request type in HandleReplyChecked.\n", "CmpGwClient",
                    __LINE__);
                EndRequest(req, ERR_FAILED, c);
                break;
            }
        }
    }
    if (d.active) {
        // The message is owned by this function, which keeps the texts and addresses given to the
        // callbacks valid during the walk although the lock is not held.
        WalkNodeRecords(msg->payload.data(), msg->payload.size(), d.layout, d.version, Visit, &d);
        Locked l;
        // Looked up again by id, because the lock was released during the walk.
        Request* req = FindRequest(d.id);
        if (req != nullptr) {
            req->delivering = false;
            // The request was ended during the walk, for example by a time-out or a lost gateway;
            // its result is already stored and only the completion is owed. Otherwise a final
            // reply ends it now, and after a partial one it stays pending.
            if (req->deferred) {
                req->deferred = false;
                c.Add(*req);
            } else if (d.final && !req->done) {
                EndRequest(req, ERR_OK, c);
            }
        }
    }
    {
        Locked l;
        // The node is released before the completions run, so its next message can be received
        // while callbacks are busy.
        if (Node* node = FindNode(handle))
            node->dispatching = false;
    }
    msg.reset();
    c.Run();
}

// Reads and dispatches up to kMaxMessagesPerCycle messages of one connection on the calling
// thread. ERR_OK means nothing complete is left to take or there is no such connection, ERR_IN_USE
// that another thread is dispatching for it, and ERR_REQUEST_PENDING that the limit was reached
// and more may be waiting.
RTS_RESULT ReadConnection(RTS_HANDLE hDriver, RTS_HANDLE hConn, bool bFailNow)
{
    const RTS_UI32 driver = (RTS_UI32)(RTS_UINTPTR)hDriver;
    for (unsigned taken = 0; taken < kMaxMessagesPerCycle; ++taken) {
        Completions failed;
        RTS_UI32 dispatch = 0;
        {
            Locked l;
            Node* node = nullptr;
            for (auto& n : ClientState().nodes)
                if (n->driver == driver && n->conn == hConn) {
                    node = n.get();
                    break;
                }
            if (node == nullptr || node->state == 0)
                return ERR_OK;
            if (node->dispatching)
                return ERR_IN_USE;
            const RTS_RESULT r = ReceiveStep(*node);
            if (r == ERR_REQUEST_PENDING)
                return ERR_OK;
            if (r != ERR_OK) {
                // Without bFailNow the node is left in place, and the next Cycle receives on it
                // again and decides by that result.
                if (bFailNow)
                    FailGateway(node->handle, r, failed);
                return ERR_OK;
            }
            node->dispatching = true;
            dispatch = node->handle;
        }
        Dispatch(dispatch);
    }
    return ERR_REQUEST_PENDING;
}

// One round of the comm task. Sending comes first, then time-outs, then receiving, with the lock
// released for every dispatch and completion.
void Cycle()
{
    if (!Started())
        return;
    {
        Locked l;
        for (auto& n : ClientState().nodes) {
            // The count limits each node to kMaxMessagesPerCycle messages per round, so one busy
            // gateway cannot hold up the others or the task.
            n->cycleMessages = 0;
            if (n->state != 0 && !n->dispatching)
                SendStep(*n);
        }
    }
    {
        Completions c;
        {
            Locked l;
            ExpireRequests(c);
        }
        c.Run();
    }
    // Each pass handles one message or one failure and then starts again from the first node,
    // because the node list may change once the lock is released. The loop ends when a pass finds
    // neither.
    for (;;) {
        Completions c;
        RTS_UI32 dispatch = 0;
        bool again = false;
        {
            Locked l;
            for (auto& n : ClientState().nodes) {
                Node& node = *n;
                if (node.state == 0 || node.dispatching || node.cycleMessages >= kMaxMessagesPerCycle)
                    continue;
                RTS_RESULT r = ReceiveStep(node);
                if (r == ERR_OK) {
                    node.dispatching = true;
                    ++node.cycleMessages;
                    dispatch = node.handle;
                    break;
                }
                if (r == ERR_REQUEST_PENDING) {
                    const RTS_UI32 now = SysTimeGetMs();
                    // A message that stops half way holds the stream for ever,
                    // whatever the gateway's version.
                    const bool midMessage = node.in && node.in->headerReceived > 0;
                    // Gateways older than kVersion20 may stay silent between messages without
                    // being failed; only a message that has begun puts them under the inactivity
                    // limit.
                    if ((node.Version() >= kVersion20 || midMessage) &&
                        SysTimeAgeMs(now, node.lastReceive) > node.inactivityMs) {
                        Log(LOG_ERROR, ERR_GATEWAY_TIMEOUT,
                            "GWClient: Gateway timed out: CurrentTime:%d, Lastime:%d, Timeout:%d", (int)now,
                            (int)node.lastReceive, (int)node.inactivityMs);
                        // This erases the node from the list being walked, so the walk must stop
                        // at once.
                        FailGateway(node.handle, ERR_GATEWAY_TIMEOUT, c);
                        again = true;
                        break;
                    }
                    continue;
                }
                FailGateway(node.handle, r, c);
                again = true;
                break;
            }
        }
        c.Run();
        if (dispatch != 0) {
            Dispatch(dispatch);
            continue;
        }
        if (!again)
            break;
    }
}

// Starts the handshake on a fresh driver connection by queueing its first message, which the next
// send step sends. The state changes only after the message exists, so a lack of memory leaves the
// node in state 0.
RTS_RESULT OpenGatewayConnection(Node& node, RTS_UI32 connectId)
{
    try {
        std::vector<RTS_UI8> p(4);
        StoreLe32(p.data(), 2);
        node.out = NewMessage(kSvcGateway, 1, connectId, std::move(p));
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    node.lastSend = node.lastReceive = SysTimeGetMs();
    node.state = 1;
    return ERR_OK;
}

namespace {
// A driver connect whose node went away: the driver's connect is ended and a
// connection it made is closed again. Under the lock.
bool EndAbandonedConnect(RTS_UI32 id, GwAsyncResult* pAsyncRes)
{
    State& s = ClientState();
    auto it = std::find_if(s.abandonedConnects.begin(), s.abandonedConnects.end(),
                           [&](const auto& e) { return e.first == id; });
    if (it == s.abandonedConnects.end())
        return false;
    // True from here on, even if the driver is no longer registered: the id was an abandoned
    // connect and must not be looked up as a live request.
    const RTS_UI32 driver = it->second;
    s.abandonedConnects.erase(it);
    if (driver >= s.drivers.size())
        return true;
    const GwCommDrvOps& ops = s.drivers[driver].ops;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (ops.CommDrvEndConnect != nullptr && ops.CommDrvEndConnect(pAsyncRes, &h) == ERR_OK &&
        h != RTS_INVALID_HANDLE && ops.CommDrvClose != nullptr)
        ops.CommDrvClose(h);
    return true;
}
} // namespace

// The driver calls this when its connect is done. The record's user value holds the request id
// rather than a pointer, so a late call finds either the live request or none.
void ConnectCallback(GwAsyncResult* pAsyncRes)
{
    if (pAsyncRes == nullptr || !Started())
        return;
    Completions c;
    try {
        Locked l;
        const RTS_UI32 id = (RTS_UI32)(RTS_UINTPTR)pAsyncRes->pUser;
        // Checked first, because the failed request may still be linked until its End. Treating it
        // as live would find no node, and the driver's new connection would stay open.
        if (EndAbandonedConnect(id, pAsyncRes))
            return;
        Request* req = FindRequest(id);
        if (req == nullptr || req->type != kConnect) {
            Log(LOG_ERROR, ERR_FAILED, "GWClient DLL: ConnectCallback called with non existent request");
            return;
        }
        Node* node = FindNode(req->gw);
        if (node == nullptr) {
            EndRequest(req, ERR_FAILED, c);
        } else {
            // Cleared before the driver's connect is ended, so that a later failure of the node
            // does not list it as abandoned.
            node->driverPending = false;
            GwCommDrvOps* ops = OpsOf(*node);
            RTS_RESULT r = ops != nullptr && ops->CommDrvEndConnect != nullptr
                               ? ops->CommDrvEndConnect(&req->driverRec, &node->conn)
                               : ERR_FAILED;
            if (r == ERR_OK)
                r = OpenGatewayConnection(*node, req->rec.ulRequestId);
            if (r != ERR_OK)
                EndRequest(req, r, c);
        }
    } catch (...) {
        // Exceptions stop here instead of passing into the driver that made the call.
        Log(LOG_ERROR, ERR_FAILED, "Unexpected exception in %s(%d)\n", "CmpGwClientImpl", __LINE__);
    }
}

// A caller's time-out gets kReplyAllowanceMs on top and is never renewed; zero selects the node's
// inactivity time, which activity renews.
void SetTimeout(Request& req, const Node& node, RTS_UI32 callerMs)
{
    req.callerTimeout = callerMs != 0;
    // Added in 64 bits: a caller's 0xFFFFFFFF plus the allowance would wrap to a short time in 32
    // bits, whereas here it is cut to 0x7FFFFFFF.
    const RTS_UI64 ms = callerMs != 0 ? (RTS_UI64)callerMs + kReplyAllowanceMs : node.inactivityMs;
    // Ages are counted up to 2^31 - 1 ms; a longer time-out never passes.
    req.timeoutMs = (RTS_UI32)std::min<RTS_UI64>(ms, 0x7FFFFFFFu);
    req.since = SysTimeGetMs();
}

// Returns the milliseconds until the request expires, or 0 if it is done, has no time-out or has
// just been expired. An expired adjust request is deleted, so the pointer must not be used after a
// result of 0.
RTS_UI32 ExpireRequest(Request* req, Completions& c)
{
    if (req->done || req->timeoutMs == 0)
        return 0;
    const RTS_UI32 age = SysTimeAgeMs(SysTimeGetMs(), req->since);
    // The limit itself is still in time: with a time-out of 5000 and an age of 4990 the result is
    // 11, after which the age is 5001 and has passed it.
    if (age <= req->timeoutMs)
        return req->timeoutMs - age + 1;
    State& s = ClientState();
    Log(LOG_ERROR, ERR_GATEWAY_TIMEOUT, "GWClient: Request 0x%x got no reply within %u ms",
        (unsigned)req->rec.ulRequestId, (unsigned)req->timeoutMs);
    if (req->type == kAdjust) {
        UnlinkAndDelete(req);
    } else if (req->type == kConnect && FindNode(req->gw) != nullptr) {
        // A connect that does not finish leaves nothing usable behind.
        FailGateway(req->gw, ERR_GATEWAY_TIMEOUT, c);
        ++s.timedOutRequests;
    } else {
        EndRequest(req, ERR_GATEWAY_TIMEOUT, c);
        ++s.timedOutRequests;
    }
    return 0;
}

void ExpireRequests(Completions& c)
{
    // Ids, not pointers: failing a gateway removes its adjust requests.
    std::vector<RTS_UI32> ids;
    for (Request* r : ClientState().requests)
        if (!r->done)
            ids.push_back(r->rec.ulRequestId);
    // An id no longer found belongs to a request removed by an earlier step of this loop.
    for (RTS_UI32 id : ids)
        if (Request* r = FindRequest(id))
            ExpireRequest(r, c);
}

// Takes ownership of the request and must be called under the lock. ERR_REQUEST_PENDING means it
// is queued; after any other result it has been deleted.
RTS_RESULT QueueRequest(Node& node, Request* req, GwAsyncResult* pCaller)
{
    req->gw = node.handle;
    if (req->timeoutMs == 0)
        SetTimeout(*req, node, 0);
    RTS_RESULT r = LinkRequest(req, pCaller);
    if (r != ERR_OK)
        return r;
    // An idle connected node starts sending at once instead of waiting for the next cycle.
    // Otherwise the request waits in the list until PickNext reaches it.
    if (!node.out && node.state == 3) {
        try {
            node.out = BuildMessage(*req);
        } catch (const std::bad_alloc&) {
            UnlinkAndDelete(req);
            return kNoMemory;
        }
        SendStep(node);
    }
    return ERR_REQUEST_PENDING;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    State& s = ClientState();
    switch (ulHook) {
    case CH_INIT2: {
        CreateLock();
        RTS_I32 v = (RTS_I32)kInactivityDefaultMs;
        SettgGetIntValue("CmpGwClient", "InactivityTimeoutMs", &v, (RTS_I32)kInactivityDefaultMs, 0);
        // A negative setting turns into a very large unsigned value, so -1 ends up at
        // kInactivityMaxMs and not at the minimum.
        RTS_UI32 t = (RTS_UI32)v;
        if (t < kInactivityMinMs || t > kInactivityMaxMs) {
            t = t < kInactivityMinMs ? kInactivityMinMs : kInactivityMaxMs;
            Log(LOG_INFO, ERR_OK, "Invalid configuration for inactivity timeout. Using <timeout>%d</timeout> ms",
                (int)t);
        }
        s.inactivityDefault = t;
        break;
    }
    case CH_COMM_CYCLE:
        Cycle();
        break;
    case CH_EXIT_COMM:
        if (Started()) {
            Locked l;
            for (auto& n : s.nodes) {
                GwCommDrvOps* ops = OpsOf(*n);
                if (n->conn != RTS_INVALID_HANDLE && ops != nullptr && ops->CommDrvClose != nullptr)
                    ops->CommDrvClose(n->conn);
                // Connections are closed while the drivers are still registered; marking them
                // invalid keeps FailGateway from closing them a second time.
                n->conn = RTS_INVALID_HANDLE;
            }
        }
        break;
    case CH_EXIT2:
        if (Started()) {
            Completions c;
            {
                Locked l;
                // With the table empty OpsOf returns null, so failing the gateways below no longer
                // calls into a driver.
                s.drivers.clear();
                // Each call erases the front node, which ends the loop.
                while (!s.nodes.empty())
                    FailGateway(s.nodes.front()->handle, ERR_FAILED, c);
            }
            // Runs before the lock is deleted, because callbacks may call End, which needs it.
            c.Run();
            SysSemDelete(s.lock);
            s.lock = RTS_INVALID_HANDLE;
        }
        break;
    default:
        break;
    }
    return ERR_OK;
}

// Returns the client to its initial state. Requests are deleted without completion, so no event is
// set and no callback runs. It takes no lock and deletes it at the end, so no other thread may be
// using the client.
void ResetState()
{
    State& s = ClientState();
    for (Request* r : s.requests) {
        if (r->rec.hEvent != nullptr && r->rec.hEvent != RTS_INVALID_HANDLE)
            SysEventDelete(r->rec.hEvent);
        delete r;
    }
    s.requests.clear();
    s.byId.clear();
    s.nodes.clear();
    s.drivers.clear();
    s.nextId = 0x0837217Du;
    s.nextGateway = 0x423941E2u;
    s.inactivityDefault = kInactivityDefaultMs;
    s.foreignReplies = s.lateReplies = s.timedOutRequests = 0;
    s.abandonedConnects.clear();
    s.callerReceives = true;
    if (s.lock != RTS_INVALID_HANDLE) {
        SysSemDelete(s.lock);
        s.lock = RTS_INVALID_HANDLE;
    }
}

void SetCallerReceives(bool bOn) { ClientState().callerReceives = bOn; }

} // namespace rts::gw
