// One request and its reply through the gateway client (the runtime started
// with its communication cycle, the TCP comm driver with its task, loopback,
// the SimGateway program answering in a process of its own, and back) beside
// a plain TCP ping-pong of the same bytes with an echoing child process, in
// the same run. The process (and so the children it starts) is pinned to the
// same CPUs for every row, so the ratio compares like with like. The gateway
// row runs two ways (second argument): the waiting caller receiving its reply
// on its own thread (1), and the caller left to its request's event while the
// driver's task takes the reply and hands it over (0).
//
// Beside the times, per round trip: context switches (a thread that blocks
// and is woken again counts one) and on-CPU time of the calling thread
// (host), of the driver's task, of the peer (child process) and of all
// threads of both processes together.
//
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// so the repetitions of all rows interleave.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchPin.h"
#include "BenchProcSwitches.h"
#include "BenchStats.h"
#include "comm/CmpGwClient/CmpGwClientItf.h"
#include "comm/CmpGwClient/GwEngine.h"
#include "comm/CmpGwClientCommDrvTcp/CmpGwClientCommDrvTcpItf.h"
#include "tests/support/RoadClient.h"
#include "tests/support/ToolProcess.h"

namespace {

void NoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool ReadAll(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// A child process that echoes every byte of one TCP connection.
class EchoChild {
public:
    EchoChild()
    {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int c = accept(l, nullptr, nullptr);
            NoDelay(c);
            uint8_t buf[64 * 1024];
            for (ssize_t r; (r = recv(c, buf, sizeof buf, 0)) > 0;)
                for (ssize_t w = 0; w < r;) {
                    ssize_t k = send(c, buf + w, (size_t)(r - w), MSG_NOSIGNAL);
                    if (k <= 0)
                        _exit(0);
                    w += k;
                }
            _exit(0);
        }
        close(l);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        } else {
            NoDelay(fd_);
        }
    }
    ~EchoChild()
    {
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    int Fd() const { return fd_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

void BM_ChildPingPong(benchmark::State& state)
{
    bench::PinOnce();
    EchoChild child;
    if (child.Fd() < 0) {
        state.SkipWithError("no echo child");
        return;
    }
    std::vector<uint8_t> out((size_t)state.range(0), 0x5A), in(out.size());
    const bench::PerRoundTrip counts(child.Pid());
    for (auto _ : state) {
        if (send(child.Fd(), out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size() ||
            !ReadAll(child.Fd(), in.data(), in.size())) {
            state.SkipWithError("echo failed");
            return;
        }
    }
    counts.Report(state, false);
}

// The runtime with the TCP comm driver, connected to a SimGateway through it,
// with one channel open to the gateway's node.
struct GatewayRoad {
    rts::test::RoadRuntime runtime;
    std::unique_ptr<rts::test::ToolProcess> sim;
    RTS_HANDLE hGw = RTS_INVALID_HANDLE;
    RTS_HANDLE channel = RTS_INVALID_HANDLE;

    bool Start(std::string* pErr)
    {
        if (runtime.Start("[ComponentManager]\nComponent.0=CmpGwClientCommDrvTcp\n") != 0) {
            *pErr = "runtime did not start";
            return false;
        }
        sim = std::make_unique<rts::test::ToolProcess>(SIMGATEWAY_PATH,
                                                       std::vector<std::string>{"--port", "0", "--node", "BenchNode"});
        uint16_t port = sim->Port();
        if (port == 0) {
            *pErr = "SimGateway did not start";
            return false;
        }
        char host[] = "127.0.0.1";
        GwCommDrvParamValue v[2] = {{0, GW_PARAM_TYPE_STRING, host}, {1, GW_PARAM_TYPE_UINT16, &port}};
        if (BeginConnectToGateway2(rts::gwtcp::DriverHandle(), 2, v, 0, &hGw, nullptr) != ERR_OK) {
            *pErr = "connect failed";
            return false;
        }
        // The simulated gateway's first node has the address 0001.0001.
        RTS_UI16 words[2];
        for (RTS_UI16& w : words) {
            auto* b = reinterpret_cast<RTS_UI8*>(&w);
            b[0] = 0x00;
            b[1] = 0x01;
        }
        GwChannelParams params{64 * 1024, u"bench"};
        RTS_UI32 granted = 0;
        RTS_UI8 order = 0;
        if (BeginOpenChannel(hGw, GwNodeAddress{words, 2}, params, &channel, &granted, &order, nullptr) != ERR_OK) {
            *pErr = "open failed";
            return false;
        }
        return true;
    }
    ~GatewayRoad()
    {
        if (channel != RTS_INVALID_HANDLE)
            BeginCloseChannel(hGw, channel, nullptr);
        if (hGw != RTS_INVALID_HANDLE)
            DisconnectFromGateway(hGw);
        sim.reset();
        runtime.Stop();
    }
};

void BM_GatewayRequest(benchmark::State& state)
{
    bench::PinOnce();
    GatewayRoad road;
    std::string err;
    if (!road.Start(&err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    rts::gw::SetCallerReceives(state.range(1) != 0);
    std::vector<RTS_UI8> request((size_t)state.range(0), 0x5A), reply(request.size() + 16);
    const bench::PerRoundTrip counts(road.sim->Pid());
    for (auto _ : state) {
        DataUnit out{reply.data(), (RTS_UI32)reply.size()};
        // A synchronous send: the caller waits for the reply.
        if (BeginSendRequest(road.hGw, road.channel, DataUnit{request.data(), (RTS_UI32)request.size()}, &out,
                             nullptr) != ERR_OK ||
            out.ulCount != request.size() + 1) {
            state.SkipWithError("request failed");
            return;
        }
    }
    counts.Report(state, true);
    rts::gw::SetCallerReceives(true);
}

} // namespace

BENCHMARK(BM_ChildPingPong)->Arg(20)->Arg(512)->UseRealTime()->Apply(bench::AddMinMax);
BENCHMARK(BM_GatewayRequest)
    ->Args({20, 1})
    ->Args({512, 1})
    ->Args({20, 0})
    ->Args({512, 0})
    ->UseRealTime()
    ->Apply(bench::AddMinMax);
