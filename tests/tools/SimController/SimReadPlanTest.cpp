// A plain read of a variable list is answered from a plan recorded by the
// general road on its first read. The same script of definitions, reads,
// writes, value changes, faults, setting changes, removals, extensions,
// reboots, downloads and a new model runs on two controllers, one of them
// with plans off, and every reply must be the same byte for byte, over every
// combination of byte order, length width, model, reply budget, definition
// by name or by address and change-only lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimServiceCall.h"

using namespace simctl;

namespace {

struct Variant {
    bool big, wide, intModel, smallBudget, byAddress, changedOnly;
};

std::string Describe(const Variant& v)
{
    return std::string(v.big ? "big" : "little") + (v.wide ? " wide" : " narrow") +
           (v.intModel ? " 100 INTs" : " fixed model") + (v.smallBudget ? " budget 600" : " budget 4096") +
           (v.byAddress ? " by address" : " by name") + (v.changedOnly ? " change-only" : " full");
}

// Requests in the controller's byte order.
struct Requests {
    Order o;
    Bytes Msg(uint16_t group, uint16_t service, const Bytes& content) const
    {
        Bytes b;
        o.U16(b, kServiceProtocol);
        o.U16(b, 16);
        o.U16(b, group);
        o.U16(b, service);
        o.U32(b, 0);
        o.U32(b, uint32_t(content.size()));
        o.U32(b, 0);
        b.insert(b.end(), content.begin(), content.end());
        return b;
    }
    Bytes U32(uint8_t id, uint32_t v) const
    {
        Bytes b = {id, 0x84, 0x80, 0x00};
        o.U32(b, v);
        return b;
    }
    Bytes Name(uint8_t id, const std::string& name) const
    {
        const size_t len = RoundUp4(2 + name.size() + 1);
        Bytes b = {id, uint8_t(len)};
        o.U16(b, uint16_t(name.size() + 1));
        b.insert(b.end(), name.begin(), name.end());
        b.resize(2 + len, 0);
        return b;
    }
    Bytes Blob(uint8_t id, const Bytes& d) const { return simtest::BlobTag(id, d); }
    Bytes Address(uint32_t area, uint32_t offset, uint32_t size) const
    {
        Bytes b;
        o.U32(b, area);
        o.U32(b, offset);
        o.U32(b, size);
        return Blob(65, b);
    }
    Bytes Value(const Bytes& data) const
    {
        Bytes b;
        o.U32(b, uint32_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        return Blob(30, b);
    }
};

Bytes Cat(std::initializer_list<Bytes> parts) { return simtest::Cat(parts); }

// The content of a reply, or nothing.
std::optional<Bytes> ContentOf(const Bytes& reply, const Order& o)
{
    ServiceHeader h;
    Bytes content;
    if (!ParseService(reply, o, h, content))
        return std::nullopt;
    return content;
}

uint32_t U32Of(const Bytes& reply, const Order& o, uint32_t id, size_t nth = 0)
{
    const auto c = ContentOf(reply, o);
    if (!c)
        return 0;
    TagWalker w(c->data(), c->size());
    InTag t;
    while (w.Next(t))
        if (t.id == id && t.len >= 4 && nth-- == 0)
            return o.U32(t.data);
    return 0;
}

class Controller {
public:
    Controller(const Variant& v, bool plans)
    {
        cfg.bigEndian = v.big;
        cfg.wideLengths = v.wide;
        cfg.intVars = v.intModel ? 100 : 0;
        cfg.maxReply = v.smallBudget ? 600 : 4096;
        svc = std::make_unique<Services>(cfg, stats, [](const std::string&) {});
        svc->UseReadPlans(plans);
    }
    Config cfg;
    Stats stats;
    std::unique_ptr<Services> svc;
};

// Runs the script on one controller; every reply in order, and the values at the end.
std::vector<Bytes> Script(Controller& c, const Variant& v)
{
    Services& svc = *c.svc;
    const Requests q{Order{v.big}};
    std::vector<Bytes> replies;
    auto call = [&](uint16_t group, uint16_t service, const Bytes& content) -> const Bytes& {
        replies.push_back(svc.Handle(q.Msg(group, service, content)));
        return replies.back();
    };
    // every value distinct, in the controller's byte order as it stands
    const std::vector<std::string> all = svc.Names();
    for (size_t k = 0; k < all.size(); ++k) {
        Bytes b = *svc.GetValue(all[k]);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = uint8_t(k * 7 + i + 1);
        EXPECT_TRUE(svc.SetValue(all[k], b));
    }
    std::vector<std::string> names;
    for (const std::string& n : all)
        if (n.find("aBig") == std::string::npos) // larger than a reply: a step of its own
            names.push_back(n);

    const uint32_t flags = v.changedOnly ? 0x1004C : 0x10048;
    auto define = [&](const std::vector<std::string>& vars) {
        Bytes req = Cat({q.U32(19, flags), q.U32(58, svc.ProjectIdentity()), q.U32(24, uint32_t(vars.size()))});
        if (v.byAddress) {
            const auto root = ContentOf(call(9, 7, {}), q.o);
            replies.pop_back(); // it carries the project identity, which differs
            const auto app = root ? FindTag(root->data(), root->size(), 56) : std::nullopt;
            EXPECT_TRUE(app);
            if (app)
                req = Cat({req, q.Blob(56, Bytes(app->data, app->data + app->len))});
            const std::vector<std::string> model = svc.Names();
            for (const std::string& n : vars) {
                const size_t area = size_t(std::find(model.begin(), model.end(), n) - model.begin()) + 1;
                req = Cat({req, q.Address(uint32_t(area), 0, uint32_t(svc.GetValue(n)->size()))});
            }
            req = Cat({req, q.Address(1, 0, 1)}); // a range inside the first variable
        } else {
            for (const std::string& n : vars)
                req = Cat({req, q.Name(25, n)});
        }
        return U32Of(call(9, 1, req), q.o, 16);
    };
    uint32_t list = define(names);
    // the ids of the definition's entries (u32 class, size, id in each tag 27)
    auto idOf = [&](size_t nth) {
        const auto content = ContentOf(replies.back(), q.o);
        TagWalker w(content->data(), content->size());
        InTag t;
        while (w.Next(t))
            if (t.id == 27 && t.len >= 12 && nth-- == 0)
                return q.o.U32(t.data + 8);
        return 0u;
    };
    const uint32_t first = idOf(0), second = idOf(1);
    auto read = [&](const Bytes& extra = {}) { call(9, 3, Cat({q.U32(16, list), extra})); };

    read();
    read();
    read();
    EXPECT_TRUE(svc.SetValue(names[0], Bytes(svc.GetValue(names[0])->size(), 0x5A)));
    read();
    call(9, 4, Cat({q.U32(16, list), q.Value(Bytes(svc.GetValue(names[0])->size(), 0xA5))}));
    read();
    read(q.U32(19, flags | 0x4));
    read(Cat({q.U32(31, second), q.U32(31, first)}));
    read(q.U32(37, second));
    read(Cat({q.U32(37, second), q.U32(69, 1)}));
    read();
    // per-variable faults, on one variable and on all, then off again
    c.cfg.faults.variable = names[1];
    c.cfg.faults.readQuality = 3;
    read();
    c.cfg.faults.variable.clear();
    read();
    c.cfg.faults.readQuality = 0;
    read();
    const std::function<void(Faults&, bool)> faults[] = {
        [](Faults& f, bool on) { f.lieCount = on; },
        [](Faults& f, bool on) { f.readTimeStamp = on ? 1234 : 0; },
        [](Faults& f, bool on) { f.readVarResult = on ? 16 : 0; },
        [](Faults& f, bool on) { f.shortValue = on; },
    };
    for (const auto& fault : faults) {
        fault(c.cfg.faults, true);
        read();
        fault(c.cfg.faults, false);
        read();
    }
    // settings that shape the reply, changed between reads
    c.cfg.wideLengths = !c.cfg.wideLengths;
    read();
    c.cfg.wideLengths = !c.cfg.wideLengths;
    read();
    const uint32_t budget = c.cfg.maxReply;
    c.cfg.maxReply = 100;
    read();
    c.cfg.maxReply = budget;
    read();
    // the list shrinks and grows
    call(9, 11, Cat({q.U32(16, list), q.U32(31, second)}));
    read();
    read();
    call(9, 1, Cat({q.U32(16, list), q.Name(25, names.back())}));
    read();
    read();
    EXPECT_TRUE(svc.SetValue(names.back(), Bytes(svc.GetValue(names.back())->size(), 0x11)));
    read();
    // a value larger than a reply, in pieces
    if (!v.intModel) {
        const uint32_t big = define({all[0], simtest::kPrg + "aBig"});
        call(9, 3, q.U32(16, big));
        call(9, 3, Cat({q.U32(16, big), q.U32(37, 10), q.U32(69, 4000)}));
        call(9, 3, q.U32(16, big));
    }
    // lists forgotten, then a fresh definition
    svc.Reboot();
    read();
    list = define(names);
    read();
    read();
    svc.Download();
    read();
    list = define(names);
    read();
    read();
    // a new model and a list of it
    svc.LoadSymbolTree();
    const std::vector<std::string> tree = svc.Names();
    list = define(std::vector<std::string>(tree.begin(), tree.begin() + std::min<size_t>(tree.size(), 8)));
    read();
    EXPECT_TRUE(svc.SetValue(tree[0], Bytes(svc.GetValue(tree[0])->size(), 0x77)));
    read();
    read();
    for (const std::string& n : svc.Names())
        replies.push_back(*svc.GetValue(n));
    return replies;
}

TEST(SimReadPlan, RepliesEqualTheGeneralRoadByteForByte)
{
    for (int bits = 0; bits < 64; ++bits) {
        const Variant v{(bits & 1) != 0,  (bits & 2) != 0,  (bits & 4) != 0,
                        (bits & 8) != 0,  (bits & 16) != 0, (bits & 32) != 0};
        Controller reference(v, false), planned(v, true);
        const std::vector<Bytes> want = Script(reference, v);
        const std::vector<Bytes> got = Script(planned, v);
        ASSERT_EQ(got.size(), want.size()) << Describe(v);
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(Hex(got[i]), Hex(want[i])) << Describe(v) << ", reply " << i;
    }
}

} // namespace
