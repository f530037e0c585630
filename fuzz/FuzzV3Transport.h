// A V3 transport for the fuzz targets of the service replies: each exchange
// answers with the next of the replies the target queued (nothing left: the
// exchange fails), so the whole road runs, the reply-header check included.
// Input convention of the targets: byte 0 bit 0 picks the controller's byte
// order (1 big-endian); the rest is one reply, or two replies split by a
// 16-bit length (little-endian) of the first.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "plccom/CPLCComBase3/CPLCComBase3.h"

namespace rts::fuzz {

using Bytes = std::vector<uint8_t>;

class V3Transport : public CPLCComBase3 {
public:
    explicit V3Transport(bool bigEndian) : CPLCComBase3(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
    {
        m_bMotorola = bigEndian ? 1 : 0;
        m_ulBufferSize = 4096;
        AllocRequestBuffer();
    }
    RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override
    {
        if (replies.empty()) {
            if (bCopy == 0)
                pReply->pData = nullptr;
            pReply->ulCount = 0;
            return PLCCOM_FAILED;
        }
        // exactly the reply's bytes on the heap, so a read past them is seen
        current.reset(new uint8_t[replies.front().size() + 1]);
        if (!replies.front().empty())
            std::memcpy(current.get(), replies.front().data(), replies.front().size());
        pReply->pData = current.get();
        pReply->ulCount = (RTS_UI32)replies.front().size();
        replies.pop_front();
        return PLCCOM_OK;
    }
    void SetAuth(RTS_UI32 t) { m_ulAuthType = t; }
    std::deque<Bytes> replies;
    std::unique_ptr<uint8_t[]> current;
};

// A reply header of group 1 | 0x80 and that service, content size given, in that byte order.
inline Bytes ReplyHeader(uint16_t service, uint32_t contentSize, bool big)
{
    Bytes b;
    auto put16 = [&](uint16_t v) {
        b.push_back(big ? uint8_t(v >> 8) : uint8_t(v));
        b.push_back(big ? uint8_t(v) : uint8_t(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(big ? uint16_t(v >> 16) : uint16_t(v));
        put16(big ? uint16_t(v) : uint16_t(v >> 16));
    };
    put16(0xCD55);
    put16(16);
    put16(0x81);
    put16(service);
    put32(0);
    put32(contentSize);
    put32(0);
    return b;
}

// Splits "<len16><first><second>" into two replies.
inline void SplitTwo(const uint8_t* data, size_t size, Bytes& first, Bytes& second)
{
    if (size < 2) {
        first.assign(data, data + size);
        return;
    }
    size_t n = (size_t)data[0] | (size_t)data[1] << 8;
    if (n > size - 2)
        n = size - 2;
    first.assign(data + 2, data + 2 + n);
    second.assign(data + 2 + n, data + size);
}

// Queues the replies "<len16 LE><reply>..." that follow position at (a last
// length past the end takes what is left).
inline void QueueReplies(V3Transport& t, const uint8_t* data, size_t size, size_t at)
{
    while (at + 2 <= size) {
        size_t n = (size_t)data[at] | (size_t)data[at + 1] << 8;
        at += 2;
        if (n > size - at)
            n = size - at;
        t.replies.emplace_back(data + at, data + at + n);
        at += n;
    }
}

} // namespace rts::fuzz
