/*
 * Serves the controller's end of layer-4 channels, turning packets into whole requests for a
 * service callback and cutting its replies into numbered blocks. Handle sends meta packets to the
 * open and close code and others to their channel, where request blocks are assembled until
 * Complete stores the reply. Pump does the timed sending, both at the end of a block's visit and
 * from Tick, so Tick has to be called regularly for retransmissions, delays and keep-alives to
 * happen. Configuration and counters are shared by reference, and outgoing blocks are built in one
 * buffer used by all channels.
 */
#include "SimChannel.h"

#include <algorithm>

namespace simctl {

// The packet must already hold its 8 header bytes. The field is zeroed first because the checksum
// covers the whole packet, itself included.
void SealMeta(Bytes& packet)
{
    SetU32(&packet[4], 0);
    SetU32(&packet[4], Crc32(packet));
}

bool MetaCrcOk(const uint8_t* p, size_t n)
{
    if (n < 8)
        return false;
    // Works on a copy because the field has to be zero while the checksum is computed and the
    // input is read-only.
    Bytes copy(p, p + n);
    SetU32(&copy[4], 0);
    return Crc32(copy) == GetU32(p + 4);
}

// cfg and stats are kept by reference, so they must outlive the server, and a changed fault
// applies from the next call on. The send and service callbacks run while a channel reference or
// iterator is in use, so they must not remove channels.
ChannelServer::ChannelServer(Config& cfg, Stats& stats, SendFn send, ServiceIntoFn service, LogFn log)
    : cfg_(cfg), stats_(stats), send_(std::move(send)), service_(std::move(service)), log_(std::move(log)),
      rng_(std::random_device{}())
{
}

ChannelServer::ChannelServer(Config& cfg, Stats& stats, SendFn send, ServiceFn service, LogFn log)
    : ChannelServer(cfg, stats, std::move(send),
                    ServiceIntoFn([fn = std::move(service)](const Bytes& r, Bytes& out) { out = fn(r); }),
                    std::move(log))
{
}

std::vector<uint16_t> ChannelServer::ChannelIds() const
{
    std::vector<uint16_t> ids;
    for (const auto& [id, ch] : channels_)
        ids.push_back(id);
    return ids;
}

void ChannelServer::Handle(int conn, const Bytes& peer, const uint8_t* p, size_t n, uint32_t now)
{
    if (n < 2)
        return;
    if (p[0] >= 0x80) {
        HandleMeta(conn, peer, p, n, now);
        return;
    }
    if (n < 8)
        return;
    // Id, peer and check value must all match; otherwise the packet is dropped without an answer
    // and does not count as a sign of life for the idle time-out.
    auto it = channels_.find(GetU16(p + 2));
    if (it == channels_.end() || it->second.peer != peer || GetU32(p + 4) != it->second.check)
        return;
    Channel& ch = it->second;
    ch.conn = conn; // a reconnected client is answered on its new connection
    ch.lastRecv = now;
    HandleBlock(ch, p, n, now);
    Pump(ch, now);
}

void ChannelServer::HandleMeta(int conn, const Bytes& peer, const uint8_t* p, size_t n, uint32_t now)
{
    if (!MetaCrcOk(p, n))
        return;
    if (p[0] == kMetaOpen) {
        HandleOpen(conn, peer, p, n, now);
        return;
    }
    // Channel id at offset 8, reason at 10, check value at 12. The close is counted and logged
    // even when it matches no channel, and it gets no reply.
    if (p[0] == kMetaClose && n >= 16) {
        ++stats_.closesIn;
        const uint16_t id = GetU16(p + 8);
        log_("l4 close channel " + std::to_string(id) + " reason " + std::to_string(GetU16(p + 10)));
        auto it = channels_.find(id);
        if (it != channels_.end() && it->second.check == GetU32(p + 12) && it->second.peer == peer)
            Forget(it);
    }
}

void ChannelServer::HandleOpen(int conn, const Bytes& peer, const uint8_t* p, size_t n, uint32_t now)
{
    if (n < 20)
        return;
    ++stats_.openRequests;
    const Faults& f = cfg_.faults;
    if (f.silent || f.openMode == OpenMode::Ignore)
        return;
    const uint32_t reqId = GetU32(p + 8);
    const uint32_t requested = GetU32(p + 12);
    const uint8_t words = p[16];
    log_("l4 open request " + std::to_string(reqId) + " size " + std::to_string(requested) + " words " +
         std::to_string(words));

    // A client that repeats its request gets the same response again instead of a second channel.
    // Only responses that created a channel are stored, so a refused request is judged afresh each
    // time.
    auto cached = responses_.find(reqId);
    if (cached != responses_.end()) {
        send_(conn, peer, cached->second);
        ++stats_.openResponses;
        return;
    }

    uint16_t result = 0;
    uint16_t id = 0;
    uint32_t granted = std::min(requested, cfg_.maxCommBuffer);
    uint32_t check = 0;
    bool create = true;
    if (f.openMode == OpenMode::Refuse || f.openMode == OpenMode::RefuseResources) {
        result = f.openMode == OpenMode::Refuse ? 1 : 2;
        granted = 0;
        create = false;
    } else if (f.openMode == OpenMode::ReuseChannelId && !channels_.empty()) {
        id = channels_.begin()->first;
        check = channels_.begin()->second.check;
        create = false;
        cfg_.faults.openMode = OpenMode::Answer; // once: the client's new request gets a fresh channel
    }
    // Goes past the configured limit too: with a limit of 512000, a request for 1000000 is granted
    // 1004096 here instead of 512000.
    if (f.openMode == OpenMode::GrantMore)
        granted = requested + 4096;
    if (create) {
        // Skips 0 when the 16-bit counter wraps, and ids still in use. The check value is likewise
        // drawn again until it is not 0.
        while (id == 0 || channels_.count(id))
            id = nextId_++;
        while (check == 0)
            check = uint32_t(rng_());
        Channel ch;
        ch.id = id;
        ch.check = check;
        ch.words = words;
        ch.blockSize = BlockSizeFor(words);
        ch.granted = granted;
        ch.conn = conn;
        ch.peer = peer;
        ch.lastRecv = now;
        ch.lastSend = now;
        channels_[id] = std::move(ch);
    }

    // The response is 28 bytes long, with the result at offset 12 and the channel id at 14. Forget
    // reads the id back from offset 14, so the two must change together.
    Bytes r;
    PutU8(r, kMetaOpenResponse);
    PutU8(r, 0);
    PutU16(r, kChannelVersion);
    PutU32(r, 0);
    PutU32(r, reqId);
    PutU16(r, result);
    PutU16(r, id);
    PutU32(r, granted);
    PutU8(r, cfg_.bigEndian ? 1 : 0);
    PutU8(r, words);
    PutU16(r, 0);
    PutU32(r, check);
    SealMetaReply(r);
    if (create)
        responses_[reqId] = r;
    send_(conn, peer, r);
    ++stats_.openResponses;
}

bool ChannelServer::CloseFromServer(uint16_t channelId, uint16_t reason, uint32_t now)
{
    auto it = channels_.find(channelId);
    if (it == channels_.end())
        return false;
    Bytes c;
    PutU8(c, kMetaClosedByPeer);
    PutU8(c, 0);
    PutU16(c, kChannelVersion);
    PutU32(c, 0);
    PutU16(c, channelId);
    PutU16(c, reason);
    PutU32(c, it->second.check);
    SealMetaReply(c);
    send_(it->second.conn, it->second.peer, c);
    ++stats_.closesOut;
    // Comes last because the notice needs the channel's connection, peer and check value.
    Forget(it);
    return true;
}

void ChannelServer::SealMetaReply(Bytes& packet) const
{
    SealMeta(packet);
    if (cfg_.faults.badMetaCrc)
        packet[4] ^= 0x01;
}

void ChannelServer::Forget(std::map<uint16_t, Channel>::iterator it)
{
    const uint16_t id = it->first;
    channels_.erase(it);
    // Stored responses naming this channel go with it; otherwise a repeated open request would be
    // answered with the id of a channel that no longer exists.
    std::erase_if(responses_, [id](const auto& r) { return GetU16(r.second.data() + 14) == id; });
}

void ChannelServer::HandleBlock(Channel& ch, const uint8_t* p, size_t n, uint32_t now)
{
    const uint8_t type = p[0];
    if (type == kBlockKeepAlive) {
        ++stats_.keepAlivesIn;
        return;
    }
    if (type == kBlockAck) {
        if (n < 12)
            return;
        ++stats_.acksIn;
        TakeAck(ch, GetU32(p + 8));
        return;
    }
    if (type != kBlockData || n < 16)
        return;
    ++stats_.blocksIn;
    // Taken before the turn check below: the first block of the next request can carry the
    // acknowledgement that finishes the previous reply, and is then accepted in the same visit.
    TakeAck(ch, GetU32(p + 12));
    if (ch.sending || ch.replyPending)
        return; // not the client's turn
    const uint32_t b = GetU32(p + 8);
    // Numbers start at 1, as lastInOrder starts at 0. With lastInOrder 5, block 6 is taken now, 7
    // to 21 are stored, and 22 or above is not kept. All of them still cause an acknowledgement of
    // what is in order.
    if (b <= ch.lastInOrder) {
        ++stats_.duplicateBlocksIn;
    } else if (b == ch.lastInOrder + 1) {
        TakeInOrder(ch, p, n, now);
        for (auto it = ch.early.find(ch.lastInOrder + 1); it != ch.early.end() && ch.rxStarted;
             it = ch.early.find(ch.lastInOrder + 1)) {
            // Moved out and erased before use, since completing the request clears the early map.
            // A block that is then rejected is also gone, so the next lookup fails and the loop
            // ends.
            Bytes pkt = std::move(it->second);
            ch.early.erase(it);
            TakeInOrder(ch, pkt.data(), pkt.size(), now);
        }
    } else if (b - ch.lastInOrder <= kReceiveSlots) {
        ++stats_.outOfOrderBlocksIn;
        ch.early[b] = Bytes(p, p + n);
    }
    // Every data block is acknowledged in this visit: by the reply's first
    // block when the request is complete and the reply leaves at once (it
    // carries the acknowledgement number), else by an acknowledgement.
    ch.ackOwed = true;
}

// A block rejected here leaves lastInOrder unchanged, so the acknowledgement repeats the old
// number and the client can send the block again. A first block restarts the assembly, even in the
// middle of a message.
void ChannelServer::TakeInOrder(Channel& ch, const uint8_t* p, size_t n, uint32_t now)
{
    const bool first = (p[1] & kFlagFirst) != 0;
    size_t at = 16;
    if (first) {
        if (n < 24)
            return;
        const uint32_t size = GetU32(p + 16);
        if (size > ch.granted)
            return;
        ch.rxStarted = true;
        ch.rxSize = size;
        ch.rxCrc = GetU32(p + 20);
        ch.rx.clear();
        at = 24;
    } else if (!ch.rxStarted) {
        return;
    }
    const size_t len = n - at;
    // With block size 504 and a 1000-byte request, the blocks carry 480, 488 and 32 bytes; the
    // third is a short packet and passes because 32 is exactly the rest.
    const size_t rest = ch.rxSize - ch.rx.size();
    // every block but the last fills the block size; the last holds exactly the rest
    if (len > rest || (n < ch.blockSize && len != rest))
        return;
    ch.rx.insert(ch.rx.end(), p + at, p + n);
    ch.lastInOrder = GetU32(p + 8);
    if (ch.rx.size() == ch.rxSize)
        Complete(ch, now);
}

void ChannelServer::Complete(Channel& ch, uint32_t now)
{
    ch.rxStarted = false;
    ch.early.clear();
    // The blocks have already advanced lastInOrder, so they are acknowledged although the request
    // is dropped without a reply.
    if (Crc32(ch.rx) != ch.rxCrc) {
        ++stats_.badRequestCrc;
        log_("l4 request with a wrong CRC-32 on channel " + std::to_string(ch.id));
        ch.rx.clear();
        return;
    }
    ++stats_.requestsIn;
    service_(ch.rx, reply_);
    ch.rx.clear();
    if (reply_.empty() || reply_.size() > ch.granted)
        return;
    // not sending, so the channel's last reply is spent: its buffer takes the next one
    std::swap(ch.tx, reply_);
    ch.txAssigned = 0;
    ch.inFlight.clear();
    ch.replyPending = true;
    // The reply is only scheduled here. With no delay, the Pump call that ends Handle starts it in
    // the same visit.
    ch.replyAt = now + cfg_.faults.replyDelayMs;
    if (cfg_.faults.lateReply != 0 && stats_.requestsIn == cfg_.faults.lateReply)
        ch.replyAt += cfg_.faults.lateReplyMs;
}

void ChannelServer::TakeAck(Channel& ch, uint32_t ack)
{
    if (!ch.sending)
        return;
    // Acknowledgements are cumulative: with 4, 5 and 6 in flight, number 5 leaves only 6. The
    // reply counts as done only once everything is assigned and no held or late block is still
    // waiting.
    std::erase_if(ch.inFlight, [ack](const Slot& s) { return s.number <= ack; });
    if (ch.inFlight.empty() && ch.txAssigned == ch.tx.size() && ch.held.empty() && ch.late.empty()) {
        ch.sending = false;
        ch.tx.clear();
        ++stats_.repliesDone;
    }
}

void ChannelServer::BlockHeader(Bytes& b, const Channel& ch, uint8_t type, uint8_t flags) const
{
    const Faults& f = cfg_.faults;
    b.clear();
    PutU8(b, type);
    PutU8(b, uint8_t(flags | (f.clientFlag ? kFlagClient : 0)));
    PutU16(b, ch.id);
    PutU32(b, f.badCheckValue ? ch.check + 1 : ch.check);
}

// Built anew from the reply text for each send, so a retransmission carries the current
// acknowledgement number. The slot's position and length must stay within ch.tx.
const Bytes& ChannelServer::DataBlock(const Channel& ch, const Slot& s)
{
    const bool first = s.pos == 0;
    Bytes& b = block_;
    BlockHeader(b, ch, kBlockData, first ? kFlagFirst : 0);
    PutU32(b, s.number);
    PutU32(b, ch.lastInOrder);
    if (first) {
        PutU32(b, uint32_t(ch.tx.size()));
        PutU32(b, Crc32(ch.tx) ^ (cfg_.faults.badMessageCrc ? 1u : 0u));
    }
    b.insert(b.end(), ch.tx.begin() + s.pos, ch.tx.begin() + s.pos + s.len);
    return b;
}

void ChannelServer::Emit(Channel& ch, const Bytes& data, uint32_t now)
{
    if (cfg_.faults.silent)
        return;
    send_(ch.conn, ch.peer, data);
    ch.lastSend = now;
}

void ChannelServer::SendAck(Channel& ch, uint32_t now)
{
    if (cfg_.faults.silent)
        return;
    Bytes& a = block_;
    BlockHeader(a, ch, kBlockAck, 0);
    PutU32(a, ch.lastInOrder);
    Emit(ch, a, now);
    ++stats_.acksOut;
}

void ChannelServer::Pump(Channel& ch, uint32_t now)
{
    const Faults& f = cfg_.faults;
    // The signed difference keeps the comparison right when the millisecond counter wraps: now 5
    // and replyAt 0xFFFFFFF0 give 21, so the reply is due.
    if (ch.replyPending && int32_t(now - ch.replyAt) >= 0) {
        ch.replyPending = false;
        ch.sending = true;
    }
    if (ch.sending) {
        // Only the oldest block is repeated, at most once per call; later ones wait until it is
        // acknowledged and they move to the front.
        if (!ch.inFlight.empty() && now - ch.inFlight.front().sentAt >= cfg_.rtoMs) {
            Slot& s = ch.inFlight.front();
            s.sentAt = now;
            Emit(ch, DataBlock(ch, s), now);
            ++stats_.blocksOut;
            ++stats_.retransmissions;
        }
        while (ch.inFlight.size() < cfg_.window && ch.txAssigned < ch.tx.size()) {
            Slot s{ch.nextBlock++, ch.txAssigned, 0, now};
            const uint32_t room = ch.blockSize - 16 - (s.pos == 0 ? 8 : 0);
            s.len = std::min<uint32_t>(room, uint32_t(ch.tx.size()) - s.pos);
            ch.txAssigned += s.len;
            ch.inFlight.push_back(s);
            // Counts first sends over all channels, lost ones included but not retransmissions, so
            // a block fault strikes once. A fault number of 0 matches nothing, as counting starts
            // at 1.
            const uint32_t k = ++firstSends_;
            if (k == f.dropBlock)
                continue; // lost: the retransmission time-out repairs it
            const Bytes& blk = DataBlock(ch, s);
            if (k == f.reorderBlock) {
                ch.held = blk;
                continue;
            }
            if (k == f.delayBlock) {
                ch.late = blk;
                ch.lateAt = now + f.blockDelayMs;
                continue;
            }
            Emit(ch, blk, now);
            ++stats_.blocksOut;
            // Reached only if the first block really went out now. When it was dropped, held or
            // delayed, the acknowledgement stays owed and leaves by itself below.
            if (s.pos == 0)
                ch.ackOwed = false;
            if (k == f.duplicateBlock) {
                Emit(ch, blk, now);
                ++stats_.blocksOut;
            }
            // With reorderBlock 2 the order is 1, 3, 2, 4.
            if (!ch.held.empty() && k != f.reorderBlock) {
                Emit(ch, ch.held, now);
                ++stats_.blocksOut;
                ch.held.clear();
            }
        }
        if (!ch.late.empty() && int32_t(now - ch.lateAt) >= 0) {
            Emit(ch, ch.late, now);
            ++stats_.blocksOut;
            ch.late.clear();
        }
        if (!ch.held.empty() && ch.txAssigned == ch.tx.size()) {
            Emit(ch, ch.held, now); // nothing followed it: it leaves last
            ++stats_.blocksOut;
            ch.held.clear();
        }
    }
    if (ch.ackOwed) {
        ch.ackOwed = false;
        SendAck(ch, now);
    }
    if (now - ch.lastSend >= cfg_.keepAliveMs) {
        BlockHeader(block_, ch, kBlockKeepAlive, 0);
        Emit(ch, block_, now);
        ++stats_.keepAlivesOut;
    }
}

void ChannelServer::Tick(uint32_t now)
{
    for (auto it = channels_.begin(); it != channels_.end();) {
        if (now - it->second.lastRecv > cfg_.channelIdleMs) {
            log_("l4 channel " + std::to_string(it->first) + " forgotten after silence");
            // Steps past the entry first, because Forget erases it and invalidates its iterator.
            auto gone = it++;
            Forget(gone);
            continue;
        }
        Pump(it->second, now);
        ++it;
    }
}

} // namespace simctl
