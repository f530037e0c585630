// SimController: the simulated controller as a program. Prints the port it
// listens on ("port N") and runs until it gets SIGINT or SIGTERM, or, when its
// stdin is a pipe, until the starter closes that pipe (so a test that dies
// leaves no controller behind).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "SimController.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage()
{
    std::fprintf(stderr, "usage: SimController [--port N] [--config FILE] [--KEY=VALUE ...]\n"
                         "  settings keys are listed in tools/SimController/README.md\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    simctl::Config cfg;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--port" || a == "--config") && i + 1 < argc) {
            std::string v = argv[++i];
            std::string err;
            if (a == "--port" ? !simctl::ApplySetting(cfg, "port", v) : !simctl::LoadSettingsFile(cfg, v, &err)) {
                std::fprintf(stderr, "SimController: bad %s %s %s\n", a.c_str(), v.c_str(), err.c_str());
                return 2;
            }
        } else if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            const size_t eq = a.find('=');
            if (!simctl::ApplySetting(cfg, a.substr(2, eq - 2), a.substr(eq + 1))) {
                std::fprintf(stderr, "SimController: bad setting %s\n", a.c_str());
                return 2;
            }
        } else {
            return Usage();
        }
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    simctl::SimController sim(cfg);
    std::string err;
    if (!sim.Start(&err)) {
        std::fprintf(stderr, "SimController: %s\n", err.c_str());
        return 1;
    }
    std::printf("port %u\n", unsigned(sim.Port()));
    std::fflush(stdout);
    struct stat st {};
    const bool watchStdin = fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    while (!g_stop) {
        pollfd p{watchStdin ? STDIN_FILENO : -1, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[256];
            if (read(STDIN_FILENO, buf, sizeof buf) <= 0)
                break;
        }
    }
    sim.Stop();
    return 0;
}
