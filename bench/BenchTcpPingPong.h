// The floor of the road benchmarks: a plain TCP ping-pong on 127.0.0.1, one
// blocking socket per side and one server thread, with a request size and a
// reply size of their own (the server reads a whole request, then writes a
// whole reply).
// Thread rules: the pair is driven from one thread; the server thread is its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace bench {

class TcpPingPongPair {
public:
    TcpPingPongPair(size_t request, size_t reply) : request_(request, 0x5A), reply_(reply)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, (sockaddr*)&a, sizeof a) != 0 || listen(listen_, 1) != 0 ||
            getsockname(listen_, (sockaddr*)&a, &len) != 0)
            return;
        server_ = std::thread([this, request, reply] { Serve(request, reply); });
        client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        NoDelay(client_);
        ok_ = client_ >= 0 && connect(client_, (sockaddr*)&a, sizeof a) == 0;
    }
    ~TcpPingPongPair()
    {
        if (client_ >= 0)
            close(client_); // the server's read ends, and with it the thread
        if (server_.joinable())
            server_.join();
        if (listen_ >= 0)
            close(listen_);
    }
    TcpPingPongPair(const TcpPingPongPair&) = delete;
    TcpPingPongPair& operator=(const TcpPingPongPair&) = delete;

    bool Ok() const { return ok_; }
    // One request out, its whole reply back.
    bool RoundTrip()
    {
        return send(client_, request_.data(), request_.size(), MSG_NOSIGNAL) == (ssize_t)request_.size() &&
               ReadAll(client_, reply_.data(), reply_.size());
    }

private:
    static void NoDelay(int s)
    {
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    static bool ReadAll(int s, char* p, size_t n)
    {
        for (size_t got = 0; got < n;) {
            const ssize_t r = recv(s, p + got, n - got, 0);
            if (r <= 0)
                return false;
            got += (size_t)r;
        }
        return true;
    }
    void Serve(size_t request, size_t reply)
    {
        const int c = accept(listen_, nullptr, nullptr);
        if (c < 0)
            return;
        NoDelay(c);
        std::vector<char> in(request), out(reply, 0x33);
        while (ReadAll(c, in.data(), request) && send(c, out.data(), reply, MSG_NOSIGNAL) == (ssize_t)reply) {
        }
        close(c);
    }

    std::vector<char> request_, reply_;
    int listen_ = -1, client_ = -1;
    std::thread server_;
    bool ok_ = false;
};

// The floor row of a road benchmark: round trips of the road's request and
// reply sizes (0: the road did not come up) for as long as the state runs.
inline void RunTcpPingPongFloor(benchmark::State& state, size_t request, size_t reply)
{
    if (request == 0) {
        state.SkipWithError("the road did not come up");
        return;
    }
    TcpPingPongPair pair(request, reply);
    if (!pair.Ok()) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        if (!pair.RoundTrip()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.counters["request_bytes"] = (double)request;
    state.counters["reply_bytes"] = (double)reply;
    state.SetItemsProcessed(state.iterations());
}

} // namespace bench
