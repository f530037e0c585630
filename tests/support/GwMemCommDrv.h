// An in-memory comm driver for the gateway client: registered through
// GWClientRegisterCommDrv, each connection carries the client's bytes to a
// simulated gateway in the same process. A test sets how many bytes each send
// and receive call takes, so that partial transfers happen, and can make the
// connect pend, fail or throw and the connection break.
// Thread rules: the driver's own mutex guards its state; it is taken inside the
// client's lock, never around it.
#pragma once

#include "comm/CmpGwClient/CmpGwClientItf.h"
#include "support/SimGateway.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace rts::test {

class GwMemCommDrv {
public:
    // Registers the driver (the client's lock is created on demand).
    static RTS_RESULT Register(RTS_HANDLE* phDriver);
    static GwMemCommDrv& Get();

    // Bytes each CommDrvSend / CommDrvReceive call moves at most (0: none).
    std::atomic<uint32_t> sendChunk{1u << 30};
    std::atomic<uint32_t> receiveChunk{1u << 30};
    // Set as connectMode or receiveFailure, the call throws (std::bad_alloc,
    // or another exception) instead of answering; the driver's table points
    // at its barriers, as a real driver's does, so the client gets
    // ERR_NO_MEMORY or ERR_EXCEPTION.
    static constexpr RTS_RESULT kThrowNoMemory = 0xFFFF0001u;
    static constexpr RTS_RESULT kThrowOther = 0xFFFF0002u;
    // How the next connect answers: 0 at once, ERR_REQUEST_PENDING (completed by
    // CompleteConnect), or a failure.
    RTS_RESULT connectMode = ERR_OK;
    RTS_RESULT endConnectResult = ERR_OK;
    // Receive answers this failure once set (ERR_COMMDRV_CONNECTION_LOST), on
    // the connection failConnection only, or on all when that is null.
    std::atomic<RTS_RESULT> receiveFailure{ERR_OK};
    std::atomic<RTS_HANDLE> failConnection{nullptr};
    std::atomic<int> closes{0};

    // The gateway the next connect reaches (set it up before connecting), and
    // the one behind the latest connect.
    SimGateway& Next();
    SimGateway& Gateway();
    // The gateway behind a connection handle.
    SimGateway& GatewayOf(RTS_HANDLE hConn);
    // Sets the event of the pending connect and calls its callback.
    void CompleteConnect();
    RTS_HANDLE LastConnection();
    void Reset();

    static RTS_RESULT BeginConnect(RTS_UI32, const GwCommDrvParamValue*, RTS_HANDLE* phConn, GwAsyncResult* pRes);
    static RTS_RESULT EndConnect(GwAsyncResult* pRes, RTS_HANDLE* phConn);
    static RTS_RESULT Send(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32* pSent);
    static RTS_RESULT Receive(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32 wanted);
    static RTS_RESULT Close(RTS_HANDLE hConn);

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<SimGateway>> gateways_; // index + 1 is the connection handle
    std::unique_ptr<SimGateway> next_;
    GwAsyncResult pending_{};
};

} // namespace rts::test
