// A block driver for tests: registers one network interface with the router,
// records every packet the router hands it, answers a scripted result, and
// injects received packets as the real drivers do; a scripted call can throw.
// Thread rules: one test thread; the send callback runs on whatever thread
// drives the router (with the router lock held).
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "comm/CmpRouter/CmpRouterItf.h"

namespace rts::test {

using Bytes = std::vector<RTS_UI8>;

BlkDrvAddress MakeBlkAddr(const Bytes& bytes);
Bytes BytesOf(const BlkDrvAddress& addr);

class FakeBlockDriver {
  public:
    struct Sent {
        Bytes to;       // receiver BlkDrvAddress bytes (empty: broadcast)
        Bytes packet;
        RTS_RESULT result; // what the driver answered
    };

    FakeBlockDriver(const std::string& name, RTS_UI16 type, RTS_UI32 addressBits, const Bytes& ownAddress);
    ~FakeBlockDriver();
    FakeBlockDriver(const FakeBlockDriver&) = delete;
    FakeBlockDriver& operator=(const FakeBlockDriver&) = delete;

    RTS_RESULT Register();
    RTS_RESULT Unregister();
    // Hands a received packet to the router as sent by `from` on this network.
    RTS_RESULT Inject(const Bytes& packet, const Bytes& from = {});

    // The next calls answer these results in order, then `defaultResult`.
    // kThrowNoMemory and kThrowOther make the call throw (std::bad_alloc, or
    // another exception) instead; the send is registered behind its barrier,
    // so the router gets ERR_NO_MEMORY or ERR_EXCEPTION.
    static constexpr RTS_RESULT kThrowNoMemory = 0xFFFF0001u;
    static constexpr RTS_RESULT kThrowOther = 0xFFFF0002u;
    void Script(std::initializer_list<RTS_RESULT> results) { m_script.insert(m_script.end(), results); }
    RTS_RESULT defaultResult = ERR_OK;
    // Runs inside the send callback after the packet was recorded (on the
    // sending thread, router lock held).
    std::function<void(const Sent&)> onSend;

    // Every call of the send callback, refused ones included.
    std::vector<Sent> sent;
    // The packets it accepted.
    std::vector<Sent> Accepted() const;

    NetworkInterfaceDesc desc{};
    RTS_HANDLE handle = RTS_INVALID_HANDLE;

  private:
    static RTS_RESULT Send(RTS_UINTPTR hBlkDrv, BlkDrvAddress to, DataUnit data);
    std::deque<RTS_RESULT> m_script;
};

} // namespace rts::test
