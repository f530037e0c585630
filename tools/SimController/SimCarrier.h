// The TCP carrier: a listening socket on 127.0.0.1 and its connections, each a
// stream of frames (u32 tag 0xE8170100, u32 length 9..520, one router packet).
// A bad tag or length closes the connection. Outgoing frames can be delayed,
// dropped, written one byte at a time, or made wrong.
// Thread rules: one thread at a time (the controller's lock), except that the
// poll, or the blocking receive between BeginBlockingReceive and
// EndBlockingReceive, runs without it.
#pragma once

#include <poll.h>

#include <deque>
#include <functional>
#include <map>
#include <string>

#include "SimConfig.h"
#include "SimWire.h"

namespace simctl {

constexpr uint32_t kFrameTag = 0xE8170100;
constexpr size_t kFrameHeader = 8;
constexpr size_t kMaxFrame = 520;

// One frame around a router packet, appended to b, or on its own.
void AppendFrame(Bytes& b, const Bytes& packet, const Faults& f);
// The same for a packet in two parts (a router header, then its data).
void AppendFrame(Bytes& b, const Bytes& head, const Bytes& data, const Faults& f);
Bytes BuildFrame(const Bytes& packet, const Faults& f);

class Carrier {
public:
    using PacketFn = std::function<void(int conn, const uint8_t* p, size_t n)>;
    using LogFn = std::function<void(const std::string&)>;

    ~Carrier() { CloseAll(); }

    // Listens on 127.0.0.1:port (0: the system picks). False with the reason.
    bool Listen(uint16_t port, std::string* error);
    uint16_t Port() const { return port_; }
    bool Listening() const { return listenFd_ >= 0; }

    // The descriptors to wait on, and the longest useful wait given pending writes.
    struct PollSet {
        std::vector<pollfd> fds;
        std::vector<int> ids; // connection id per entry, -1 for the listener
    };
    void Prepare(PollSet& set, int& waitMs, uint32_t now, const Faults& f) const;
    // Accepts and reads frames, handing up each packet.
    void Process(const PollSet& set, uint32_t now, const Faults& f, Stats& st, const PacketFn& onPacket,
                 const LogFn& log);
    // The wait as one blocking receive: when exactly one connection is open,
    // nothing is queued for it and reading is allowed, arms its receive
    // time-out to waitMs and returns its descriptor; -1 otherwise. Until
    // EndBlockingReceive that connection is left out of Prepare and Process,
    // and closing it defers the close of its descriptor (it is shut down at
    // once, which ends the receive).
    int BeginBlockingReceive(const Faults& f, int waitMs);
    // Takes the receive's result (n and errno as recv left them) as a poll
    // event on that connection would have been taken.
    void EndBlockingReceive(const uint8_t* p, ssize_t n, int err, Stats& st, const PacketFn& onPacket,
                            const LogFn& log);
    static constexpr size_t kChunk = 4096; // the most one receive takes

    // Writes what is due on every connection; the frames that are due on one
    // connection leave in one write (an acknowledgement and the reply behind
    // it reach the peer together), unless a fault counts or slows frames.
    void Flush(uint32_t now, const Faults& f, Stats& st);

    // Queues one packet as a frame on a connection; false when it is gone.
    bool Send(int conn, const Bytes& packet, uint32_t now, const Faults& f, Stats& st);
    // The same for a packet in two parts, copied once, into the frame.
    bool Send(int conn, const Bytes& head, const Bytes& data, uint32_t now, const Faults& f, Stats& st);
    void Close(int conn, Stats* st = nullptr);
    void CloseAll();
    size_t Connections() const { return conns_.size(); }
    std::vector<int> ConnectionIds() const;

private:
    struct Pending {
        Bytes bytes;
        size_t off = 0;
        uint32_t readyAt = 0;
    };
    struct Conn {
        int fd = -1;
        Bytes rx;         // received bytes are rx[0, rxEnd); the rest is room
        size_t rxEnd = 0;
        std::deque<Pending> tx;
        uint32_t framesSent = 0;
        int rcvTimeoutMs = 0; // the receive time-out last set on the socket (0: none)
    };
    void Read(int id, Conn& c, Stats& st, const PacketFn& onPacket, const LogFn& log, std::vector<int>& doomed);
    // Hands up the whole frames of c.rx (a bad frame dooms the connection).
    void Deliver(int id, Conn& c, Stats& st, const PacketFn& onPacket, const LogFn& log, std::vector<int>& doomed);
    void Write(int id, Conn& c, uint32_t now, const Faults& f, Stats& st, std::vector<int>& doomed);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::map<int, Conn> conns_;
    int nextId_ = 1;
    uint32_t framesQueued_ = 0;
    int busyId_ = -1;       // the connection in a blocking receive
    int busyFd_ = -1;       // its descriptor
    bool closeBusyFd_ = false; // it was closed meanwhile: the descriptor goes at the end
    std::vector<Bytes> spare_; // buffers of frames written out, reused for the next ones
};

} // namespace simctl
