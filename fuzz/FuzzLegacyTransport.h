// A transport for the fuzz targets of the legacy reply decoders: each exchange
// answers with the next queued reply in a buffer of exactly its size (nothing
// left: the exchange fails). The services are called as the base implements
// them (CPLCComBase::...), past the simulation's own file services.
// Input convention: byte 0 bit 0 picks the controller's byte order
// (1 high byte first).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "plccom/CPLCComSim3/CPLCComSim3.h"
#include "plccom/PlcConfig/PlcMem.h"

namespace rts::fuzz {

class LegacyTransport : public CPLCComSim3 {
  public:
    explicit LegacyTransport(bool highByteFirst) : CPLCComSim3(nullptr, nullptr, nullptr)
    {
        SetByteOrder(highByteFirst ? 1 : 0);
    }
    RTS_I32 SendService(const RTS_UI8*, RTS_UI32, RTS_UI8** ppbyReply, RTS_UI32* pulReplyLen) override
    {
        if (replies.empty() || ppbyReply == nullptr || pulReplyLen == nullptr)
            return -1;
        std::vector<uint8_t> r = std::move(replies.front());
        replies.pop_front();
        *ppbyReply = static_cast<RTS_UI8*>(PlcMemAlloc(r.empty() ? 1 : r.size()));
        if (!r.empty())
            std::memcpy(*ppbyReply, r.data(), r.size());
        *pulReplyLen = (RTS_UI32)r.size();
        return 0;
    }
    PlcDeviceInfo& Device() { return m_deviceInfo; }

    std::deque<std::vector<uint8_t>> replies;
};

inline void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace rts::fuzz
