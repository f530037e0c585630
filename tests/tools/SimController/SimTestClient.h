// The client side of the tests of the simulated controller, assembled by hand
// from the wire tables: TCP frames, router headers with hop 14, layer-4
// meta packets and blocks. Blocking calls, each bounded by a time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "SimWire.h"

namespace simtest {

using simctl::Bytes;
using simctl::GetU16;
using simctl::GetU32;
using simctl::PutU16;
using simctl::PutU32;

// The client's own node address in the tests: port 0, 127.0.0.1.
inline const Bytes kClientAddr = {0x00, 0x00, 0x7F, 0x00, 0x00, 0x01};

class TestClient {
public:
    ~TestClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // rcvBuf: a receive buffer of that many bytes (0: the system's), so a
    // test can make the controller's writes back up.
    bool Connect(uint16_t port, int rcvBuf = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvBuf > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void SendRaw(const Bytes& b) { (void)send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    void SendPacket(const Bytes& packet)
    {
        Bytes f = {0x00, 0x01, 0x17, 0xE8};
        PutU32(f, uint32_t(packet.size() + 8));
        f.insert(f.end(), packet.begin(), packet.end());
        SendRaw(f);
    }
    // Exactly n bytes, or nothing when the time-out passes or the peer closes.
    std::optional<Bytes> RecvExact(size_t n, int timeoutMs)
    {
        Bytes b;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (b.size() < n) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now())
                                     .count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return std::nullopt;
            uint8_t buf[1024];
            ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - b.size()), 0);
            if (r <= 0) {
                closed_ = true;
                return std::nullopt;
            }
            b.insert(b.end(), buf, buf + r);
        }
        return b;
    }
    // One frame; the packet without the frame header.
    std::optional<Bytes> RecvPacket(int timeoutMs, uint32_t* tag = nullptr, uint32_t* len = nullptr)
    {
        auto h = RecvExact(8, timeoutMs);
        if (!h)
            return std::nullopt;
        if (tag)
            *tag = GetU32(h->data());
        const uint32_t l = GetU32(h->data() + 4);
        if (len)
            *len = l;
        if (l < 9 || l > 520)
            return Bytes{};
        return RecvExact(l - 8, timeoutMs);
    }
    // True when the peer closes the connection within the time-out.
    bool WaitClosed(int timeoutMs)
    {
        while (!closed_)
            if (!RecvExact(1, timeoutMs) && !closed_)
                return false;
        return true;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

// A name-service identify request with its request id.
inline Bytes NsIdentify(uint32_t reqId)
{
    Bytes b = {0x02, 0xC2, 0x00, 0x04};
    PutU32(b, reqId);
    return b;
}

// A client's router header to the controller: 3-word fixed header, hop 14, priority 1.
inline Bytes L3(const Bytes& receiver, const Bytes& sender, uint8_t service, const Bytes& data)
{
    Bytes b = {0xC5, 0x73, 0x40, service, 0x00, uint8_t(((sender.size() / 2) << 4) | (receiver.size() / 2))};
    b.insert(b.end(), receiver.begin(), receiver.end());
    b.insert(b.end(), sender.begin(), sender.end());
    while (b.size() % 4)
        b.push_back(0);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

struct L3View {
    uint8_t byte1 = 0, byte2 = 0, service = 0;
    Bytes receiver, sender, data;
};

inline std::optional<L3View> ParseL3(const Bytes& p)
{
    if (p.size() < 6 || p[0] != 0xC5 || (p[1] & 7) != 3)
        return std::nullopt;
    L3View v;
    v.byte1 = p[1];
    v.byte2 = p[2];
    v.service = p[3];
    const size_t rw = p[5] & 15, sw = p[5] >> 4;
    const size_t hl = (6 + 2 * (rw + sw) + 3) & ~size_t(3);
    if (hl > p.size())
        return std::nullopt;
    v.receiver.assign(p.begin() + 6, p.begin() + 6 + 2 * rw);
    v.sender.assign(p.begin() + 6 + 2 * rw, p.begin() + 6 + 2 * (rw + sw));
    v.data.assign(p.begin() + hl, p.end());
    return v;
}

inline Bytes OpenRequest(uint32_t reqId, uint32_t size, uint8_t words)
{
    Bytes b = {0xC3, 0x00, 0x02, 0x01, 0, 0, 0, 0};
    PutU32(b, reqId);
    PutU32(b, size);
    b.push_back(words);
    b.push_back(0);
    PutU16(b, 0);
    simctl::SetU32(&b[4], simctl::Crc32(b));
    return b;
}

inline Bytes ClosePacket(uint16_t id, uint16_t reason, uint32_t check)
{
    Bytes b = {0xC4, 0x00, 0x02, 0x01, 0, 0, 0, 0};
    PutU16(b, id);
    PutU16(b, reason);
    PutU32(b, check);
    simctl::SetU32(&b[4], simctl::Crc32(b));
    return b;
}

// A client channel to the controller with its own block numbering.
class TestChannel {
public:
    TestChannel(TestClient& c, const Bytes& sim) : c_(c), sim_(sim) {}

    std::optional<Bytes> NextL4(int timeoutMs)
    {
        for (;;) {
            auto p = c_.RecvPacket(timeoutMs);
            if (!p)
                return std::nullopt;
            auto v = ParseL3(*p);
            if (v && v->service == 0x40)
                return v->data;
        }
    }

    // Sends an open request and returns the response.
    std::optional<Bytes> Open(uint32_t reqId = 0x1234, uint32_t size = 512000, uint8_t words = 8)
    {
        c_.SendPacket(L3(sim_, kClientAddr, 0x40, OpenRequest(reqId, size, words)));
        auto r = NextL4(2000);
        if (r && r->size() >= 28 && (*r)[0] == 0x83 && GetU16(r->data() + 12) == 0) {
            id = GetU16(r->data() + 14);
            check = GetU32(r->data() + 24);
            blockSize = uint16_t(512 - ((6 + 2 * (*r)[21] + 3) & ~3));
        }
        return r;
    }

    Bytes Header(uint8_t type, uint8_t flags) const
    {
        Bytes b = {type, uint8_t(0x80 | flags)};
        PutU16(b, id);
        PutU32(b, check);
        return b;
    }

    // The request as blocks of the channel's size, in the order given by `order`
    // (block indexes; empty: in order).
    std::vector<Bytes> Blocks(const Bytes& msg)
    {
        std::vector<Bytes> out;
        size_t pos = 0;
        do {
            const bool first = pos == 0;
            Bytes b = Header(1, first ? 1 : 0);
            PutU32(b, nextBlock++);
            PutU32(b, lastIn);
            if (first) {
                PutU32(b, uint32_t(msg.size()));
                PutU32(b, simctl::Crc32(msg));
            }
            const size_t room = blockSize - 16 - (first ? 8 : 0);
            const size_t n = std::min(room, msg.size() - pos);
            b.insert(b.end(), msg.begin() + pos, msg.begin() + pos + n);
            pos += n;
            out.push_back(b);
        } while (pos < msg.size());
        return out;
    }

    void SendL4(const Bytes& b) { c_.SendPacket(L3(sim_, kClientAddr, 0x40, b)); }

    void Ack()
    {
        Bytes a = Header(2, 0);
        PutU32(a, lastIn);
        SendL4(a);
    }

    // Receives one whole reply, acknowledging every block; counts what came.
    std::optional<Bytes> Receive(int timeoutMs)
    {
        Bytes msg;
        uint32_t size = 0;
        bool started = false;
        for (;;) {
            auto d = NextL4(timeoutMs);
            if (!d)
                return std::nullopt;
            if (d->size() < 8)
                continue;
            const uint8_t type = (*d)[0];
            if (type == 3) {
                ++keepAlives;
                continue;
            }
            if (type == 2) {
                ++acks;
                continue;
            }
            if (type != 1 || d->size() < 16)
                continue;
            ++blocks;
            const uint32_t no = GetU32(d->data() + 8);
            if (no != lastIn + 1) {
                ++outOfSequence;
                Ack(); // repeat what we have, as a client does for a gap or a duplicate
                continue;
            }
            size_t at = 16;
            if ((*d)[1] & 1) {
                firstBlockAck = GetU32(d->data() + 12);
                size = GetU32(d->data() + 16);
                replyCrc = GetU32(d->data() + 20);
                started = true;
                at = 24;
            }
            if (!started)
                continue;
            msg.insert(msg.end(), d->begin() + at, d->end());
            blockLengths.push_back(d->size());
            lastIn = no;
            Ack();
            if (msg.size() >= size)
                return msg;
        }
    }

    std::optional<Bytes> Exchange(const Bytes& request, int timeoutMs = 3000)
    {
        for (const Bytes& b : Blocks(request))
            SendL4(b);
        return Receive(timeoutMs);
    }

    uint16_t id = 0;
    uint32_t check = 0;
    uint16_t blockSize = 0;
    uint32_t nextBlock = 1;
    uint32_t lastIn = 0;
    uint32_t replyCrc = 0;
    uint32_t firstBlockAck = 0; // the acknowledgement number in the reply's first block
    int keepAlives = 0, acks = 0, blocks = 0, outOfSequence = 0;
    std::vector<size_t> blockLengths;

private:
    TestClient& c_;
    Bytes sim_;
};

} // namespace simtest

namespace simtest {

// A service message with a little-endian header, assembled by hand.
inline Bytes ServiceMsg(uint16_t group, uint16_t service, uint32_t session, const Bytes& content)
{
    Bytes b = {0x55, 0xCD, 0x10, 0x00};
    PutU16(b, group);
    PutU16(b, service);
    PutU32(b, session);
    PutU32(b, uint32_t(content.size()));
    PutU32(b, 0);
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

// A data tag with a one-byte id holding a u32 (content at remainder 0).
inline Bytes U32Tag(uint8_t id, uint32_t v)
{
    Bytes b = {id, 0x84, 0x80, 0x00};
    PutU32(b, v);
    return b;
}

// A data tag with a one-byte id and "u16 length, name, 0" at remainder 2.
inline Bytes NameTag(uint8_t id, const std::string& name)
{
    const size_t len = simctl::RoundUp4(2 + name.size() + 1); // fits one length byte in these tests
    Bytes b = {id, uint8_t(len)};
    PutU16(b, uint16_t(name.size() + 1));
    for (char ch : name)
        b.push_back(uint8_t(ch));
    b.resize(2 + len, 0);
    return b;
}

} // namespace simtest
