// A V3 transport that serves, in order, reply bytes captured beforehand
// through SimServiceTransport from the simulated controller's services, so
// that a benchmark and its floor walk the same bytes and the allocations
// inside SendService3 are none: each reply is copied into one buffer made
// beforehand (the reader swaps the header in place).
//
//   auto replies = rts::test::ReplayTransport::Capture(sim, cfg, dev,
//                                                      [](CPLCComBase3& t) { t.LoadSymbols(); });
//   rts::test::ReplayTransport t(replies, sim.bigEndian, cfg, dev);
//   t.Open();
//   t.LoadSymbols();      // the same exchanges, in the same order
//   t.Rewind();           // and again
//
// A request past the captured replies fails (-1), as a silent controller does.
// Thread rules: one thread; no encryption.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "support/SimServiceTransport.h"

namespace rts::test {

class ReplayTransport : public CPLCComBase3 {
public:
    ReplayTransport(std::vector<simctl::Bytes> replies, bool bigEndian, const PlcConfig* pConfig,
                    const DeviceDesc* pDevice)
        : CPLCComBase3(pConfig, pDevice, nullptr, nullptr, nullptr, nullptr, reinterpret_cast<RTS_HANDLE>(0x4242)),
          replies_(std::move(replies)), big_(bigEndian)
    {
        size_t most = 0;
        for (const simctl::Bytes& r : replies_)
            most = std::max(most, r.size());
        work_.resize(most);
        if (m_iStatus == PLCCOMSTATUS_NOT_READY)
            m_iStatus = PLCCOMSTATUS_OK;
    }

    RTS_I32 Open(RTS_UINTPTR = 0, RTS_UINTPTR = 0, RTS_UINTPTR = 0) override
    {
        if (m_ulBufferSize == 0)
            m_ulBufferSize = SimServiceTransport::kCommBuffer;
        m_bMotorola = big_ ? 1 : 0;
        return AllocRequestBuffer();
    }
    RTS_I32 Close() override
    {
        FreeRequestBuffer();
        return PLCCOM_OK;
    }
    RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override
    {
        if (pReply == nullptr || pRequest == nullptr || next_ >= replies_.size() || bCopy != 0) {
            if (pReply != nullptr) {
                if (bCopy == 0)
                    pReply->pData = nullptr;
                pReply->ulCount = 0;
            }
            return PLCCOM_FAILED;
        }
        // the reader swaps the header in place: each reply is served from a copy
        const simctl::Bytes& r = replies_[next_++];
        std::memcpy(work_.data(), r.data(), r.size());
        *pReply = DataUnit{work_.data(), (RTS_UI32)r.size()};
        return PLCCOM_OK;
    }

    void Rewind() { next_ = 0; }
    // The next exchange is answered with captured reply k (a benchmark repeats a tail of them).
    void Seek(size_t k) { next_ = k; }
    size_t Served() const { return next_; }
    const std::vector<simctl::Bytes>& Replies() const { return replies_; }

    // The replies that run() takes from the simulated controller of that
    // configuration (and, when asked, the requests that drew them).
    static std::vector<simctl::Bytes> Capture(simctl::Config& sim, const PlcConfig* pConfig, const DeviceDesc* pDevice,
                                              const std::function<void(CPLCComBase3&)>& run,
                                              std::vector<simctl::Bytes>* pRequests = nullptr)
    {
        class Recorder : public SimServiceTransport {
        public:
            using SimServiceTransport::SimServiceTransport;
            RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override
            {
                RTS_I32 r = SimServiceTransport::SendService3(pRequest, pReply, bCopy);
                if (r == PLCCOM_OK && pReply->pData != nullptr) {
                    got.emplace_back(pReply->pData, pReply->pData + pReply->ulCount);
                    asked.emplace_back(pRequest->pData, pRequest->pData + pRequest->ulCount);
                }
                return r;
            }
            std::vector<simctl::Bytes> got, asked;
        };
        Recorder t(sim, pConfig, pDevice);
        if (t.Open() != PLCCOM_OK)
            return {};
        run(t);
        if (pRequests != nullptr)
            *pRequests = std::move(t.asked);
        return std::move(t.got);
    }

private:
    std::vector<simctl::Bytes> replies_;
    bool big_;
    size_t next_ = 0;
    simctl::Bytes work_;
};

} // namespace rts::test
