// The simulated controller's file services called directly, with requests
// assembled from its own tag encoder: what the transport's tests rely on the
// peer to do (a download kept only whole and with its CRC-32, refusals of
// blocks past the announced size, continuations that change per reply unless
// the repeat fault is on, directories renamed with what they hold).
#include <gtest/gtest.h>

#include "SimFileServices.h"

using namespace simctl;

namespace {

Bytes Text(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

struct Peer {
    FileServices fs;
    Order o;
    std::vector<OutTag> Ask(uint16_t service, std::vector<OutTag> tags)
    {
        auto r = fs.Handle(service, EncodeTags(tags), o);
        return r ? *r : std::vector<OutTag>{};
    }
    // the u16 or u32 of a top-level or boxed tag
    static const OutTag* Find(const std::vector<OutTag>& tags, uint32_t id)
    {
        for (const OutTag& t : tags) {
            if (t.id == id)
                return &t;
            if (const OutTag* c = Find(t.children, id))
                return c;
        }
        return nullptr;
    }
    uint32_t Value(const std::vector<OutTag>& tags, uint32_t id) const
    {
        const OutTag* t = Find(tags, id);
        if (t == nullptr)
            return 0xDEADBEEF;
        return t->data.size() >= 4 ? o.U32(t->data.data()) : o.U16(t->data.data());
    }
    Bytes Handle32(uint32_t h) const { return o.Of32(h); }
};

TEST(SimFileServices, ADownloadIsKeptOnlyWholeAndWithItsCrc)
{
    for (bool good : {true, false}) {
        Peer p;
        const Bytes data = {1, 2, 3, 4, 5};
        Bytes info = p.o.Of32(good ? Crc32(data) : Crc32(data) ^ 1);
        p.o.U32(info, 5);
        auto r = p.Ask(2, {OutTag::Data(1, Text("f"), 2), OutTag::Data(2, info)});
        ASSERT_EQ(0u, p.Value(r, 0x08));
        const uint32_t h = p.Value(r, 0x03);
        Bytes block = p.Handle32(h);
        block.insert(block.end(), data.begin(), data.end());
        // a block past the announced size is refused and adds nothing
        Bytes tooLong = block;
        tooLong.push_back(6);
        EXPECT_NE(0u, p.Value(p.Ask(4, {OutTag::Data(6, p.o.Of32(6)), OutTag::Data(5, tooLong)}), 0x05));
        EXPECT_EQ(0u, p.Value(p.Ask(4, {OutTag::Data(6, p.o.Of32(5)), OutTag::Data(5, block)}), 0x05));
        Bytes done = p.Handle32(h);
        Bytes name = Text("f");
        done.insert(done.end(), name.begin(), name.end());
        EXPECT_EQ(good ? 0u : 1u, p.Value(p.Ask(8, {OutTag::Data(7, done)}), 0x07));
        EXPECT_EQ(good, p.fs.File("f") != nullptr);
        EXPECT_EQ(0u, p.fs.OpenTransfers());
    }
}

TEST(SimFileServices, ContinuationsChangePerReplyUnlessTheRepeatFaultIsOn)
{
    for (bool repeat : {false, true}) {
        Peer p;
        p.fs.switches.listPage = 1;
        p.fs.switches.listRepeat = repeat;
        for (const char* n : {"a", "b", "c"})
            p.fs.AddFile(n, {});
        auto r = p.Ask(12, {});
        std::vector<uint32_t> tokens = {p.Value(r, 0x1F)};
        for (int i = 0; i < 2; ++i) {
            r = p.Ask(12, {OutTag::Data(0x0C, p.o.Of32(tokens.back()))});
            tokens.push_back(p.Value(r, 0x1F));
        }
        if (repeat) {
            EXPECT_EQ(tokens[0], tokens[1]);
            EXPECT_EQ(tokens[1], tokens[2]);
            EXPECT_EQ(27u, p.Value(r, 0x08));
        } else {
            EXPECT_NE(tokens[0], tokens[1]);
            EXPECT_EQ(0xDEADBEEF, tokens[2]); // the last reply carries none
            EXPECT_EQ(0u, p.Value(r, 0x08));
        }
    }
}

TEST(SimFileServices, RenamingADirectoryMovesWhatItHolds)
{
    Peer p;
    p.fs.AddDirectory("d");
    p.fs.AddDirectory("d/s");
    p.fs.AddFile("d/s/x", {7});
    p.fs.AddFile("dd", {8}); // a name that only starts like the directory stays
    EXPECT_EQ(0u, p.Value(p.Ask(18, {OutTag::Data(0x0B, Text("d"), 2), OutTag::Data(0x0B, Text("e"), 2)}), 0x08));
    EXPECT_TRUE(p.fs.HasDirectory("e/s"));
    ASSERT_NE(nullptr, p.fs.File("e/s/x"));
    EXPECT_NE(nullptr, p.fs.File("dd"));
    EXPECT_FALSE(p.fs.HasDirectory("d"));
}

} // namespace
