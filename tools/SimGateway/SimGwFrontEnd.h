// The front ends of the SimGateway program: each carries the byte streams of
// its connections to one SimGateway engine per connection.
// Thread rules: a front end runs on the thread that calls Step.
#pragma once

#include "SimGateway.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace simgw {

// How every connection's engine answers.
struct Options {
    uint16_t port = 0;
    uint16_t major = 2, minor = 0;
    uint16_t connectResult = 0;
    uint32_t grantedBuffer = 256 * 1024;
    bool silent = false; // reads everything and answers nothing
    // Answers the connect, then nothing but an idle message this often (0: off).
    uint32_t muteKeepAliveMs = 0;
    std::vector<std::string> nodes{"SimNode"};
    std::string shmBase; // empty: no shared-memory front end
    bool holdSends = false; // send requests (3/3) alone are never answered
    // The simulated controller's services behind the gateway: INT variables,
    // and the certificate and key of its TLS server (both or neither).
    bool controller = false;
    uint32_t intVars = 3;
    std::string certFile, keyFile;
    // Set by the program: what answers a send when the controller is behind.
    std::function<rts::test::Bytes(const rts::test::Bytes&)> serviceReply;
};

// Returns false for an option it does not know or a value that does not parse.
bool ParseOptions(int argc, char** argv, Options* pOut, std::string* pError);
std::unique_ptr<rts::test::SimGateway> MakeEngine(const Options& o);

class TcpFrontEnd {
public:
    explicit TcpFrontEnd(const Options& o) : opt_(o) {}
    ~TcpFrontEnd();
    bool Listen(std::string* pError);
    uint16_t Port() const { return port_; }
    // Accepts, reads, answers; waits at most waitMs for something to do.
    void Step(int waitMs);

private:
    struct Conn {
        int fd = -1;
        std::unique_ptr<rts::test::SimGateway> engine;
        std::vector<uint8_t> out;
    };
    void Pump(Conn& c);
    Options opt_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::vector<Conn> conns_;
};

} // namespace simgw
