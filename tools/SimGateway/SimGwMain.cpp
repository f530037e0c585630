// SimGateway: the simulated gateway as a program. Prints the TCP port it
// listens on ("port N") and runs until it gets SIGINT or SIGTERM, or, when its
// stdin is a pipe, until the starter closes that pipe (so a test that dies
// leaves no gateway behind).
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SimGatewayShm.h"
#include "SimGwController.h"
#include "SimGwFrontEnd.h"

namespace {

// A signal handler may portably write only such a flag, so the main loop does the actual stopping.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

} // namespace

int main(int argc, char** argv)
{
    simgw::Options opt;
    std::string err;
    if (!simgw::ParseOptions(argc, argv, &opt, &err)) {
        std::fprintf(stderr,
                     "SimGateway: %s\nusage: SimGateway [--port N] [--major N] [--minor N] [--refuse RESULT] "
                     "[--buffer BYTES] [--node NAME ...] [--silent] [--mute MS] [--shm BASENAME] [--hold-sends] "
                     "[--controller [--int-vars N] [--cert PEM --key KEY]]\n",
                     err.c_str());
        return 2;
    }
    simgw::Controller controller;
    // This comes before the front ends are built because they copy opt, serviceReply included. The
    // lambda refers to controller, which is declared before them and so outlives them.
    if (opt.controller) {
        if (!controller.Start(opt, &err)) {
            std::fprintf(stderr, "SimGateway: %s\n", err.c_str());
            return 2;
        }
        opt.serviceReply = [&controller](const rts::test::Bytes& b) { return controller.Handle(b); };
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    simgw::TcpFrontEnd tcp(opt);
    if (!tcp.Listen(&err)) {
        std::fprintf(stderr, "SimGateway: %s\n", err.c_str());
        return 1;
    }
    // With port 0 the system picks the port, so the bound one is printed, not the option.
    std::printf("port %u\n", unsigned(tcp.Port()));
    std::unique_ptr<rts::test::SimShmGateway> shm;
    if (!opt.shmBase.empty()) {
        rts::test::SimShmGateway::Config c;
        c.base = opt.shmBase;
        c.refuse = opt.connectResult != 0;
        c.silent = opt.silent;
        c.make = [opt] { return simgw::MakeEngine(opt); };
        shm = std::make_unique<rts::test::SimShmGateway>(c);
        if (!shm->Create(&err)) {
            std::fprintf(stderr, "SimGateway: %s\n", err.c_str());
            return 1;
        }
        std::printf("shm %s\n", opt.shmBase.c_str());
    }
    // Output to a pipe is buffered in full, so without the flush the starter would wait for the
    // port line.
    std::fflush(stdout);
    struct stat st {};
    // Other kinds of stdin are not watched: /dev/null, for one, reads as ended at once and would
    // stop the program.
    const bool watchStdin = fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    while (!g_stop) {
        // Shared memory cannot wake the poll inside tcp.Step, so a short wait bounds the delay for
        // its clients.
        tcp.Step(shm ? 1 : 10);
        if (shm)
            shm->Step();
        if (watchStdin) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            // poll also reports a hangup. Bytes that arrive are thrown away; a read of 0 means the
            // starter's end is closed.
            if (poll(&p, 1, 0) > 0) {
                char buf[256];
                if (read(STDIN_FILENO, buf, sizeof buf) <= 0)
                    break;
            }
        }
    }
    return 0;
}
