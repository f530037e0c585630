// The variable-list services of the simulated controller (group 9): define
// (1), delete (2), read (3), write by list or by name (4) and remove (11).
// Thread rules: as Services, one thread at a time.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>

#include "SimServices.h"

namespace simctl {

namespace {

constexpr uint16_t kNotSupported = 0x0302; // 770
// The result of a reply that ends early: part of what was asked for is still to come, and the
// client has to send another request for it.
constexpr uint16_t kMore = 27;
constexpr uint16_t kUnknown = 16;
constexpr uint16_t kTooLarge = 15;

// The name of a tag 25: u16 length (with the 0), text, 0.
std::string NameOf(const Order& o, const InTag& t)
{
    // The stated length is capped by the bytes the tag really has, so a wrong length cannot read
    // past it. The text ends at its first 0: length 5 with "iVar" and a 0 gives "iVar".
    if (t.len < 2)
        return {};
    std::string s(reinterpret_cast<const char*>(t.data + 2), std::min<size_t>(o.U16(t.data), t.len - 2));
    return s.substr(0, s.find('\0'));
}

} // namespace

// Drops every list, so a request with an old list id is answered with kUnknown. nextList_ is not
// reset, so new lists go on counting from where they were, and address blocks still hold because
// projectId_ stays.
void Services::Reboot()
{
    lists_.clear();
    lastApplication_.reset();
    log_("reboot: variable lists forgotten, project identity kept");
}

// Turns an address into a list entry. The first variable of that area that covers the whole range
// wins; a range of size 0, or one running past the variable's end, finds nothing. The sum is taken
// in 64 bits so that a huge offset cannot wrap round and seem to fit.
std::optional<Services::ListEntry> Services::EntryAt(uint32_t area, uint32_t offset, uint32_t size)
{
    for (size_t k = 0; k < vars_.size(); ++k) {
        const Variable& v = vars_[k];
        if (v.area != area || size == 0 || uint64_t(offset) + size > v.size)
            continue;
        // A whole variable has its index + 1 as id, the same id Define gives it by name, which
        // leaves 0 free to mark a refused entry.
        ListEntry e{uint32_t(k) + 1, uint32_t(k), offset, size};
        if (offset != 0 || size != v.size) {
            // a range inside a variable gets an id of its own, the same each time
            auto [it, added] = rangeIds_.try_emplace({uint32_t(k), offset, size}, 0);
            // The new key is already counted by size(), so the first range gets 0x10001. Asking
            // for the same range again finds its entry and returns the same id.
            if (added)
                it->second = 0x10000 + uint32_t(rangeIds_.size());
            e.id = it->second;
        }
        return e;
    }
    return std::nullopt;
}

// Finds the type class of a byte range by descending through arrays and structures until the range
// is exactly one type. In the fixture's array of structures (node 204), offset 12 and size 2
// become offset 2 in the element, then offset 0 in arr, and end at INT. A range that matches no
// single type is reported as an array.
uint32_t Services::ClassAt(uint32_t typeNode, uint32_t offset, uint32_t size) const
{
    auto it = types_.find(typeNode);
    if (it == types_.end())
        return kClassArray; // a range of bytes the model cannot name
    const TypeDesc& d = it->second;
    if (offset == 0 && size == d.size)
        return d.typeClass;
    if (d.typeClass == kClassArray) {
        auto el = types_.find(d.elementNode);
        const uint32_t stride = el == types_.end() ? 0 : (el->second.stride ? el->second.stride : el->second.size);
        // The remainder drops the whole elements in front of the range. A range over several
        // elements then fails to match the element type: 4 bytes in an array of INT give no exact
        // fit and end as kClassArray.
        if (stride != 0)
            return ClassAt(d.elementNode, offset % stride, size);
    } else if (d.typeClass == kClassStruct) {
        // A member must hold the whole range; one that straddles two members falls through to
        // kClassArray.
        for (const Member& m : d.members)
            if (offset >= m.offset && uint64_t(offset) + size <= uint64_t(m.offset) + m.size)
                return ClassAt(m.typeNode, offset - m.offset, size);
    }
    return kClassArray;
}

// Copies the bytes out. The entry must lie inside the variable, which EntryAt has checked and
// which holds for an entry of a whole variable.
Bytes Services::ValueOf(const ListEntry& e) const
{
    const Bytes& v = vars_[e.var].value;
    return Bytes(v.begin() + e.offset, v.begin() + e.offset + e.size);
}

// Tells whether the per-variable faults apply to this entry. With no variable named in the
// settings they apply to every one; otherwise the name is looked up and compared by identity, so a
// range inside the named variable counts too.
bool Services::FaultNames(const ListEntry& e) const
{
    const std::string& want = cfg_.faults.variable;
    return want.empty() || Find(want) == &vars_[e.var];
}

// The address block a write by name hands back for later writes: u32 area,
// offset, size and the project identity it holds for.
Bytes Services::AddressBlock(const ListEntry& e) const
{
    Bytes b;
    ord_.U32(b, vars_[e.var].area);
    ord_.U32(b, e.offset);
    ord_.U32(b, e.size);
    ord_.U32(b, projectId_);
    return b;
}

// Reads the layout AddressBlock writes, with the project identity at byte 12. The range goes
// through EntryAt again, so a block naming bytes outside a variable yields nothing.
std::optional<Services::ListEntry> Services::FromAddressBlock(const InTag& t)
{
    if (t.len < 16 || ord_.U32(t.data + 12) != projectId_)
        return std::nullopt; // a block of another project
    return EntryAt(ord_.U32(t.data), ord_.U32(t.data + 4), ord_.U32(t.data + 8));
}

// "%" area (I, Q, M) width (X or none: one byte, "n.bit"; B 1, W 2, D 4, L 8,
// either case) number: the number counts in units of the width.
std::optional<Services::Span> Services::Direct(const std::string& name)
{
    // The shortest form is three characters, such as "%M5", where the missing width means one
    // byte. "%MW3" counts in units of 2 and gives bytes 6 and 7 of area M.
    if (name.size() < 3 || name[0] != '%')
        return std::nullopt;
    auto area = direct_.find(char(std::toupper(static_cast<unsigned char>(name[1]))));
    if (area == direct_.end())
        return std::nullopt;
    size_t at = 2;
    uint32_t width = 1;
    switch (std::toupper(static_cast<unsigned char>(name[2]))) {
    case 'X': case 'B': at = 3; break;
    case 'W': at = 3; width = 2; break;
    case 'D': at = 3; width = 4; break;
    case 'L': at = 3; width = 8; break;
    default: break;
    }
    // Only the part before a dot is the number, so "%MX4.3" gives byte 4 as a whole and the bit is
    // not used here. At most six digits are let through, so std::stoul below cannot overflow or
    // throw.
    const std::string number = name.substr(at, name.find('.') == std::string::npos ? std::string::npos : name.find('.') - at);
    if (number.empty() || number.size() > 6 || number.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const uint64_t offset = uint64_t(std::stoul(number)) * width;
    if (offset + width > area->second.size())
        return std::nullopt;
    // Points into the area's own buffer, so writing through it changes the area directly. It must
    // not be kept across a resize of that buffer.
    return Span{area->second.data() + offset, width};
}

// Works in two passes: the first collects the tags, the second creates or extends the list and
// answers each wanted item in request order with tag 27 (defined) or 28 (refused). Thanks to the
// split, a wrong project identity is noticed before a list is made, wherever its tag stands.
Services::Tags Services::Define(const Bytes& content)
{
    // what the request asks for, in order: names (25) or addresses (65, after the 56 of their application)
    struct Wanted {
        std::string name;
        bool byAddress = false;
        bool application = false; // by address: a good tag 56 named the application
        uint32_t area = 0, offset = 0, size = 0;
    };
    TagWalker w(content.data(), content.size());
    InTag t;
    std::optional<uint32_t> listId, project;
    uint32_t flags = 0;
    std::vector<Wanted> wanted;
    while (w.Next(t)) {
        if (t.id == 16 && t.len >= 4)
            listId = ord_.U32(t.data);
        else if (t.id == 19 && t.len >= 4)
            flags = ord_.U32(t.data);
        else if (t.id == 58 && t.len >= 4)
            project = ord_.U32(t.data);
        else if (t.id == 25)
            wanted.push_back(Wanted{NameOf(ord_, t)});
        else if (t.id == 56) {
            // u32 application id and its 16 identity bytes, as the root browse gave them
            bool ok = t.len >= 20 && ord_.U32(t.data) == kRootNodeId;
            // The 16 identity bytes are four words, each projectId_ xor its index, and all four
            // must match.
            for (uint32_t i = 0; ok && i < 4; ++i)
                ok = ord_.U32(t.data + 4 + 4 * i) == (projectId_ ^ i);
            // A member, not a local: the verdict holds for the addresses that follow, in later
            // requests too, until another tag 56 or a Reboot.
            lastApplication_ = ok;
        } else if (t.id == 65 && t.len >= 12) {
            Wanted a;
            a.byAddress = true;
            a.application = lastApplication_.value_or(false);
            a.area = ord_.U32(t.data);
            a.offset = ord_.U32(t.data + 4);
            a.size = ord_.U32(t.data + 8);
            wanted.push_back(a);
        }
    }
    if (project && *project != projectId_)
        return {U16Tag(20, 20)};
    Tags out;
    VarList* list = nullptr;
    uint32_t id = 0;
    if (listId) {
        auto it = lists_.find(*listId);
        // Growing an existing list needs bit 0x10 of onlineFlags, the same bit Remove asks for.
        if (it == lists_.end() || !(cfg_.onlineFlags & 0x10))
            return {U16Tag(20, kUnknown)};
        list = &it->second;
        list->plan.valid = false; // the entries grow
        id = *listId;
        out.push_back(U32Tag(16, id));
    } else {
        id = nextList_++;
        list = &lists_[id];
        list->flags = flags;
        out.push_back(U32Tag(16, id));
        out.push_back(U32Tag(19, cfg_.onlineFlags));
    }
    if (cfg_.faults.defineNoProgress && !wanted.empty()) {
        out.push_back(U16Tag(20, kMore));
        return out;
    }
    size_t taken = 0;
    for (const Wanted& want : wanted) {
        // A limit of 0 means none. With defineTake 2 and five names, two are answered and the
        // result is kMore; the rest can follow in a request with the list id from tag 16. Exactly
        // two names end normally, since the test comes before the third.
        if (cfg_.defineTake && taken == cfg_.defineTake) {
            out.push_back(U16Tag(20, kMore));
            return out;
        }
        ++taken;
        std::optional<ListEntry> e;
        uint16_t refused = kUnknown;
        if (!want.byAddress) {
            // The index is worked out from the variable's address, so Find must return a pointer
            // into vars_.
            if (const Variable* v = Find(want.name))
                e = ListEntry{uint32_t(v - vars_.data()) + 1, uint32_t(v - vars_.data()), 0, v->size};
        } else if (!want.application) {
            refused = 20; // no application, or an identity of another project
        } else {
            e = EntryAt(want.area, want.offset, want.size);
        }
        // Keeps 64 bytes of the buffer for what surrounds the value: with maxCommBuffer 1000 a
        // size of 936 is taken and 937 refused.
        if (e && uint64_t(e->size) + 64 > cfg_.maxCommBuffer) {
            e.reset();
            refused = kTooLarge;
        }
        if (!e) {
            out.push_back(U16Tag(28, refused));
            // The refused item still takes a place in the list. Write steps through entries by
            // position, so without the blank one later values would land in the wrong variable.
            list->entries.push_back(ListEntry{});
            continue;
        }
        list->entries.push_back(*e);
        const Variable& v = vars_[e->var];
        const bool whole = e->offset == 0 && e->size == v.size;
        Bytes b;
        ord_.U32(b, whole ? v.typeClass : ClassAt(v.typeNode, e->offset, e->size));
        // The fault changes only the size reported; the entry keeps the real one, and reads go by
        // that.
        ord_.U32(b, cfg_.faults.defineSize && FaultNames(*e) ? cfg_.faults.defineSize : e->size);
        ord_.U32(b, e->id);
        out.push_back(OutTag::Data(27, b));
    }
    if (cfg_.faults.defineExtraTags && !out.empty() && (out.back().id == 27 || out.back().id == 28))
        out.push_back(out.back());
    out.push_back(U16Tag(20, 0));
    return out;
}

// Writes the values of a list straight into reply, which must already hold its service header.
// Tags choose what is read: 31 picks ids, 37 names the entry to start at, 69 a byte offset into
// the first value. Values go out until maxReply is used up, and the reply then ends with kMore
// instead of 0.
void Services::Read(const Bytes& content, Bytes& reply)
{
    TagWalker w(content.data(), content.size());
    InTag t;
    std::optional<uint32_t> listId, flags, nextVar;
    uint32_t offset = 0;
    std::vector<uint32_t> selected;
    while (w.Next(t)) {
        if (t.len < 4)
            continue;
        const uint32_t v = ord_.U32(t.data);
        if (t.id == 16)
            listId = v;
        else if (t.id == 19)
            flags = v;
        else if (t.id == 37)
            nextVar = v;
        else if (t.id == 69)
            offset = v;
        else if (t.id == 31)
            selected.push_back(v);
    }
    const uint8_t minLength = cfg_.wideLengths ? 4 : 1;
    auto it = listId ? lists_.find(*listId) : lists_.end();
    // An unknown list wins over the faults, so none of them can hide a wrong id.
    const uint16_t refused = it == lists_.end()          ? kUnknown
                             : cfg_.faults.readResult    ? cfg_.faults.readResult
                             : cfg_.faults.readNoProgress ? kMore
                                                          : 0;
    if (refused != 0) {
        TagSink only(reply, 16, minLength);
        only.U16(20, refused, ord_);
        only.Finish();
        return;
    }
    VarList& list = it->second;
    const uint32_t f = flags.value_or(list.flags);
    // Skipping unchanged values takes the bit on the list and in the flags in force for this
    // request. Ids asked for by name of tag 31 are sent whether they changed or not.
    const bool changedOnly = (list.flags & 0x4) && (f & 0x4) && selected.empty();
    // A full read of a list that keeps no last values, without faults: its
    // layout depends on the entries, byte order, length width and budget
    // alone, so the plan the general road records serves every later one.
    const bool plain = readPlans_ && selected.empty() && !nextVar && offset == 0 && !(list.flags & 0x4) &&
                       ReadFaultsOff();
    ReadPlan& plan = list.plan;
    if (plain) {
        // recorded anew below (ReadByPlan found it missing or out of date)
        plan.valid = false;
        plan.slots.clear();
    }

    // the list's own order (what a forward search of tag 31 needs), or the ids
    // asked for; the list's own entries are read where they lie
    std::vector<ListEntry> picked;
    // The request's order is kept and an id asked for twice is sent twice. Ids not in the list are
    // dropped without an answer.
    if (!selected.empty()) {
        for (uint32_t id : selected) {
            auto at = std::find_if(list.entries.begin(), list.entries.end(), [id](const ListEntry& e) { return e.id == id; });
            if (at != list.entries.end() && id != 0)
                picked.push_back(*at);
        }
    }
    std::span<const ListEntry> order = selected.empty() ? std::span<const ListEntry>(list.entries)
                                                        : std::span<const ListEntry>(picked);
    size_t pos = 0;
    if (nextVar && selected.empty()) {
        auto at = std::find_if(order.begin(), order.end(), [&](const ListEntry& e) { return e.id == *nextVar; });
        // An id that is not in the list puts pos at the end, and the reply then carries no values
        // and result 0.
        pos = size_t(at - order.begin());
    }
    if (cfg_.faults.lieCount && !order.empty())
        order = order.first(order.size() - 1);

    const size_t budget = cfg_.maxReply;
    // Every tag is written straight behind the reply so far: no tag object and
    // no allocation a value. The room is a guess; the sink grows past it.
    TagSink out(reply, std::min<size_t>(budget, 16 * (order.size() - std::min(pos, order.size()))) + 64, minLength);
    if (cfg_.faults.readTimeStamp) {
        uint8_t b[8];
        ord_.Set32(b, 0x10000);
        ord_.Set32(b + 4, cfg_.faults.readTimeStamp);
        out.Data(34, b, 8);
    }
    size_t emitted = 0; // tags of values so far (the time stamp does not count)
    // the quality of every value, and of the variable the per-variable faults name
    uint8_t quality[4], hitQuality[4];
    ord_.Set32(quality, 0);
    ord_.Set32(hitQuality, cfg_.faults.readQuality);
    auto putValue = [&](const ListEntry& e, const uint8_t* p, size_t n) {
        const bool hit = FaultNames(e);
        ++emitted;
        if (cfg_.faults.readVarResult && hit) {
            out.U16(32, cfg_.faults.readVarResult, ord_);
            return;
        }
        const size_t at = out.Value(29, hit ? hitQuality : quality, p, cfg_.faults.shortValue && hit ? 0 : n);
        // The slot remembers where the value bytes lie, counted from behind the service header
        // because plan.content starts there. ReadByPlan uses it to refresh the bytes in place.
        if (plain)
            plan.slots.push_back({uint32_t(at - kServiceHeader), e.var, e.offset, uint32_t(n)});
    };
    auto putU32 = [&](uint32_t id, uint32_t v) {
        out.U32(id, v, ord_);
        ++emitted;
    };
    auto close = [&](uint16_t result) {
        out.U16(20, result, ord_);
        out.Finish();
        // Only a read that got through the whole list is recorded; one cut short with kMore leaves
        // the plan invalid. The body is copied after Finish, along with the conditions it was made
        // under, which ReadByPlan compares.
        if (plain && result == 0) {
            plan.content.assign(reply.begin() + std::ptrdiff_t(kServiceHeader), reply.end());
            plan.modelGen = modelGen_;
            plan.valuesGen = valuesGen_;
            plan.big = ord_.big;
            plan.minLength = minLength;
            plan.budget = cfg_.maxReply;
            plan.valid = true;
        }
    };
    // what a changed-only read compares with later (only such a list ever asks)
    const bool remember = (list.flags & 0x4) != 0;
    auto keep = [&](const ListEntry& e, const uint8_t* p) {
        if (remember)
            list.lastSent[e.id].assign(p, p + e.size);
    };
    size_t used = 0;
    for (; pos < order.size(); ++pos) {
        const ListEntry& e = order[pos];
        if (e.id == 0)
            continue; // refused at definition: the client skips it
        const uint8_t* value = vars_[e.var].value.data() + e.offset;
        // A value is skipped when its size and bytes equal those last sent. One never sent before
        // has no record and therefore counts as changed.
        if (changedOnly) {
            auto last = list.lastSent.find(e.id);
            if (last != list.lastSent.end() && last->second.size() == e.size &&
                std::equal(value, value + e.size, last->second.begin()))
                continue;
        }
        // The offset belongs to the first value sent and is set to 0 after it. An offset past the
        // end is capped, leaving a rest of 0.
        const size_t rest = e.size - std::min<size_t>(offset, e.size);
        // An estimate of the bytes the value's tags take. A 2-byte INT costs 8 + 8 = 16, or 28
        // with its id in a changed-only read, so a budget of 1000 takes 62 plain INTs and the next
        // one closes the reply.
        const size_t cost = RoundUp4(rest + 4) + 8 + (changedOnly ? 12 : 0);
        if (used + cost > budget) {
            // With something already in the reply, this value is left whole for the next request;
            // only a value that comes first is cut up.
            if (emitted > 0) {
                close(kMore);
                return;
            }
            // a value larger than a reply travels in pieces
            const size_t piece = std::max<size_t>(8, (budget - 32) & ~size_t(7));
            // With a budget of 1000 a piece is 968 bytes. A value of 2000 goes as 968, then 968
            // from offset 968, and the last 64 from offset 1936 by the ordinary road below.
            const size_t n = std::min(piece, rest);
            putU32(70, uint32_t(n));
            putValue(e, value + offset, n);
            // Closed without keep: a value sent in part must not count as sent, or a changed-only
            // read would later skip it.
            if (piece < rest) {
                close(kMore);
                return;
            }
            keep(e, value);
            offset = 0;
            // Marks the reply as full, so the next entry that would be sent closes it with kMore.
            used = budget;
            continue;
        }
        if (changedOnly)
            putU32(31, e.id);
        // Sent only when a value is resumed, to tell how many bytes follow.
        if (offset)
            putU32(70, uint32_t(rest));
        putValue(e, value + (e.size - rest), rest);
        keep(e, value);
        offset = 0;
        used += cost;
    }
    // Sends the first entry once more behind the others, so its id comes after those of entries
    // that stand later in the list.
    if (cfg_.faults.changedBehind && changedOnly && emitted > 0 && !list.entries.empty() &&
        list.entries.front().id != 0) {
        const ListEntry& first = list.entries.front();
        putU32(31, first.id);
        putValue(first, vars_[first.var].value.data() + first.offset, first.size);
    }
    close(0);
}

// Covers the faults that Read acts on. A new fault that changes a read reply has to be added here,
// or a recorded plan would answer as if the fault were off.
bool Services::ReadFaultsOff() const
{
    const Faults& f = cfg_.faults;
    return !f.readResult && !f.readNoProgress && !f.lieCount && !f.readTimeStamp && !f.readVarResult && !f.readQuality &&
           !f.shortValue && !f.changedBehind;
}

// Answers a full read by copying the body Read recorded. False means reply is untouched and Read
// has to do the work, recording a new plan where it can. The value of tag 19 does not matter: on a
// list without bit 0x4 Read sends every value whatever the request's flags say.
bool Services::ReadByPlan(const Bytes& content, Bytes& reply)
{
    // only the list id and flags: any other tag asks for more than a full read
    TagWalker w(content.data(), content.size());
    InTag t;
    std::optional<uint32_t> listId;
    while (w.Next(t)) {
        if (t.id == 16 && t.len >= 4)
            listId = ord_.U32(t.data);
        else if (t.id != 19 || t.len < 4)
            return false;
    }
    if (!readPlans_ || w.failed() || !listId || !ReadFaultsOff())
        return false;
    auto it = lists_.find(*listId);
    if (it == lists_.end() || (it->second.flags & 0x4))
        return false;
    ReadPlan& plan = it->second.plan;
    // Each of these changes the layout of the body, so a difference makes the recorded one useless
    // as a whole.
    if (!plan.valid || plan.modelGen != modelGen_ || plan.big != ord_.big ||
        plan.minLength != (cfg_.wideLengths ? 4 : 1) || plan.budget != cfg_.maxReply)
        return false;
    // Changed values leave the layout alone, so only the bytes in the slots are copied afresh.
    // While valuesGen_ stays the same, the recorded body goes out as it is.
    if (plan.valuesGen != valuesGen_) {
        uint8_t* out = plan.content.data();
        for (const ReadPlan::Slot& s : plan.slots)
            CopyValueBytes(out + s.at, vars_[s.var].value.data() + s.offset, s.size);
        plan.valuesGen = valuesGen_;
    }
    reply.insert(reply.end(), plan.content.begin(), plan.content.end());
    return true;
}

// Runs through the tags once and acts on each as it comes: 33 or 38 aims at a variable, 69 sets an
// offset, 30 writes to the current target. Nothing is undone, so writes made before an early
// return stay in place.
Services::Tags Services::Write(const Bytes& content)
{
    TagWalker w(content.data(), content.size());
    InTag t;
    VarList* list = nullptr;
    size_t pos = 0;
    uint32_t offset = 0;
    bool haveOffset = false;
    bool recall = false;
    std::optional<Span> target;
    bool targetHit = false; // the target is the variable of the per-variable faults
    // Sets the target and its fault mark together so that they never speak of different variables.
    // No entry clears both.
    auto aim = [&](const std::optional<ListEntry>& e) {
        target.reset();
        if (e)
            target = Span{vars_[e->var].value.data() + e->offset, e->size};
        targetHit = e && FaultNames(*e);
    };
    Tags out;
    while (w.Next(t)) {
        if (t.id == 19 && t.len >= 4) {
            recall = (ord_.U32(t.data) & 0x1000) != 0;
        } else if (t.id == 58 && t.len >= 4) {
            if (ord_.U32(t.data) != projectId_)
                return {U16Tag(20, 20)};
        } else if (t.id == 16 && t.len >= 4) {
            auto it = lists_.find(ord_.U32(t.data));
            if (it == lists_.end())
                return {U16Tag(20, kUnknown)};
            list = &it->second;
        } else if (t.id == 31 && t.len >= 4 && list) {
            const uint32_t id = ord_.U32(t.data);
            auto at = std::find_if(list->entries.begin(), list->entries.end(), [id](const ListEntry& e) { return e.id == id; });
            // An unknown id puts pos behind the last entry, where the next tag 30 finds no target
            // and is passed over.
            pos = size_t(at - list->entries.begin());
        } else if (t.id == 69 && t.len >= 4) {
            offset = ord_.U32(t.data);
            haveOffset = true;
        } else if (t.id == 33 || t.id == 38) {
            const std::string name = t.id == 33 ? TagText(t) : std::string();
            if (t.id == 38) {
                aim(FromAddressBlock(t));
            } else if (auto d = Direct(name)) {
                target = d; // direct addresses have no address block
                targetHit = cfg_.faults.variable.empty() || cfg_.faults.variable == name;
            } else if (const Variable* v = Find(name)) {
                const ListEntry e{uint32_t(v - vars_.data()) + 1, uint32_t(v - vars_.data()), 0, v->size};
                aim(e);
                if (recall)
                    out.push_back(OutTag::Data(38, AddressBlock(e))); // the position is this variable
            } else {
                aim(std::nullopt);
            }
            // The refusal is reported at the name; the value that follows is then skipped without
            // a second answer.
            if (!target)
                out.push_back(U16Tag(32, kUnknown));
        } else if (t.id == 30 && t.len >= 4) {
            if (list) {
                aim(pos < list->entries.size() && list->entries[pos].id != 0 ? std::optional<ListEntry>(list->entries[pos])
                                                                              : std::nullopt);
                // Steps on after refused entries too, which keeps the values in line with the
                // order of definition.
                ++pos;
            }
            if (!target)
                continue;
            if (cfg_.faults.writeResult)
                return {U16Tag(20, cfg_.faults.writeResult)};
            // The stated length is capped by the bytes behind it in the tag, so the copies below
            // stay inside the request.
            const uint32_t len = std::min<uint32_t>(ord_.U32(t.data), uint32_t(t.len - 4));
            uint8_t* into = target->data;
            if (cfg_.faults.writeVarResult && targetHit) {
                out.push_back(U16Tag(32, cfg_.faults.writeVarResult));
            } else if (haveOffset) {
                // A value written in pieces: each one is answered with its length in tag 70, and
                // the one that reaches the end also with result 0. For 20 bytes, 16 at offset 0
                // give only tag 70, and 4 at offset 16 give both.
                if (uint64_t(offset) + len > target->size) {
                    out.push_back(U16Tag(32, kTooLarge));
                } else {
                    std::memcpy(into + offset, t.data + 4, len);
                    out.push_back(U32Tag(70, len));
                    if (offset + len == target->size)
                        out.push_back(U16Tag(32, 0));
                }
            } else if (len != target->size) {
                // Without an offset the length must match exactly; a short value is refused too,
                // not padded.
                out.push_back(U16Tag(32, kTooLarge));
            } else {
                std::memcpy(into, t.data + 4, len);
                out.push_back(U16Tag(32, 0));
            }
            haveOffset = false;
            offset = 0;
            // A target given by name serves one value, so the next tag 30 needs a name or address
            // block of its own. In a list each tag 30 finds its own target.
            if (!list)
                target.reset();
        }
    }
    out.push_back(U16Tag(20, 0));
    return out;
}

Services::Tags Services::Delete(const Bytes& content)
{
    const auto t = FindTag(content.data(), content.size(), 16);
    // erase returns how many lists went, so deleting the same id twice gives kUnknown the second
    // time. The list's plan and last sent values go with it.
    if (!t || t->len < 4 || !lists_.erase(ord_.U32(t->data)))
        return {U16Tag(20, kUnknown)};
    return {U16Tag(20, 0)};
}

// Takes single entries out of a list. The list id has to come before the entry ids, since a tag 31
// without a list is ignored; an id that is not in the list is passed over without an error.
Services::Tags Services::Remove(const Bytes& content)
{
    if (!(cfg_.onlineFlags & 0x10))
        return {U16Tag(20, kNotSupported)};
    TagWalker w(content.data(), content.size());
    InTag t;
    VarList* list = nullptr;
    while (w.Next(t)) {
        if (t.len < 4)
            continue;
        if (t.id == 16) {
            auto it = lists_.find(ord_.U32(t.data));
            if (it == lists_.end())
                return {U16Tag(20, kUnknown)};
            list = &it->second;
        } else if (t.id == 31 && list) {
            const uint32_t id = ord_.U32(t.data);
            auto at = std::find_if(list->entries.begin(), list->entries.end(), [id](const ListEntry& e) { return e.id == id; });
            if (at != list->entries.end()) {
                // Removes one entry for each tag 31, so a variable defined twice needs two. Later
                // entries move up, which shifts the positions Write counts by, and the recorded
                // plan no longer fits.
                list->entries.erase(at);
                list->plan.valid = false;
            }
        }
    }
    return {U16Tag(20, list ? 0 : kUnknown)};
}

} // namespace simctl
