// The TCP front end: a listener on 127.0.0.1, one engine per connection.
#include "SimGwFrontEnd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace simgw {

TcpFrontEnd::~TcpFrontEnd()
{
    for (Conn& c : conns_)
        close(c.fd);
    if (listen_ >= 0)
        close(listen_);
}

bool TcpFrontEnd::Listen(std::string* pError)
{
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(opt_.port);
    socklen_t len = sizeof(a);
    // getsockname overwrites a with the bound address, which gives the real port when port 0 was
    // asked for.
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        *pError = "cannot listen on 127.0.0.1";
        return false;
    }
    port_ = ntohs(a.sin_port);
    return true;
}

// Moves the engine's output to out and sends what the socket takes. If 600 of 1000 bytes go out
// and the next send would block, 400 stay queued for a later call. A send error only ends the
// loop; Step decides on dropping the connection.
void TcpFrontEnd::Pump(Conn& c)
{
    uint8_t buf[64 * 1024];
    size_t n;
    while ((n = c.engine->Take(buf, sizeof(buf))) != 0)
        c.out.insert(c.out.end(), buf, buf + n);
    while (!c.out.empty()) {
        ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w <= 0)
            break;
        c.out.erase(c.out.begin(), c.out.begin() + w);
    }
}

void TcpFrontEnd::Step(int waitMs)
{
    const uint32_t now = (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    // Ticking before the poll lets an engine send timed output to a client that is quiet.
    for (Conn& c : conns_) {
        c.engine->Tick(now);
        Pump(c);
    }
    std::vector<pollfd> fds;
    fds.push_back({listen_, POLLIN, 0});
    // Connection i is at fds[i + 1], after the listener. POLLOUT is asked for only with output
    // queued, since an idle writable socket would end each wait at once.
    for (Conn& c : conns_)
        fds.push_back({c.fd, (short)(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    if (poll(fds.data(), fds.size(), waitMs) <= 0)
        return;
    std::vector<bool> drop(conns_.size(), false);
    for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        const short ev = fds[i + 1].revents;
        // Input is handled before a hangup, so bytes that came in ahead of the close are still
        // read.
        if (ev & POLLIN) {
            uint8_t buf[64 * 1024];
            ssize_t r = recv(c.fd, buf, sizeof(buf), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                drop[i] = true;
                continue;
            }
            if (r > 0 && !opt_.silent)
                c.engine->Feed(buf, (size_t)r);
        } else if (ev & (POLLERR | POLLHUP)) {
            drop[i] = true;
            continue;
        }
        Pump(c);
    }
    // Dropping waits until here to keep conns_ in step with fds, and runs backwards so that an
    // erase does not shift the indices still to be visited.
    for (size_t i = conns_.size(); i-- > 0;) {
        if (drop[i]) {
            close(conns_[i].fd);
            conns_.erase(conns_.begin() + (long)i);
        }
    }
    // Accepting comes last because a new connection has no entry in fds or drop for this round.
    if (fds[0].revents & POLLIN) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            conns_.push_back({fd, MakeEngine(opt_), {}});
        }
    }
}

} // namespace simgw
