// One request and its reply through the whole direct road (channel client,
// channel manager, router, TCP block driver on its task, loopback, the
// simulated controller echoing, and back up on the driver's task) beside a
// plain TCP ping-pong of the same bytes on 127.0.0.1, in the same run. The
// process is pinned to the same CPUs for both, so the ratio compares like
// with like.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "SimController.h"
#include "tests/support/RoadClient.h"

namespace {

// The first four CPUs this process may use, for the whole process and every
// thread it starts afterwards.
void PinOnce()
{
    static bool done = [] {
        cpu_set_t allowed, pin;
        CPU_ZERO(&pin);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return true;
        int n = 0;
        for (int c = 0; c < CPU_SETSIZE && n < 4; ++c)
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &pin);
                ++n;
            }
        sched_setaffinity(0, sizeof pin, &pin);
        return true;
    }();
    (void)done;
}

struct Stack {
    simctl::SimController sim;
    rts::test::RoadRuntime runtime;
    rts::test::RoadClient client;
    bool ok = false;

    static simctl::Config Echo()
    {
        simctl::Config c;
        c.echo = true;
        return c;
    }
    Stack() : sim(Echo())
    {
        std::string err;
        if (!sim.Start(&err) || runtime.Start("[ComponentManager]\nComponent.0=CmpBlkDrvTcp\n") != 0)
            return;
        rts::test::RoadNode node;
        if (!client.Identify(BLKDRV_TYPE_TCP, 48, rts::test::TcpLoopback(sim.Port()), 5000, &node))
            return;
        ok = client.Open(node.address, 64 * 1024) == ERR_OK;
    }
};

void BM_ChannelRequestReply(benchmark::State& state)
{
    PinOnce();
    auto stack = std::make_unique<Stack>();
    if (!stack->ok) {
        state.SkipWithError("the road did not come up");
        return;
    }
    std::vector<RTS_UI8> msg((size_t)state.range(0), 0x5A), reply;
    for (auto _ : state) {
        if (!stack->client.Exchange(msg, &reply) || reply.size() != msg.size()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0) * 2);
    stack->client.Close();
}
BENCHMARK(BM_ChannelRequestReply)->Arg(16)->Arg(400)->UseRealTime()->Repetitions(5);

// The same bytes echoed by a thread over one plain TCP connection.
void BM_TcpPingPong(benchmark::State& state)
{
    PinOnce();
    const size_t n = (size_t)state.range(0);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(ls, (sockaddr*)&a, sizeof a) != 0 || listen(ls, 1) != 0 || getsockname(ls, (sockaddr*)&a, &len) != 0) {
        close(ls);
        state.SkipWithError("no listening socket");
        return;
    }
    std::thread echo([ls, n] {
        int c = accept(ls, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buf(n);
        for (;;) {
            size_t got = 0;
            while (got < n) {
                ssize_t r = recv(c, buf.data() + got, n - got, 0);
                if (r <= 0) {
                    close(c);
                    return;
                }
                got += (size_t)r;
            }
            if (send(c, buf.data(), n, MSG_NOSIGNAL) != (ssize_t)n)
                break;
        }
        close(c);
    });
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, (sockaddr*)&a, sizeof a) != 0)
        state.SkipWithError("no connection");
    std::vector<char> msg(n, 0x5A), back(n);
    for (auto _ : state) {
        send(s, msg.data(), n, MSG_NOSIGNAL);
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(s, back.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0) * 2);
    close(s);
    echo.join();
    close(ls);
}
BENCHMARK(BM_TcpPingPong)->Arg(16)->Arg(400)->UseRealTime()->Repetitions(5);

} // namespace
