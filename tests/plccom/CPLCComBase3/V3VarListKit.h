// What the variable-list tests share: a transport on the simulated
// controller's services whose buffer and host byte order a test sets and
// whose list pieces it can walk, and readers of the requests it sent.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "V3Fixture.h"
#include "support/SimServiceTransport.h"

namespace rts::test {

class ListPeek : public SimServiceTransport {
public:
    using SimServiceTransport::SimServiceTransport;
    // before Open: the request buffer decides how many names, ids and values fit
    void SetBuffer(RTS_UI32 n) { m_ulBufferSize = n; }
    void SetHostBig(bool big) { m_bHostMotorola = big ? 1 : 0; }
    const V3VarList* List(PLCCOM_VARLIST h) const { return static_cast<const V3VarList*>(h); }
    std::vector<RTS_UI32> PieceIds(PLCCOM_VARLIST h) const
    {
        std::vector<RTS_UI32> ids;
        for (const V3VarList* p = List(h); p != nullptr; p = p->pNext)
            ids.push_back(p->ulListId);
        return ids;
    }
    RTS_UI32 ProjectIdentity() const { return m_ulProjectIdentity; }
    const V3Symbol* Record(const std::string& name) const
    {
        if (m_pSymbolStore != nullptr)
            for (const V3Symbol* r : m_pSymbolStore->table)
                if (name == r->pszName)
                    return r;
        return nullptr;
    }
    // Replies queued here answer the next exchanges in place of the controller's services.
    std::deque<Bytes> canned;
    RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override
    {
        if (canned.empty() || bCopy != 0)
            return SimServiceTransport::SendService3(pRequest, pReply, bCopy);
        sent_.emplace_back(pRequest->pData, pRequest->pData + pRequest->ulCount);
        cannedNow_ = canned.front();
        canned.pop_front();
        *pReply = DataUnit{cannedNow_.data(), (RTS_UI32)cannedNow_.size()};
        return PLCCOM_OK;
    }
    // the requests the canned replies answered
    const std::vector<Bytes>& CannedRequests() const { return sent_; }

private:
    Bytes cannedNow_;
    std::vector<Bytes> sent_;
};

// The tags of one request (service header checked), in the order sent.
struct SentTag {
    uint32_t id;
    Bytes data;
};
inline bool ParseRequest(const Bytes& msg, bool big, uint16_t* pGroup, uint16_t* pService, std::vector<SentTag>* pTags)
{
    simctl::Order o;
    o.big = big;
    simctl::ServiceHeader h;
    Bytes content;
    if (!simctl::ParseService(msg, o, h, content))
        return false;
    *pGroup = h.group;
    *pService = h.service;
    simctl::TagWalker w(content.data(), content.size());
    simctl::InTag t;
    pTags->clear();
    while (w.Next(t))
        pTags->push_back(SentTag{t.id, Bytes(t.data, t.data + t.len)});
    return !w.failed();
}

// The requests of one service among those given, each as its tags.
inline std::vector<std::vector<SentTag>> RequestsOf(const std::vector<Bytes>& all, bool big, uint16_t service)
{
    std::vector<std::vector<SentTag>> out;
    for (const Bytes& r : all) {
        uint16_t g = 0, s = 0;
        std::vector<SentTag> tags;
        if (ParseRequest(r, big, &g, &s, &tags) && g == 9 && s == service)
            out.push_back(tags);
    }
    return out;
}

inline uint32_t U32Of(const Bytes& b, bool big)
{
    simctl::Order o;
    o.big = big;
    return b.size() >= 4 ? o.U32(b.data()) : 0xDEADBEEFu;
}

inline int CountTags(const std::vector<SentTag>& tags, uint32_t id)
{
    int n = 0;
    for (const SentTag& t : tags)
        n += t.id == id ? 1 : 0;
    return n;
}

inline const SentTag* FirstTag(const std::vector<SentTag>& tags, uint32_t id)
{
    for (const SentTag& t : tags)
        if (t.id == id)
            return &t;
    return nullptr;
}

// Value bytes and valid flag of a value record.
inline Bytes ValueOf(const RTS_UI8* rec, RTS_UI32 size)
{
    return Bytes(rec + KIT_VALUE_DATA_OFFSET, rec + KIT_VALUE_DATA_OFFSET + size);
}
inline bool ValidOf(const RTS_UI8* rec) { return rec[KIT_VALUE_VALID_OFFSET] == 1; }

} // namespace rts::test
