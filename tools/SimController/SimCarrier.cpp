#include "SimCarrier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace simctl {

namespace {

// An error of a socket call that says nothing of the connection.
bool Transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A receive's result that ends the connection: the peer closed, or an error.
bool ReceiveLost(ssize_t n, int err) { return n == 0 || (n < 0 && !Transient(err)); }

} // namespace

void AppendFrame(Bytes& b, const Bytes& head, const Bytes& data, const Faults& f)
{
    const size_t n = head.size() + data.size();
    uint8_t frame[kFrameHeader];
    SetU32(frame, f.badFrameTag ? kFrameTag + 1 : kFrameTag);
    SetU32(frame + 4, f.badFrameLength ? uint32_t(kMaxFrame + 1) : uint32_t(n + kFrameHeader));
    b.reserve(b.size() + kFrameHeader + n);
    b.insert(b.end(), frame, frame + kFrameHeader);
    // copied once, not zeroed first
    b.insert(b.end(), head.begin(), head.end());
    b.insert(b.end(), data.begin(), data.end());
}

void AppendFrame(Bytes& b, const Bytes& packet, const Faults& f) { AppendFrame(b, packet, Bytes(), f); }

Bytes BuildFrame(const Bytes& packet, const Faults& f)
{
    Bytes b;
    AppendFrame(b, packet, f);
    return b;
}

namespace {

constexpr size_t kMaxSpare = 16; // a burst's buffers are not all kept

void SetNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

} // namespace

bool Carrier::Listen(uint16_t port, std::string* error)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        *error = std::string("bind/listen: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    SetNonBlocking(fd);
    listenFd_ = fd;
    port_ = ntohs(a.sin_port);
    return true;
}

std::vector<int> Carrier::ConnectionIds() const
{
    std::vector<int> ids;
    for (const auto& [id, c] : conns_)
        ids.push_back(id);
    return ids;
}

void Carrier::Prepare(PollSet& set, int& waitMs, uint32_t now, const Faults& f) const
{
    set.fds.clear();
    set.ids.clear();
    if (listenFd_ >= 0) {
        set.fds.push_back({listenFd_, POLLIN, 0});
        set.ids.push_back(-1);
    }
    for (const auto& [id, c] : conns_) {
        if (id == busyId_)
            continue; // another thread receives on it
        short ev = f.stopReading ? 0 : POLLIN;
        if (!c.tx.empty()) {
            const int32_t due = int32_t(c.tx.front().readyAt - now);
            if (due <= 0)
                ev |= POLLOUT;
            else if (due < waitMs)
                waitMs = due;
        }
        set.fds.push_back({c.fd, ev, 0});
        set.ids.push_back(id);
    }
}

void Carrier::Process(const PollSet& set, uint32_t now, const Faults& f, Stats& st, const PacketFn& onPacket,
                      const LogFn& log)
{
    std::vector<int> doomed;
    for (size_t i = 0; i < set.fds.size(); ++i) {
        const short rev = set.fds[i].revents;
        if (set.ids[i] < 0) {
            if (!(rev & POLLIN))
                continue;
            for (;;) {
                // blocking, so that the wait can be one receive with a time-out;
                // every other receive and send says MSG_DONTWAIT
                int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (f.sendBuffer != 0) {
                    const int size = int(f.sendBuffer);
                    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
                }
                conns_[nextId_++].fd = fd;
                ++st.connectionsAccepted;
                log("tcp connection accepted");
            }
            continue;
        }
        auto it = conns_.find(set.ids[i]);
        if (it == conns_.end() || it->first == busyId_)
            continue;
        if ((rev & (POLLIN | POLLHUP | POLLERR)) && !f.stopReading)
            Read(it->first, it->second, st, onPacket, log, doomed);
    }
    (void)now;
    for (int id : doomed)
        Close(id, &st);
}

void Carrier::Flush(uint32_t now, const Faults& f, Stats& st)
{
    // offered to every connection: a frame may have become due without a poll event
    std::vector<int> doomed;
    for (auto& [id, c] : conns_)
        Write(id, c, now, f, st, doomed);
    for (int id : doomed)
        Close(id, &st);
}

void Carrier::Read(int id, Conn& c, Stats& st, const PacketFn& onPacket, const LogFn& log, std::vector<int>& doomed)
{
    // c.rx holds c.rxEnd bytes of the stream; the room behind them is read
    // into directly and grown only when a read fills it.
    for (;;) {
        if (c.rx.size() < c.rxEnd + kChunk)
            c.rx.resize(c.rxEnd + kChunk);
        ssize_t n = recv(c.fd, c.rx.data() + c.rxEnd, kChunk, MSG_DONTWAIT);
        if (ReceiveLost(n, errno)) {
            log("tcp connection closed by peer");
            doomed.push_back(id);
            return;
        }
        if (n < 0)
            break;
        c.rxEnd += size_t(n);
        if (size_t(n) < kChunk)
            break; // the socket is empty for now; a later arrival shows in the next poll
    }
    Deliver(id, c, st, onPacket, log, doomed);
}

void Carrier::Deliver(int id, Conn& c, Stats& st, const PacketFn& onPacket, const LogFn& log,
                      std::vector<int>& doomed)
{
    // Whole frames go up where they lie; what is left moves to the front once.
    size_t at = 0;
    while (c.rxEnd - at >= kFrameHeader) {
        const uint8_t* h = c.rx.data() + at;
        const uint32_t tag = GetU32(h);
        const uint32_t len = GetU32(h + 4);
        if (tag != kFrameTag || len < kFrameHeader + 1 || len > kMaxFrame) {
            ++st.badFramesIn;
            log("tcp bad frame header (tag " + std::to_string(tag) + ", length " + std::to_string(len) + ")");
            doomed.push_back(id);
            return;
        }
        if (c.rxEnd - at < len)
            break;
        at += len;
        ++st.framesIn;
        // the handler only queues output, so the bytes stay where they are meanwhile
        onPacket(id, h + kFrameHeader, len - kFrameHeader);
        if (conns_.find(id) == conns_.end())
            return;
    }
    if (at > 0) {
        std::memmove(c.rx.data(), c.rx.data() + at, c.rxEnd - at);
        c.rxEnd -= at;
    }
}

int Carrier::BeginBlockingReceive(const Faults& f, int waitMs)
{
    if (busyId_ >= 0 || waitMs <= 0 || f.stopReading || conns_.size() != 1)
        return -1;
    auto& [id, c] = *conns_.begin();
    if (!c.tx.empty())
        return -1;
    if (c.rcvTimeoutMs != waitMs) {
        timeval tv{};
        tv.tv_sec = waitMs / 1000;
        tv.tv_usec = (waitMs % 1000) * 1000;
        if (setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            return -1;
        c.rcvTimeoutMs = waitMs;
    }
    busyId_ = id;
    busyFd_ = c.fd;
    closeBusyFd_ = false;
    return c.fd;
}

void Carrier::EndBlockingReceive(const uint8_t* p, ssize_t n, int err, Stats& st,
                                 const PacketFn& onPacket, const LogFn& log)
{
    const int id = busyId_;
    busyId_ = -1;
    if (closeBusyFd_)
        close(busyFd_);
    busyFd_ = -1;
    closeBusyFd_ = false;
    auto it = conns_.find(id);
    if (it == conns_.end())
        return; // closed meanwhile: what came is dropped with it
    Conn& c = it->second;
    std::vector<int> doomed;
    if (ReceiveLost(n, err)) {
        log("tcp connection closed by peer");
        doomed.push_back(id);
    } else if (n > 0) {
        if (c.rx.size() < c.rxEnd + size_t(n))
            c.rx.resize(c.rxEnd + kChunk);
        std::memcpy(c.rx.data() + c.rxEnd, p, size_t(n));
        c.rxEnd += size_t(n);
        if (size_t(n) == kChunk)
            Read(id, c, st, onPacket, log, doomed); // more may wait behind a full receive
        else
            Deliver(id, c, st, onPacket, log, doomed);
    }
    for (int d : doomed)
        Close(d, &st);
}

void Carrier::Write(int id, Conn& c, uint32_t now, const Faults& f, Stats& st, std::vector<int>& doomed)
{
    // Frames counted towards a close, or sent a byte at a time, go one by one.
    const bool together = !f.oneByteWrites && f.closeAfterFrames == 0;
    constexpr size_t kMaxTogether = 16;
    while (!c.tx.empty()) {
        if (int32_t(c.tx.front().readyAt - now) > 0)
            return;
        iovec iov[kMaxTogether];
        size_t k = 0;
        for (auto it = c.tx.begin(); it != c.tx.end() && k < (together ? kMaxTogether : 1); ++it, ++k) {
            if (k > 0 && int32_t(it->readyAt - now) > 0)
                break;
            iov[k].iov_base = it->bytes.data() + it->off;
            iov[k].iov_len = f.oneByteWrites ? 1 : it->bytes.size() - it->off;
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = k;
        ssize_t n = sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (!Transient(errno))
                doomed.push_back(id);
            return;
        }
        for (size_t left = size_t(n); !c.tx.empty();) {
            Pending& p = c.tx.front();
            const size_t take = std::min(left, p.bytes.size() - p.off);
            p.off += take;
            left -= take;
            if (p.off < p.bytes.size()) {
                if (f.oneByteWrites)
                    p.readyAt = now + 1; // the next byte leaves a millisecond later
                return; // the rest goes when the socket takes more
            }
            if (spare_.size() < kMaxSpare) {
                p.bytes.clear();
                spare_.push_back(std::move(p.bytes));
            }
            c.tx.pop_front();
            ++st.framesOut;
            if (f.closeAfterFrames && ++c.framesSent >= f.closeAfterFrames) {
                doomed.push_back(id);
                return;
            }
            if (left == 0)
                break;
        }
    }
}

bool Carrier::Send(int conn, const Bytes& packet, uint32_t now, const Faults& f, Stats& st)
{
    return Send(conn, packet, Bytes(), now, f, st);
}

bool Carrier::Send(int conn, const Bytes& head, const Bytes& data, uint32_t now, const Faults& f, Stats& st)
{
    auto it = conns_.find(conn);
    if (it == conns_.end())
        return false;
    if (++framesQueued_ == f.dropFrame)
        return true; // lost on the way
    Pending p;
    if (!spare_.empty()) {
        p.bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    AppendFrame(p.bytes, head, data, f);
    p.readyAt = now + f.frameDelayMs;
    it->second.tx.push_back(std::move(p));
    return true;
}

void Carrier::Close(int conn, Stats* st)
{
    auto it = conns_.find(conn);
    if (it == conns_.end())
        return;
    if (conn == busyId_) {
        // another thread is in a receive on it: the descriptor number must
        // not come back before that receive ends; the shut-down ends it now
        shutdown(it->second.fd, SHUT_RDWR);
        closeBusyFd_ = true;
    } else {
        close(it->second.fd);
    }
    conns_.erase(it);
    if (st)
        ++st->connectionsClosed;
}

void Carrier::CloseAll()
{
    for (auto it = conns_.begin(); it != conns_.end(); it = conns_.begin())
        Close(it->first);
    conns_.clear();
    if (listenFd_ >= 0)
        close(listenFd_);
    listenFd_ = -1;
}

} // namespace simctl
