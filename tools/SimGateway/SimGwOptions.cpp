// Options of the SimGateway program.
#include "SimGwFrontEnd.h"

#include <cstdlib>

namespace simgw {
namespace {

// Takes digits only, so signs, blanks and an empty string fail. At most ten characters are
// allowed, leading zeros included. *pOut may be written even when the result is false because the
// number is above max.
bool Number(const std::string& s, unsigned long max, unsigned long* pOut)
{
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 10)
        return false;
    *pOut = std::strtoul(s.c_str(), nullptr, 10);
    return *pOut <= max;
}

} // namespace

// Options not given keep their defaults, and a repeated one takes its last value, except --node,
// which adds up. After a false result the options before the bad one are already set.
bool ParseOptions(int argc, char** argv, Options* o, std::string* pError)
{
    bool nodesGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so the loop does not take it for an option. If the value then
        // fails its check, the chain falls through to the error branch, which names the option:
        // "--port abc" gives "bad option --port".
        auto value = [&](std::string* v) {
            if (i + 1 >= argc)
                return false;
            *v = argv[++i];
            return true;
        };
        std::string v;
        unsigned long n = 0;
        if (a == "--silent") {
            o->silent = true;
        } else if (a == "--mute" && value(&v) && Number(v, 3600000, &n) && n != 0) {
            o->muteKeepAliveMs = (uint32_t)n;
        } else if (a == "--port" && value(&v) && Number(v, 65535, &n)) {
            o->port = (uint16_t)n;
        } else if (a == "--major" && value(&v) && Number(v, 65535, &n)) {
            o->major = (uint16_t)n;
        } else if (a == "--minor" && value(&v) && Number(v, 65535, &n)) {
            o->minor = (uint16_t)n;
        } else if (a == "--refuse" && value(&v) && Number(v, 65535, &n) && n != 0) {
            o->connectResult = (uint16_t)n;
        } else if (a == "--buffer" && value(&v) && Number(v, 16u << 20, &n)) {
            o->grantedBuffer = (uint32_t)n;
        } else if (a == "--node" && value(&v) && !v.empty()) {
            // The first --node replaces the default name; later ones are appended.
            if (!nodesGiven)
                o->nodes.clear();
            nodesGiven = true;
            o->nodes.push_back(v);
        } else if (a == "--shm" && value(&v) && !v.empty()) {
            o->shmBase = v;
        } else if (a == "--hold-sends") {
            o->holdSends = true;
        } else if (a == "--controller") {
            o->controller = true;
        } else if (a == "--int-vars" && value(&v) && Number(v, 100000, &n)) {
            o->intVars = (uint32_t)n;
        } else if (a == "--cert" && value(&v) && !v.empty()) {
            o->certFile = v;
        } else if (a == "--key" && value(&v) && !v.empty()) {
            o->keyFile = v;
        } else {
            *pError = "bad option " + a;
            return false;
        }
    }
    // Checked after the loop, so the order of the options does not matter. The first test is true
    // when exactly one of the two files is given.
    if (o->certFile.empty() != o->keyFile.empty() || (!o->certFile.empty() && !o->controller)) {
        *pError = "--cert and --key go together, with --controller";
        return false;
    }
    return true;
}

std::unique_ptr<rts::test::SimGateway> MakeEngine(const Options& o)
{
    auto g = std::make_unique<rts::test::SimGateway>();
    g->major = o.major;
    g->minor = o.minor;
    g->connectResult = o.connectResult;
    g->grantedBuffer = o.grantedBuffer;
    g->mute = o.muteKeepAliveMs != 0;
    g->keepAliveEveryMs = o.muteKeepAliveMs;
    g->holdSends = o.holdSends;
    g->filterResolves = true;
    // Left alone without a controller, so that the engine keeps its own serviceReply.
    if (o.serviceReply)
        g->serviceReply = o.serviceReply;
    // Node i (from 1) has the address 0001.000i and is the controller at
    // 127.0.0.1 port 11739 + i; the first one is the gateway's local node.
    uint16_t w = 1;
    for (const std::string& name : o.nodes) {
        rts::test::SimNode n;
        const uint16_t port = (uint16_t)(11739 + w);
        n.address = {0x0001, w};
        n.local = w == 1;
        // The port goes in high byte first: node 1 has port 11740, stored as 45 and 220.
        n.blkAddress = {(uint8_t)(port >> 8), (uint8_t)port, 127, 0, 0, 1};
        n.nodeName.assign(name.begin(), name.end());
        g->nodes.push_back(n);
        ++w;
    }
    return g;
}

} // namespace simgw
