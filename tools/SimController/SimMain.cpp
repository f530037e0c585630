// SimController: the simulated controller as a program. Prints the port it
// listens on ("port N") and runs until it gets SIGINT or SIGTERM, or, when its
// stdin is a pipe, until the starter closes that pipe (so a test that dies
// leaves no controller behind).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/stat.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "SimController.h"

namespace {

// A signal handler may portably do little more than store to a volatile sig_atomic_t, so stopping
// is left to the loop in main, which tests this flag between polls.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage()
{
    std::fprintf(stderr, "usage: SimController [--port N] [--config FILE] [--serial PATH | --serialFd N]\n"
                         "                     [--serialNode HEXWORDS] [--serialAddress N] [--KEY=VALUE ...]\n"
                         "  settings keys are listed in tools/SimController/README.md\n");
    return 2;
}

// The serial line: a device path (opened raw) or a descriptor given by the
// starter, the node address as hex words ("0000", "0003ab12"), the one-byte
// line address.
bool ApplySerialOption(const std::string& opt, const std::string& v, simctl::SerialOptions& serial, int& fd)
{
    char* end = nullptr;
    if (opt == "--serial") {
        // O_NONBLOCK keeps open from waiting for a carrier on a modem line, and O_NOCTTY keeps the
        // line from becoming the program's controlling terminal.
        fd = open(v.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        // tcgetattr fails on anything that is not a terminal, so a plain file given as the path is
        // refused here.
        if (fd < 0 || tcgetattr(fd, &t) != 0)
            return false;
        cfmakeraw(&t);
        return tcsetattr(fd, TCSANOW, &t) == 0;
    }
    if (opt == "--serialFd") {
        fd = int(std::strtol(v.c_str(), &end, 10));
        // F_GETFD fails for a number that is not an open descriptor. The line settings of a given
        // descriptor stay as the starter made them.
        return *end == 0 && fd >= 0 && fcntl(fd, F_GETFD) >= 0;
    }
    if (opt == "--serialAddress") {
        // Base 0 takes decimal, 0x hex and leading-0 octal. The range is tested on the long, so
        // 300 is refused although 44 has already been stored; main exits on false.
        const long n = std::strtol(v.c_str(), &end, 0);
        serial.address = uint8_t(n);
        return *end == 0 && n >= 0 && n <= 254;
    }
    // What remains is --serialNode: whole words of four hex digits, at most 60 digits or 30 bytes.
    // "0003ab12" becomes the bytes 00 03 AB 12, in the order written.
    if (v.empty() || v.size() % 4 != 0 || v.size() > 60)
        return false;
    serial.node.clear();
    for (size_t i = 0; i < v.size(); i += 2) {
        const std::string byte = v.substr(i, 2);
        const long n = std::strtol(byte.c_str(), &end, 16);
        if (*end != 0)
            return false;
        serial.node.push_back(uint8_t(n));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    simctl::Config cfg;
    simctl::SerialOptions serial;
    int serialFd = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--serial" || a == "--serialFd" || a == "--serialNode" || a == "--serialAddress") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (!ApplySerialOption(a, v, serial, serialFd)) {
                std::fprintf(stderr, "SimController: bad %s %s\n", a.c_str(), v.c_str());
                return 2;
            }
        } else if ((a == "--port" || a == "--config") && i + 1 < argc) {
            std::string v = argv[++i];
            std::string err;
            if (a == "--port" ? !simctl::ApplySetting(cfg, "port", v) : !simctl::LoadSettingsFile(cfg, v, &err)) {
                std::fprintf(stderr, "SimController: bad %s %s %s\n", a.c_str(), v.c_str(), err.c_str());
                return 2;
            }
        } else if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            // The split is at the first '=', so a value may hold more of them: "--a=b=c" gives key
            // "a" and value "b=c".
            const size_t eq = a.find('=');
            if (!simctl::ApplySetting(cfg, a.substr(2, eq - 2), a.substr(eq + 1))) {
                std::fprintf(stderr, "SimController: bad setting %s\n", a.c_str());
                return 2;
            }
        } else {
            return Usage();
        }
    }
    // Set before Start, so a signal during start-up is kept in the flag and ends the loop at its
    // first test.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    simctl::SimController sim(cfg);
    std::string err;
    if (!sim.Start(&err)) {
        std::fprintf(stderr, "SimController: %s\n", err.c_str());
        return 1;
    }
    if (serialFd >= 0 && !sim.AttachSerial(serialFd, serial, &err)) {
        std::fprintf(stderr, "SimController: %s\n", err.c_str());
        return 1;
    }
    std::printf("port %u\n", unsigned(sim.Port()));
    // Stdout to a pipe is fully buffered; without the flush the starter would not see the port
    // while the program runs.
    std::fflush(stdout);
    struct stat st {};
    // Other kinds of stdin are not watched: /dev/null, for one, reads as ended at once and would
    // stop the program.
    const bool watchStdin = fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    while (!g_stop) {
        // poll skips a negative descriptor, which turns the call into a 200 ms sleep. The timeout
        // also bounds how long a signal that lands just before poll goes unnoticed.
        pollfd p{watchStdin ? STDIN_FILENO : -1, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[256];
            // Input is read and dropped; only end of file or an error ends the loop. A closed pipe
            // wakes poll too, and read then returns 0.
            if (read(STDIN_FILENO, buf, sizeof buf) <= 0)
                break;
        }
    }
    sim.Stop();
    return 0;
}
