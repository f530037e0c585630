// The simulated controller behind the SimGateway program (--controller): its
// services answer every send request of every connection, through its TLS
// server when a certificate and key are given (--cert, --key), so that a
// client's secure channel ends at the controller, not at the gateway.
// Thread rules: the program's one thread calls it.
#pragma once

#include <memory>
#include <string>

#include "SimGwFrontEnd.h"
#include "SimSecure.h"
#include "SimServices.h"

namespace simgw {

class Controller {
public:
    // False with the reason when the certificate or its key do not load.
    bool Start(const Options& o, std::string* pError);
    // One request (or one secure-channel frame) in, its reply out.
    rts::test::Bytes Handle(const rts::test::Bytes& request);

private:
    simctl::Config cfg_;
    simctl::Stats stats_;
    std::unique_ptr<simctl::Services> services_;
    std::unique_ptr<simctl::SecureServer> secure_;
};

} // namespace simgw
