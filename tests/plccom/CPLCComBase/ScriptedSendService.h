// A transport whose SendService records every request and answers from a
// script of replies in order: a result, or a reply's bytes. An exhausted
// script answers -1 with no reply (a controller that never answers).
// Multi-byte fields of scripted replies are built in the target's byte order
// the test chose, independently of the base's swap utilities.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "plccom/PlcConfig/PlcMem.h"
#include "tests/plccom/CPLCComBase/TestTransport.h"

using Bytes = std::vector<RTS_UI8>;

class ScriptedSendService : public TestTransport {
  public:
    struct Answer {
        RTS_I32 result = 0;
        Bytes reply;
        bool noReply = false; // result 0, but no reply handed out
    };

    explicit ScriptedSendService(bool motorola) : TestTransport(nullptr, nullptr, nullptr), motorola_(motorola)
    {
        SetByteOrder(motorola ? 1 : 0);
    }

    RTS_I32 SendService(const RTS_UI8* pbyRequest, RTS_UI32 ulRequestLen, RTS_UI8** ppbyReply,
                        RTS_UI32* pulReplyLen) override
    {
        requests.emplace_back(pbyRequest, pbyRequest + ulRequestLen);
        if (script.empty())
            return -1;
        Answer a = script.front();
        script.pop_front();
        if (a.result != 0 || a.noReply)
            return a.result;
        if (ppbyReply != nullptr) {
            *ppbyReply = static_cast<RTS_UI8*>(PlcMemAlloc(a.reply.size() + 1));
            std::copy(a.reply.begin(), a.reply.end(), *ppbyReply);
        }
        if (pulReplyLen != nullptr)
            *pulReplyLen = (RTS_UI32)a.reply.size();
        return 0;
    }

    void Reply(const Bytes& b) { script.push_back({0, b, false}); }
    void Fail(RTS_I32 result) { script.push_back({result, {}, false}); }

    // Fields in the target's byte order.
    Bytes W16(RTS_UI16 v) const
    {
        Bytes b{(RTS_UI8)(v & 0xFF), (RTS_UI8)(v >> 8)};
        return motorola_ ? Bytes{b[1], b[0]} : b;
    }
    Bytes W32(RTS_UI32 v) const
    {
        Bytes b{(RTS_UI8)v, (RTS_UI8)(v >> 8), (RTS_UI8)(v >> 16), (RTS_UI8)(v >> 24)};
        return motorola_ ? Bytes{b[3], b[2], b[1], b[0]} : b;
    }
    RTS_UI32 R32(const Bytes& b, size_t off) const
    {
        RTS_UI32 v = 0;
        for (int i = 0; i < 4; ++i)
            v |= (RTS_UI32)b.at(off + (motorola_ ? 3 - i : i)) << (8 * i);
        return v;
    }
    RTS_UI16 R16(const Bytes& b, size_t off) const
    {
        return motorola_ ? (RTS_UI16)(b.at(off) << 8 | b.at(off + 1)) : (RTS_UI16)(b.at(off + 1) << 8 | b.at(off));
    }

    std::vector<Bytes> requests;
    std::deque<Answer> script;

  private:
    bool motorola_;
};

// Concatenation of byte pieces and texts (a text piece keeps no terminator).
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes Txt(const std::string& s) { return Bytes(s.begin(), s.end()); }
