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

Bytes BuildFrame(const Bytes& packet, const Faults& f)
{
    Bytes b;
    PutU32(b, f.badFrameTag ? kFrameTag + 1 : kFrameTag);
    PutU32(b, f.badFrameLength ? uint32_t(kMaxFrame + 1) : uint32_t(packet.size() + kFrameHeader));
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

namespace {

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
                int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
        if (it == conns_.end())
            continue;
        if ((rev & (POLLIN | POLLHUP | POLLERR)) && !f.stopReading)
            Read(it->first, it->second, f, st, onPacket, log, doomed);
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

void Carrier::Read(int id, Conn& c, const Faults& f, Stats& st, const PacketFn& onPacket, const LogFn& log,
                   std::vector<int>& doomed)
{
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            log("tcp connection closed by peer");
            doomed.push_back(id);
            return;
        }
        if (n < 0)
            break;
        c.rx.insert(c.rx.end(), buf, buf + n);
        if (size_t(n) < sizeof buf)
            break; // the socket is empty for now; a later arrival shows in the next poll
    }
    while (c.rx.size() >= kFrameHeader) {
        const uint32_t tag = GetU32(c.rx.data());
        const uint32_t len = GetU32(c.rx.data() + 4);
        if (tag != kFrameTag || len < kFrameHeader + 1 || len > kMaxFrame) {
            ++st.badFramesIn;
            log("tcp bad frame header (tag " + std::to_string(tag) + ", length " + std::to_string(len) + ")");
            doomed.push_back(id);
            return;
        }
        if (c.rx.size() < len)
            break;
        Bytes packet(c.rx.begin() + kFrameHeader, c.rx.begin() + len);
        c.rx.erase(c.rx.begin(), c.rx.begin() + len);
        ++st.framesIn;
        onPacket(id, packet.data(), packet.size());
        if (conns_.find(id) == conns_.end())
            return;
    }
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
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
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
    auto it = conns_.find(conn);
    if (it == conns_.end())
        return false;
    if (++framesQueued_ == f.dropFrame)
        return true; // lost on the way
    Pending p;
    p.bytes = BuildFrame(packet, f);
    p.readyAt = now + f.frameDelayMs;
    it->second.tx.push_back(std::move(p));
    return true;
}

void Carrier::Close(int conn, Stats* st)
{
    auto it = conns_.find(conn);
    if (it == conns_.end())
        return;
    close(it->second.fd);
    conns_.erase(it);
    if (st)
        ++st->connectionsClosed;
}

void Carrier::CloseAll()
{
    for (auto& [id, c] : conns_)
        close(c.fd);
    conns_.clear();
    if (listenFd_ >= 0)
        close(listenFd_);
    listenFd_ = -1;
}

} // namespace simctl
