/*
 * Start builds the services and, if a file name is given, the TLS server; it must run before
 * Handle, which picks one of the two for each request.
 */
#include "SimGwController.h"

namespace simgw {

bool Controller::Start(const Options& o, std::string* pError)
{
    cfg_.intVars = o.intVars;
    services_ = std::make_unique<simctl::Services>(cfg_, stats_, [](const std::string&) {});
    if (o.certFile.empty() && o.keyFile.empty())
        return true;
    secure_ = std::make_unique<simctl::SecureServer>([](const std::string&) {});
    return secure_->Load(o.certFile, o.keyFile, pError);
}

rts::test::Bytes Controller::Handle(const rts::test::Bytes& request)
{
    auto inner = [this](const rts::test::Bytes& b) { return services_->Handle(b); };
    // Without a TLS server even a frame that looks secure goes straight to the services.
    if (secure_ && simctl::LooksLikeSecureFrame(request, false))
        return secure_->Handle(request, false, inner);
    return inner(request);
}

} // namespace simgw
