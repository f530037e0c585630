/*
 * Creates a handler's transport, either through one process-wide replaceable factory or by a
 * switch over the interface type. RondelSetTransportFactory swaps the stored factory;
 * RondelMakeTransport copies it and runs the copy, or uses the built-in switch when it is empty.
 * The static lock is held just for the swap or the copy.
 */
#include "handler/CRondel/RondelTransportFactory.h"

#include <new>

#include "os/SysSem/RtsStaticLock.h"
#include "plccom/CPLCComGateway3/CPLCComGateway3.h"
#include "plccom/CPLCComKESP3/CPLCComKESP3.h"
#include "plccom/CPLCComSim3/CPLCComSim3.h"

namespace {

rts::RtsStaticLock s_factoryLock(RTS_RANK_HANDLER, "RondelTransportFactory");
// Made on first install and never freed, so no static destructor races a late Connect.
RondelTransportFactory* s_pFactory = nullptr;

} // namespace

RondelTransportFactory RondelSetTransportFactory(RondelTransportFactory factory)
{
    rts::RtsLockGuard g(s_factoryLock);
    if (s_pFactory == nullptr)
        s_pFactory = new RondelTransportFactory();
    // The first install hands back an empty factory; installing that one again restores the
    // built-in transports.
    RondelTransportFactory prev = std::move(*s_pFactory);
    *s_pFactory = std::move(factory);
    return prev;
}

CPLCComBase* RondelMakeTransport(const RondelTransportRequest& request)
{
    // A private copy keeps the callable alive when another thread replaces the factory during the
    // call.
    RondelTransportFactory f;
    {
        rts::RtsLockGuard g(s_factoryLock);
        if (s_pFactory != nullptr)
            f = *s_pFactory;
    }
    // Called outside the lock: a factory may take its own locks or make a handler's objects.
    return f ? f(request) : RondelMakeBuiltInTransport(request);
}

// Null means an unknown type or, through the nothrow new, no memory for the object.
CPLCComBase* RondelMakeBuiltInTransport(const RondelTransportRequest& request)
{
    switch (request.it) {
    case IT_KESP3:
        return new (std::nothrow) CPLCComKESP3(request.pConfig, request.pDevice, request.pfVerify, request.pVerifyUser,
                                               request.pfCredentials, request.pCredentialsUser, request.hLogger);
    case IT_SIMULATION3:
        return new (std::nothrow) CPLCComSim3(request.pConfig, request.pDevice, request.hLogger);
    case IT_GATEWAY3:
        return new (std::nothrow) CPLCComGateway3(request.pConfig, request.pDevice, request.pfVerify,
                                                  request.pVerifyUser, request.pfCredentials,
                                                  request.pCredentialsUser, request.hLogger);
    default:
        return nullptr;
    }
}
