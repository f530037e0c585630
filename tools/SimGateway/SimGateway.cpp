/*
 * Plays the gateway's side of a byte-stream protocol in memory. Feed collects client bytes, cuts
 * complete requests out of them, records each and passes it to HandleLocked, which queues answers
 * in out_ for Take to hand back in order. Tests add their own replies, progress reports and raw
 * bytes to the same queue. The queues and the request log are shared under mu_; functions ending
 * in Locked expect the caller to hold it, since the mutex is not recursive.
 */
#include "SimGateway.h"

#include <algorithm>
#include <cstring>

namespace rts::test {
namespace {

void W16(Bytes& b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void W32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back((uint8_t)(v >> (8 * i)));
}
// The top byte is widened to unsigned before the shift; as an int, a value from 0x80 up would run
// into the sign bit.
uint32_t R32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
uint16_t R16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// An address field: u16 word count, 15 words each high byte first.
void WAddr(Bytes& b, const std::vector<uint16_t>& words)
{
    W16(b, (uint16_t)words.size());
    for (size_t i = 0; i < 15; ++i) {
        // Unused words are written as zero, so the field takes 32 bytes whatever the depth of the
        // address.
        uint16_t w = i < words.size() ? words[i] : 0;
        b.push_back((uint8_t)(w >> 8));
        b.push_back((uint8_t)w);
    }
}
void WText(Bytes& b, const std::u16string& s)
{
    for (char16_t c : s)
        W16(b, c);
    W16(b, 0);
}

} // namespace

Bytes EncodeSimRecord(SimLayout layout, const SimNode& n)
{
    Bytes b;
    W32(b, 0); // size, set below
    W32(b, n.channels);
    WAddr(b, n.address);
    WAddr(b, n.parent);
    const uint32_t a = (uint32_t)n.nodeName.size(), bl = (uint32_t)n.deviceName.size(),
                   c = (uint32_t)n.vendorName.size(), d = (uint32_t)n.serial.size(), e = (uint32_t)n.extra.size();
    if (layout == SimLayout::V05) {
        W32(b, n.deviceId);
        W32(b, a);
        W32(b, bl);
        WText(b, n.nodeName);
        WText(b, n.deviceName);
    } else {
        W32(b, n.deviceType);
        W32(b, n.deviceId);
        W32(b, n.deviceVersion);
        W32(b, a);
        W32(b, bl);
        W32(b, c);
        if (layout == SimLayout::V20) {
            W32(b, d);
            W32(b, e);
            W32(b, n.furtherId);
            b.push_back(n.flags);
            b.push_back(0);
            W16(b, n.blkDrvType);
            W16(b, n.further1);
            W16(b, n.further2);
        }
        WText(b, n.nodeName);
        WText(b, n.deviceName);
        WText(b, n.vendorName);
        if (layout == SimLayout::V20) {
            b.insert(b.end(), n.serial.begin(), n.serial.end());
            b.push_back(0);
            b.insert(b.end(), n.extra.begin(), n.extra.end());
        }
    }
    // The older layouts count the two text terminators and two more bytes.
    uint32_t size = (uint32_t)b.size();
    // All layouts share a head of 72 bytes. V05 adds 12 bytes of numbers and 4 of terminators,
    // hence 88; V10 adds 24 and 6, hence 102. The default node (texts of 4, 6 and 6 characters, a
    // serial of 3) gives 108, 134 and 158.
    if (layout == SimLayout::V05)
        size = 88 + 2 * (a + bl);
    else if (layout == SimLayout::V10)
        size = 102 + 2 * (a + bl + c);
    else
        size = 123 + 2 * (a + bl + c) + d + e;
    // For V20 the stated size is four bytes more than the fields written, and the resize supplies
    // them as zeros. The max makes sure that written fields are never cut off.
    b.resize(std::max<size_t>(b.size(), size), 0);
    std::memcpy(b.data(), &size, 4);
    return b;
}

Bytes EncodeSimRecords(uint32_t count, const std::vector<Bytes>& records)
{
    Bytes b;
    W32(b, count);
    for (const Bytes& r : records)
        b.insert(b.end(), r.begin(), r.end());
    return b;
}

// The stream may be split or joined anywhere: an incomplete request stays in in_ until a later
// call, and one call can handle several. A request with 82 payload bytes is taken once 98 bytes
// are there.
void SimGateway::Feed(const uint8_t* p, size_t n)
{
    std::lock_guard<std::mutex> l(mu_);
    in_.insert(in_.end(), p, p + n);
    while (in_.size() >= 16) {
        const uint32_t len = R32(in_.data() + 12);
        if (in_.size() < 16 + (size_t)len)
            break;
        SimRequest r;
        r.magic = R32(in_.data());
        r.service = R16(in_.data() + 4);
        r.command = R16(in_.data() + 6);
        r.id = R32(in_.data() + 8);
        r.payload.assign(in_.begin() + 16, in_.begin() + 16 + len);
        in_.erase(in_.begin(), in_.begin() + 16 + len);
        // Recorded before it is handled, so requests that get no answer still show up in Requests,
        // CountOf and Last.
        seen_.push_back(r);
        HandleLocked(r);
    }
}

// Cuts by bytes, not by messages: a reply longer than max continues in the next call, and 0 means
// nothing is queued.
size_t SimGateway::Take(uint8_t* p, size_t max)
{
    std::lock_guard<std::mutex> l(mu_);
    const size_t n = std::min(max, out_.size());
    if (n != 0)
        std::memcpy(p, out_.data(), n);
    out_.erase(out_.begin(), out_.begin() + n);
    return n;
}

size_t SimGateway::Pending()
{
    std::lock_guard<std::mutex> l(mu_);
    return out_.size();
}

std::vector<SimRequest> SimGateway::Requests()
{
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
}

size_t SimGateway::CountOf(uint16_t service, uint16_t command)
{
    std::lock_guard<std::mutex> l(mu_);
    return std::count_if(seen_.begin(), seen_.end(),
                         [&](const SimRequest& r) { return r.service == service && r.command == command; });
}

SimRequest SimGateway::Last(uint16_t service, uint16_t command)
{
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
        if (it->service == service && it->command == command)
            return *it;
    // No match yields a request with all fields zero; CountOf tells whether there was one.
    return {};
}

void SimGateway::Reply(uint32_t id, uint16_t kind, uint16_t result, const Bytes& payload)
{
    std::lock_guard<std::mutex> l(mu_);
    ReplyLocked(id, kind, result, payload);
}

void SimGateway::HoldSends(bool on)
{
    std::lock_guard<std::mutex> l(mu_);
    // Turning this off does not answer the sends that arrived meanwhile. Those need a Reply with
    // their recorded id.
    holdSends = on;
}

void SimGateway::Progress(uint32_t id, uint32_t done, uint32_t total, uint16_t status, uint8_t scale, size_t length)
{
    Bytes p;
    W32(p, done);
    W32(p, total);
    W16(p, status);
    p.push_back(scale);
    p.push_back(0);
    // The fields above fill 12 bytes. A smaller length cuts the report short (8 leaves only done
    // and total), a larger one pads it with zeros.
    p.resize(length, 0);
    Reply(id, 3, 0, p);
}

void SimGateway::Idle() { Reply(0, 0x0101, 0, {}); }

void SimGateway::Tick(uint32_t nowMs)
{
    std::lock_guard<std::mutex> l(mu_);
    if (keepAliveEveryMs == 0)
        return;
    // The first call only starts the interval, as the clock may begin at any value.
    if (!ticked_) {
        ticked_ = true;
        lastIdle_ = nowMs;
        return;
    }
    // Unsigned subtraction survives the clock's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms. After a
    // long gap one message goes out, not one for each interval missed.
    if (nowMs - lastIdle_ >= keepAliveEveryMs) {
        lastIdle_ = nowMs;
        ReplyLocked(0, 0x0101, 0, {});
    }
}

void SimGateway::Raw(const Bytes& b)
{
    std::lock_guard<std::mutex> l(mu_);
    out_.insert(out_.end(), b.begin(), b.end());
}

void SimGateway::ReplyLocked(uint32_t id, uint16_t kind, uint16_t result, const Bytes& payload)
{
    W32(out_, 0xB6776A6B);
    W32(out_, id);
    W16(out_, kind);
    W16(out_, result);
    W32(out_, (uint32_t)payload.size());
    out_.insert(out_.end(), payload.begin(), payload.end());
}

// The version is compared as one number, major in the high half. Below 2.0, command 2 always gets
// V05, while command 1 gets it only below 1.0; so version 1.0 (0x10000) answers command 1 in V10
// and command 2 in V05.
SimLayout SimGateway::LayoutFor(uint16_t command) const
{
    const uint32_t v = ((uint32_t)major << 16) | minor;
    if (v >= 0x20000)
        return SimLayout::V20;
    if (command == 2 || (command == 1 && v < 0x10000))
        return SimLayout::V05;
    return SimLayout::V10;
}

bool SimGateway::Answers(const SimRequest& r, const SimNode& n) const
{
    if (!filterResolves)
        return true;
    const Bytes& p = r.payload;
    if (r.command == 2) {
        // A name request: a head of 8 bytes (2.0) or 2, then the name in
        // 16-bit characters, low byte first, up to its 0.
        const size_t head = ((uint32_t)major << 16 | minor) >= 0x20000 ? 8 : 2;
        std::u16string name;
        // Stops before an odd last byte. A payload no longer than the head gives an empty name,
        // which matches only a node whose name is empty.
        for (size_t i = head; i + 1 < p.size(); i += 2) {
            const char16_t c = R16(p.data() + i);
            if (c == 0)
                break;
            name.push_back(c);
        }
        if (name.size() != n.nodeName.size())
            return false;
        // Folds A to Z only; other letters must match exactly.
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? (char16_t)(c + 32) : c; };
        for (size_t i = 0; i < name.size(); ++i)
            if (lower(name[i]) != lower(n.nodeName[i]))
                return false;
        return true;
    }
    if (r.command == 5) {
        // A block-driver request: type, flags, 0, bit count, 8 address bytes.
        if (p.size() < 12)
            return false;
        // The local flag is decided first, so type and address are ignored when it is set.
        if ((p[1] & 2) != 0)
            return n.local;
        // Bits are rounded up to whole bytes: 48 gives 6, a port and an IPv4 address. The limit of
        // 8 keeps the comparison inside the 12 bytes checked above.
        const size_t bytes = ((size_t)p[3] + 7) / 8;
        return p[0] == 1 && bytes != 0 && bytes <= 8 && n.blkAddress.size() == bytes &&
               std::equal(n.blkAddress.begin(), n.blkAddress.end(), p.begin() + 4);
    }
    return true;
}

void SimGateway::HandleLocked(const SimRequest& r)
{
    // Connection requests come before the hold and mute test, so a silent gateway can still be
    // connected to.
    if (r.service == 1) {
        if (r.command == 1) {
            Bytes p;
            if (!connectPayloadOverride.empty()) {
                p = connectPayloadOverride;
            } else {
                W16(p, major);
                W16(p, minor);
            }
            ReplyLocked(r.id, connectKind, connectResult, connectResult != 0 ? Bytes{} : p);
        } else if (r.command == 2) {
            ReplyLocked(r.id, connectKind, 0, {});
        }
        return; // 1/16 keep-alive: no answer
    }
    if (hold || mute)
        return;
    // An open request of any other size matches no branch and stays unanswered.
    if (r.service == 3 && r.command == 1 && r.payload.size() == 82) {
        Bytes p;
        W32(p, nextChannel_++);
        // Grants the smaller of the client's wish and the limit: 8192 asked against 4096 gives
        // 4096.
        W32(p, std::min(grantedBuffer, R32(r.payload.data() + 36)));
        p.push_back(0);
        p.insert(p.end(), 3, 0);
        ReplyLocked(r.id, 1, 0, p);
    } else if (r.service == 3 && r.command == 2) {
        ReplyLocked(r.id, 1, 0, {});
    } else if (r.service == 3 && r.command == 3 && holdSends) {
        return;
    } else if (r.service == 3 && r.command == 3 && r.payload.size() >= 8) {
        // The first 8 bytes are not passed on. By default the data "abc" comes back as "Rabc".
        Bytes data(r.payload.begin() + 8, r.payload.end());
        Bytes reply;
        if (serviceReply) {
            // Runs with mu_ held, so the callback must not call back into this gateway or it would
            // block on its own lock.
            reply = serviceReply(data);
        } else {
            reply.push_back('R');
            reply.insert(reply.end(), data.begin(), data.end());
        }
        ReplyLocked(r.id, 1, 0, reply);
    } else if (r.service == 0x0101 && r.command == 6) {
        // Has to stand before the general branch, which would answer this command with node
        // records.
        ReplyLocked(r.id, 1, 0, {});
    } else if (r.service == 0x0101) {
        // Every node as one interim reply each, then an empty final reply.
        const SimLayout layout = LayoutFor(r.command);
        for (const SimNode& n : nodes)
            if (Answers(r, n))
                ReplyLocked(r.id, 2, 0, EncodeSimRecords(1, {EncodeSimRecord(layout, n)}));
        // Kind 1 ends the series of kind 2 replies. It is sent even when no node matched, so the
        // client sees an end with a count of 0.
        ReplyLocked(r.id, 1, 0, EncodeSimRecords(0, {}));
    }
}

} // namespace rts::test
