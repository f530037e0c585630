// How a handler's Connect makes its transport, and the seam through which a
// test replaces it: Connect asks RondelMakeTransport, which runs the factory
// a test installed or, without one, the built-in one (interface type 7 the
// direct transport, 5 the gateway transport, 6 the simulation transport;
// any other type makes none, and Connect answers RONDEL_NO_TRANSPORT).
//
//   rts::RondelScopedTransportFactory f([&](const RondelTransportRequest& r) -> CPLCComBase* {
//       return new rts::test::ScriptedTransport(r.pConfig, r.pDevice, r.hLogger);
//   });
//
// The factory runs on the thread that calls Connect, with the handler's
// connect lock held and no other; it returns a new object (the handler
// deletes it) or null.
//
// Thread rules: install and remove from any thread; one factory for the
// whole process at a time (tests install it around the handlers they make).
#pragma once

#include <functional>

#include "plccom/CPLCComBase3/CPLCComBase3.h"

// What the handler hands a transport it makes.
struct RondelTransportRequest {
    RTS_I32 it = 0; // interface type of the configuration
    const PlcConfig* pConfig = nullptr;
    const DeviceDesc* pDevice = nullptr;
    PF_PLCCOM3_VERIFY_CERT pfVerify = nullptr;
    void* pVerifyUser = nullptr;
    PF_PLCCOM3_CREDENTIALS pfCredentials = nullptr;
    void* pCredentialsUser = nullptr;
    RTS_HANDLE hLogger = RTS_INVALID_HANDLE;
};

using RondelTransportFactory = std::function<CPLCComBase*(const RondelTransportRequest&)>;

// The built-in transports by interface type; null for a type without one.
CPLCComBase* RondelMakeBuiltInTransport(const RondelTransportRequest& request);
// The installed factory's object, or the built-in one.
CPLCComBase* RondelMakeTransport(const RondelTransportRequest& request);
// Installs a factory (an empty one restores the built-in); returns the one before.
RondelTransportFactory RondelSetTransportFactory(RondelTransportFactory factory);

namespace rts {

// Installs a factory for one scope and puts the previous one back.
class RondelScopedTransportFactory {
public:
    explicit RondelScopedTransportFactory(RondelTransportFactory f) : prev_(RondelSetTransportFactory(std::move(f))) {}
    ~RondelScopedTransportFactory() { RondelSetTransportFactory(std::move(prev_)); }
    RondelScopedTransportFactory(const RondelScopedTransportFactory&) = delete;
    RondelScopedTransportFactory& operator=(const RondelScopedTransportFactory&) = delete;

private:
    RondelTransportFactory prev_;
};

} // namespace rts
