// The variable-list services of the simulated controller (group 9): define
// (1), delete (2), read (3), write by list or by name (4) and remove (11).
// Thread rules: as Services, one thread at a time.
#include <algorithm>
#include <cstring>

#include "SimServices.h"

namespace simctl {

namespace {

constexpr uint16_t kNotSupported = 0x0302; // 770
constexpr uint16_t kMore = 27;
constexpr uint16_t kUnknown = 16;
constexpr uint16_t kTooLarge = 15;

// The name of a tag 25: u16 length (with the 0), text, 0.
std::string NameOf(const Order& o, const InTag& t)
{
    if (t.len < 2)
        return {};
    std::string s(reinterpret_cast<const char*>(t.data + 2), std::min<size_t>(o.U16(t.data), t.len - 2));
    return s.substr(0, s.find('\0'));
}

} // namespace

Services::Tags Services::Define(const Bytes& content)
{
    TagWalker w(content.data(), content.size());
    InTag t;
    std::optional<uint32_t> listId, project;
    uint32_t flags = 0;
    std::vector<std::string> names;
    while (w.Next(t)) {
        if (t.id == 16 && t.len >= 4)
            listId = ord_.U32(t.data);
        else if (t.id == 19 && t.len >= 4)
            flags = ord_.U32(t.data);
        else if (t.id == 58 && t.len >= 4)
            project = ord_.U32(t.data);
        else if (t.id == 25)
            names.push_back(NameOf(ord_, t));
    }
    if (project && *project != projectId_)
        return {U16Tag(20, 20)};
    Tags out;
    VarList* list = nullptr;
    uint32_t id = 0;
    if (listId) {
        auto it = lists_.find(*listId);
        if (it == lists_.end() || !(cfg_.onlineFlags & 0x10))
            return {U16Tag(20, kUnknown)};
        list = &it->second;
        id = *listId;
        out.push_back(U32Tag(16, id));
    } else {
        id = nextList_++;
        list = &lists_[id];
        list->flags = flags;
        out.push_back(U32Tag(16, id));
        out.push_back(U32Tag(19, cfg_.onlineFlags));
    }
    size_t taken = 0;
    for (const std::string& name : names) {
        if (cfg_.defineTake && taken == cfg_.defineTake) {
            out.push_back(U16Tag(20, kMore));
            return out;
        }
        ++taken;
        const Variable* v = Find(name);
        if (!v) {
            out.push_back(U16Tag(28, kUnknown));
            list->ids.push_back(0);
            continue;
        }
        if (v->size + 64 > cfg_.maxCommBuffer) {
            out.push_back(U16Tag(28, kTooLarge));
            list->ids.push_back(0);
            continue;
        }
        const uint32_t varId = uint32_t(v - vars_.data()) + 1;
        list->ids.push_back(varId);
        Bytes b;
        ord_.U32(b, v->typeClass);
        ord_.U32(b, v->size);
        ord_.U32(b, varId);
        out.push_back(OutTag::Data(27, b));
    }
    out.push_back(U16Tag(20, 0));
    return out;
}

Services::Tags Services::Read(const Bytes& content)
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
    auto it = listId ? lists_.find(*listId) : lists_.end();
    if (it == lists_.end())
        return {U16Tag(20, kUnknown)};
    if (cfg_.faults.readResult)
        return {U16Tag(20, cfg_.faults.readResult)};
    VarList& list = it->second;
    const uint32_t f = flags.value_or(list.flags);
    const bool changedOnly = (list.flags & 0x4) && (f & 0x4) && selected.empty();

    std::vector<uint32_t> order = selected.empty() ? list.ids : selected;
    size_t pos = 0;
    if (nextVar && selected.empty()) {
        auto at = std::find(order.begin(), order.end(), *nextVar);
        pos = at == order.end() ? order.size() : size_t(at - order.begin());
    }
    if (cfg_.faults.lieCount && !order.empty())
        order.pop_back();

    Tags out;
    size_t used = 0;
    const size_t budget = cfg_.maxReply;
    for (; pos < order.size(); ++pos) {
        const uint32_t varId = order[pos];
        if (varId == 0 || varId > vars_.size())
            continue; // refused at definition: the client skips it
        const Variable& v = vars_[varId - 1];
        if (changedOnly) {
            auto last = list.lastSent.find(varId);
            if (last != list.lastSent.end() && last->second == v.value)
                continue;
        }
        const size_t rest = v.size - std::min<size_t>(offset, v.size);
        const size_t cost = RoundUp4(rest + 4) + 8 + (changedOnly ? 12 : 0);
        if (used + cost > budget) {
            if (!out.empty()) {
                out.push_back(U16Tag(20, kMore));
                return out;
            }
            // a value larger than a reply travels in pieces
            const size_t piece = std::max<size_t>(8, (budget - 32) & ~size_t(7));
            Bytes b = ord_.Of32(0);
            b.insert(b.end(), v.value.begin() + offset, v.value.begin() + offset + std::min(piece, rest));
            out.push_back(U32Tag(70, uint32_t(std::min(piece, rest))));
            out.push_back(OutTag::Data(29, b));
            if (piece < rest) {
                out.push_back(U16Tag(20, kMore));
                return out;
            }
            list.lastSent[varId] = v.value;
            offset = 0;
            used = budget;
            continue;
        }
        if (changedOnly)
            out.push_back(U32Tag(31, varId));
        Bytes b = ord_.Of32(0);
        b.insert(b.end(), v.value.begin() + (v.size - rest), v.value.end());
        if (offset)
            out.push_back(U32Tag(70, uint32_t(rest)));
        out.push_back(OutTag::Data(29, b));
        list.lastSent[varId] = v.value;
        offset = 0;
        used += cost;
    }
    out.push_back(U16Tag(20, 0));
    return out;
}

Services::Tags Services::Write(const Bytes& content)
{
    TagWalker w(content.data(), content.size());
    InTag t;
    VarList* list = nullptr;
    size_t pos = 0;
    uint32_t offset = 0;
    bool haveOffset = false;
    Variable* target = nullptr;
    Tags out;
    while (w.Next(t)) {
        if (t.id == 16 && t.len >= 4) {
            auto it = lists_.find(ord_.U32(t.data));
            if (it == lists_.end())
                return {U16Tag(20, kUnknown)};
            list = &it->second;
        } else if (t.id == 31 && t.len >= 4 && list) {
            auto at = std::find(list->ids.begin(), list->ids.end(), ord_.U32(t.data));
            pos = size_t(at - list->ids.begin());
        } else if (t.id == 69 && t.len >= 4) {
            offset = ord_.U32(t.data);
            haveOffset = true;
        } else if (t.id == 33) {
            target = Find(TagText(t));
            if (!target)
                out.push_back(U16Tag(32, kUnknown));
        } else if (t.id == 30 && t.len >= 4) {
            if (list) {
                target = pos < list->ids.size() && list->ids[pos] ? &vars_[list->ids[pos] - 1] : nullptr;
                ++pos;
            }
            if (!target)
                continue;
            const uint32_t len = std::min<uint32_t>(ord_.U32(t.data), uint32_t(t.len - 4));
            if (haveOffset) {
                if (uint64_t(offset) + len > target->size) {
                    out.push_back(U16Tag(32, kTooLarge));
                } else {
                    std::memcpy(target->value.data() + offset, t.data + 4, len);
                    out.push_back(U32Tag(70, len));
                    if (offset + len == target->size)
                        out.push_back(U16Tag(32, 0));
                }
            } else if (len != target->size) {
                out.push_back(U16Tag(32, kTooLarge));
            } else {
                std::memcpy(target->value.data(), t.data + 4, len);
                out.push_back(U16Tag(32, 0));
            }
            haveOffset = false;
            offset = 0;
            if (!list)
                target = nullptr;
        }
    }
    out.push_back(U16Tag(20, 0));
    return out;
}

Services::Tags Services::Delete(const Bytes& content)
{
    const auto t = FindTag(content.data(), content.size(), 16);
    if (!t || t->len < 4 || !lists_.erase(ord_.U32(t->data)))
        return {U16Tag(20, kUnknown)};
    return {U16Tag(20, 0)};
}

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
            auto at = std::find(list->ids.begin(), list->ids.end(), ord_.U32(t.data));
            if (at != list->ids.end())
                list->ids.erase(at);
        }
    }
    return {U16Tag(20, list ? 0 : kUnknown)};
}

} // namespace simctl
