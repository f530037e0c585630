// Calls into the simulated controller's services with requests assembled by
// hand: tag builders, a parsed reply, and the fixture that owns a Services.
#pragma once

#include <gtest/gtest.h>

#include <deque>

#include "SimServices.h"
#include "SimTestClient.h"

namespace simtest {

using simctl::Config;
using simctl::InTag;
using simctl::Order;
using simctl::ServiceHeader;
using simctl::Services;
using simctl::Stats;
using simctl::TagWalker;
using simctl::ParseService;
using simctl::PutPaddedVarint;
using simctl::PutVarint;

inline const std::string kPrg = "Application.PLC_PRG.";

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The padding counts in the length: "abc" and its 0 make 4 bytes, padded to 6, so with id and
// length the tag fills 8. The length is a single byte, so the text must be short.
inline Bytes TextTag(uint8_t id, const std::string& s) // text and 0 at remainder 2
{
    Bytes c(s.begin(), s.end());
    c.push_back(0);
    while ((2 + c.size()) % 4)
        c.push_back(0);
    Bytes b = {id, uint8_t(c.size())};
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

// One id byte and three length bytes put the data at a multiple of four. The length includes the
// padding, so 5 bytes of data are announced as 8.
inline Bytes BlobTag(uint8_t id, const Bytes& d) // bytes at remainder 0, 3-byte length
{
    Bytes c = d;
    while (c.size() % 4)
        c.push_back(0);
    Bytes b = {id};
    PutPaddedVarint(b, uint32_t(c.size()), 3);
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

// The children go in as they are, without padding, so they must come from builders that already
// pad.
inline Bytes Complex(uint8_t id, const Bytes& kids)
{
    Bytes b;
    PutVarint(b, id);
    PutPaddedVarint(b, uint32_t(kids.size()), 2);
    b.insert(b.end(), kids.begin(), kids.end());
    return b;
}

inline Bytes U32(uint8_t id, uint32_t v) { return U32Tag(id, v); }

// A reply, its header checked, with its top-level tags in order.
struct Reply {
    ServiceHeader h;
    Bytes content;
    std::vector<InTag> tags;
    std::vector<uint32_t> Ids() const
    {
        std::vector<uint32_t> ids;
        for (const InTag& t : tags)
            ids.push_back(t.id);
        return ids;
    }
    // Counts nth from 0 among tags of this id only; the result points into this reply's tags.
    const InTag* Get(uint32_t id, size_t nth = 0) const
    {
        for (const InTag& t : tags)
            if (t.id == id && nth-- == 0)
                return &t;
        return nullptr;
    }
    // A missing tag gives 0xDEADBEEF rather than 0, so it can't pass for a zero result. A tag that
    // is present must hold at least four bytes.
    uint32_t U32Of(uint32_t id, size_t nth = 0) const { return Get(id, nth) ? GetU32(Get(id, nth)->data) : 0xDEADBEEF; }
    uint16_t U16Of(uint32_t id, size_t nth = 0) const { return Get(id, nth) ? GetU16(Get(id, nth)->data) : 0xBEEF; }
};

class ServicesFixture : public ::testing::Test {
protected:
    Reply Call(uint16_t group, uint16_t service, const Bytes& content, uint32_t session = 0)
    {
        Reply r;
        const Bytes raw = svc.Handle(ServiceMsg(group, service, session, content));
        Order o;
        Bytes& body = keep.emplace_back(); // the tags point into it
        EXPECT_TRUE(ParseService(raw, o, r.h, body));
        EXPECT_EQ(r.h.group, group | 0x80);
        EXPECT_EQ(r.h.service, service);
        TagWalker w(body.data(), body.size());
        InTag t;
        while (w.Next(t))
            r.tags.push_back(t);
        EXPECT_FALSE(w.failed());
        // A copy for the caller; the tags keep pointing into the fixture's buffer, so returning
        // the reply leaves them valid.
        r.content = body;
        return r;
    }
    // Returns the list id from tag 16, or 0xDEADBEEF when the reply has none.
    uint32_t Define(const std::vector<std::string>& names, uint32_t flags = 0x10048)
    {
        Bytes c = Cat({U32(19, flags), U32(58, svc.ProjectIdentity()), U32(24, uint32_t(names.size()))});
        for (const std::string& n : names)
            c = Cat({c, NameTag(25, n)});
        Reply r = Call(9, 1, c);
        return r.U32Of(16);
    }

    Config cfg;
    Stats stats;
    std::vector<std::string> log;
    // Declared after cfg, stats and log because members are built in that order and this one is
    // given all three.
    Services svc{cfg, stats, [this](const std::string& s) { log.push_back(s); }};
    // A deque leaves existing elements in place as it grows at the end, so earlier replies stay
    // readable after later calls.
    std::deque<Bytes> keep;
};

} // namespace simtest
