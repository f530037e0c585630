/*
 * Serves numbered file requests against an in-memory tree kept in two path-keyed maps, files_ and
 * dirs_. Handle picks a method by service number; that method reads the request's tags and returns
 * the reply's tags, or nullopt when a switch makes it give no reply. A transfer spans several
 * requests: an info request registers a Transfer under a new handle, block requests move its
 * bytes, and Finish checks and removes it, which is when a download enters files_. Directory
 * listings likewise live under a token between pages. Result codes mostly pass through Code, where
 * a switch can replace them.
 */
#include "SimFileServices.h"

#include <algorithm>
#include <iterator>

#include "SimController.h"
#include "SimServices.h"

namespace simctl {

namespace {

constexpr uint32_t kTagError = 0xFF7F;
constexpr uint16_t kNotSupported = 0x0302;
constexpr uint16_t kFailed = 1;
constexpr uint16_t kNotFound = 16;
constexpr uint16_t kDuplicate = 18;
constexpr uint16_t kNotAllowed = 25;
// Not a failure: List sends it together with a token while entries remain.
constexpr uint16_t kMore = 27;
// Sent as the handle when a download is turned down; an upload that is turned down leaves the
// handle tag out instead.
constexpr uint32_t kNoHandle = 0xFFFFFFFFu;

Bytes TextBytes(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Returns the text of the nth tag with this id, counting from 0. nth goes down only on a matching
// id, so nth = 1 skips one match and takes the second. A missing tag gives the same empty string
// as an empty text, and callers treat both alike.
std::string Text(const Bytes& c, uint32_t id, int nth = 0)
{
    TagWalker w(c.data(), c.size());
    InTag t;
    while (w.Next(t))
        if (t.id == id && nth-- == 0)
            return TagText(t);
    return {};
}

bool HasTag(const Bytes& c, uint32_t id) { return FindTag(c.data(), c.size(), id).has_value(); }

// "a/b/c" gives "a/b"; a name without a slash gives the empty string, which stands for the root.
std::string Parent(const std::string& name)
{
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

std::string Leaf(const std::string& name)
{
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// True only for names strictly under dir. The slash is checked at dir's length, so "a/b" is below
// "a", but "ab/c" and "a" itself are not.
bool Below(const std::string& name, const std::string& dir)
{
    return name.size() > dir.size() + 1 && name.compare(0, dir.size(), dir) == 0 && name[dir.size()] == '/';
}

} // namespace

OutTag FileServices::U16(uint32_t id, uint16_t v, const Order& o) const
{
    return OutTag::Data(id, o.Of16(v));
}

OutTag FileServices::U32(uint32_t id, uint32_t v, const Order& o) const
{
    return OutTag::Data(id, o.Of32(v));
}

// An injected code replaces successes and failures alike. Callers that act on the result
// afterwards follow the injected code, so it can block a valid request or, when 0, let a failed
// one through.
uint16_t FileServices::Code(uint16_t service, uint16_t real) const
{
    auto it = switches.inject.find(service);
    return it == switches.inject.end() ? real : it->second;
}

// Reads the handle from the first four bytes of the tag. Null covers a missing tag, a short one
// and an unknown handle. The pointer leads into transfers_ and is valid until that entry is
// erased.
FileServices::Transfer* FileServices::FindTransfer(const Bytes& c, uint32_t tag, const Order& o)
{
    auto t = FindTag(c.data(), c.size(), tag);
    if (!t || t->len < 4)
        return nullptr;
    auto it = transfers_.find(o.U32(t->data));
    return it == transfers_.end() ? nullptr : &it->second;
}

std::optional<std::vector<OutTag>> FileServices::Handle(uint16_t service, const Bytes& content, const Order& o)
{
    // Set before the refusal check, so a refused service is recorded too.
    service_ = service;
    if (switches.refused.count(service) != 0)
        return Tags{OutTag::Data(kTagError, o.Of16(kNotSupported))};
    switch (service) {
    case 2:
        return DownloadInfo(content, o);
    case 4:
        return DownloadBlock(content, o);
    case 5:
        return UploadInfo(content, o);
    case 7:
        return UploadBlock(content, o);
    case 8:
    case 9:
        return Finish(content, o, service == 8);
    case 12:
        return List(content, o);
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
        return Single(service, content, o);
    default:
        return Tags{OutTag::Data(kTagError, o.Of16(kNotSupported))};
    }
}

FileServices::Tags FileServices::DownloadInfo(const Bytes& c, const Order& o)
{
    const std::string name = Text(c, 0x01);
    auto info = FindTag(c.data(), c.size(), 0x02);
    uint16_t code = 0;
    Transfer tr;
    tr.download = true;
    tr.name = name;
    if (name.empty() || !info || info->len < 8) {
        code = kFailed;
    } else {
        tr.crc = o.U32(info->data);
        tr.size = o.U32(info->data + 4);
        lastCrc_ = tr.crc;
    }
    // The code is settled before a handle is given out, so an injected error leaves no transfer
    // behind.
    code = Code(2, code);
    uint32_t handle = kNoHandle;
    if (code == 0) {
        handle = nextHandle_++;
        transfers_[handle] = std::move(tr);
    }
    Bytes zeros(8, 0);
    return {OutTag::Complex(0x84, {OutTag::Data(0x01, TextBytes(name), 2), OutTag::Data(0x02, zeros),
                                   U32(0x03, handle, o), U16(0x08, code, o)})};
}

// Tag 0x05 carries the handle in its first four bytes and the data after it; tag 0x06 says how
// many data bytes count.
std::optional<FileServices::Tags> FileServices::DownloadBlock(const Bytes& c, const Order& o)
{
    auto len = FindTag(c.data(), c.size(), 0x06);
    auto blk = FindTag(c.data(), c.size(), 0x05);
    Transfer* tr = FindTransfer(c, 0x05, o);
    uint16_t code = 0;
    if (tr == nullptr || !tr->download || !len || len->len < 4 || !blk) {
        code = kNotFound;
    } else {
        // Blocks are counted only while the switch is set. With 3, the third block gets no reply
        // and its data is not kept; a repeat counts as the fourth and goes through.
        if (switches.downloadFailBlock != 0 && ++tr->blocks == switches.downloadFailBlock)
            return std::nullopt;
        const uint32_t n = o.U32(len->data);
        // The sum is taken as size_t so that a huge n cannot wrap past the check. The second test
        // holds the transfer to its announced size: with 10 announced and 8 received, a block of 4
        // fails and nothing is appended.
        if (size_t(n) + 4 > blk->len || tr->data.size() + n > tr->size)
            code = kFailed;
        else
            tr->data.insert(tr->data.end(), blk->data + 4, blk->data + 4 + n);
    }
    return Tags{U16(0x05, Code(4, code), o)};
}

FileServices::Tags FileServices::UploadInfo(const Bytes& c, const Order& o)
{
    const std::string name = Text(c, 0x01);
    const FileNode* f = File(name);
    uint16_t code = Code(5, f == nullptr ? kNotFound : 0);
    uint32_t handle = kNoHandle;
    uint32_t size = 0;
    if (f != nullptr && code == 0) {
        Transfer tr;
        tr.name = name;
        // A copy, so changing or deleting the file during the upload does not alter what is sent.
        tr.data = f->data;
        tr.size = uint32_t(f->data.size());
        size = tr.size;
        // Only the announced size shrinks: a 100-byte file is announced as 99, yet the blocks
        // still deliver 100.
        if (switches.uploadPastSize && size > 0)
            --size;
        handle = nextHandle_++;
        transfers_[handle] = std::move(tr);
    }
    // A zero word, then the size; cutting this to four bytes under shortTags loses the size.
    Bytes info = o.Of32(0);
    o.U32(info, size);
    if (switches.shortTags)
        info.resize(4);
    Tags box = {OutTag::Data(0x01, TextBytes(name), 2), OutTag::Data(0x02, info)};
    if (handle != kNoHandle)
        box.push_back(U32(0x03, handle, o));
    box.push_back(U16(0x08, code, o));
    return {OutTag::Complex(0x84, box)};
}

std::optional<FileServices::Tags> FileServices::UploadBlock(const Bytes& c, const Order& o)
{
    ++uploadBlocks_;
    Transfer* tr = FindTransfer(c, 0x05, o);
    if (tr == nullptr || tr->download)
        return Tags{U16(0x08, Code(7, kNotFound), o)};
    if (switches.uploadFailBlock != 0 && ++tr->blocks == switches.uploadFailBlock)
        return std::nullopt;
    // Answers success without data and leaves pos where it was, so the upload makes no progress.
    if (switches.uploadEmptyBlock)
        return Tags{U16(0x08, Code(7, 0), o)};
    // At least 1, so a block size of 0 still moves forward. With blocks of 100, a file of 250
    // bytes goes out as 100, 100 and 50. An empty file gives one empty block, already marked as
    // the last.
    const size_t n = std::min<size_t>(std::max<uint32_t>(1, switches.uploadBlock), tr->data.size() - tr->pos);
    Bytes data(tr->data.begin() + long(tr->pos), tr->data.begin() + long(tr->pos + n));
    tr->pos += n;
    // The final block is known by its tag, 0x07 in place of 0x05; uploadNoLastTag keeps 0x05 to
    // the end.
    const bool last = tr->pos == tr->data.size() && !switches.uploadNoLastTag;
    const uint32_t said = uint32_t(n) + (switches.uploadLieLength ? 8 : 0);
    return Tags{U32(0x06, said, o), OutTag::Data(last ? 0x07 : 0x05, std::move(data)), U16(0x08, Code(7, 0), o)};
}

// Ends a transfer, by completion (8) or abort (9). A completed download must match its announced
// size and checksum, and a completed upload must have been read to its end; an abort checks
// neither. A known handle is used up whatever the code, so a failed completion cannot be tried
// again.
FileServices::Tags FileServices::Finish(const Bytes& c, const Order& o, bool complete)
{
    (complete ? completions_ : aborts_)++;
    auto t = FindTag(c.data(), c.size(), 0x07);
    Transfer* tr = FindTransfer(c, 0x07, o);
    uint16_t code = kNotFound;
    if (tr != nullptr) {
        code = 0;
        if (complete && tr->download && (tr->data.size() != tr->size || Crc32(tr->data) != tr->crc))
            code = kFailed;
        else if (complete && !tr->download && tr->pos != tr->data.size())
            code = kFailed;
        code = Code(complete ? 8 : 9, code);
        if (complete && tr->download && code == 0) {
            files_[tr->name].data = std::move(tr->data);
            // Adds missing parent directories from the deepest up, stopping at the first that
            // exists: storing "a/b/f" in an empty tree adds "a/b", then "a".
            for (std::string d = Parent(tr->name); !d.empty() && dirs_.count(d) == 0; d = Parent(d))
                dirs_[d] = 0;
        }
        // t is present and long enough here, because FindTransfer found tr through the same tag.
        transfers_.erase(o.U32(t->data));
    }
    return {U16(0x07, code, o)};
}

// A request with a token in tag 0x0C continues a listing; one without it starts a new listing of
// the directory in tag 0x0B. Each reply holds one 0x90 block per entry and a closing one with the
// code and, if more follows, the next token.
std::optional<FileServices::Tags> FileServices::List(const Bytes& c, const Order& o)
{
    uint32_t token = 0;
    if (auto t = FindTag(c.data(), c.size(), 0x0C)) {
        ++continuations_;
        if (t->len < 4)
            return Tags{OutTag::Complex(0x8D, {OutTag::Complex(0x90, {U16(0x08, kFailed, o)})})};
        token = o.U32(t->data);
    } else {
        const std::string base = Text(c, 0x0B);
        if (!base.empty() && dirs_.count(base) == 0)
            return Tags{OutTag::Complex(0x8D, {OutTag::Complex(0x90, {U16(0x08, Code(12, kNotFound), o)})})};
        // A snapshot, so later changes to the tree do not shift the pages. entries, extras and
        // sizes run in parallel and must grow together.
        Listing l;
        // A directory stored under the empty name would be its own parent; the second test keeps
        // it out of the root's listing.
        for (const auto& d : dirs_)
            if (Parent(d.first) == base && d.first != base) {
                l.entries.emplace_back(Leaf(d.first), true);
                l.extras.push_back(d.second);
                l.sizes.push_back(0);
            }
        for (const auto& f : files_)
            if (Parent(f.first) == base) {
                l.entries.emplace_back(Leaf(f.first), false);
                l.extras.push_back(f.second.extra);
                l.sizes.push_back(uint32_t(f.second.data.size()));
            }
        // Adds names as given, even ones the tree lacks; those show size 0.
        if (auto raw = switches.rawEntries.find(base); raw != switches.rawEntries.end())
            for (const std::string& n : raw->second) {
                const FileNode* f = File(base + "/" + n);
                l.entries.emplace_back(n, false);
                l.extras.push_back(0);
                l.sizes.push_back(f != nullptr ? uint32_t(f->data.size()) : 0);
            }
        token = nextListing_++;
        listings_[token] = std::move(l);
    }
    auto it = listings_.find(token);
    if (it == listings_.end())
        return Tags{OutTag::Complex(0x8D, {OutTag::Complex(0x90, {U16(0x08, kNotFound, o)})})};
    // Taken out of the map at once, so a token works for one request unless listRepeat puts the
    // listing back under it. The request count travels with the listing.
    Listing l = std::move(it->second);
    listings_.erase(it);
    ++l.requests;
    if (switches.listFailAt != 0 && l.requests == switches.listFailAt)
        return std::nullopt;

    Tags blocks;
    // With a page of 2, five entries come as 2, 2 and 1: the first two replies say kMore, the
    // third says 0.
    const size_t page = std::max<uint32_t>(1, switches.listPage);
    const size_t first = l.next;
    for (; l.next < l.entries.size() && l.next - first < page; ++l.next) {
        const auto& e = l.entries[l.next];
        Bytes info;
        for (uint32_t v : {l.sizes[l.next], 0u, 0u, 0u, e.second ? 2u : 0u})
            o.U32(info, v);
        if (switches.shortTags)
            info.resize(8);
        OutTag name = OutTag::Data(0x0E, TextBytes(e.first), 2);
        OutTag infoTag = OutTag::Data(0x0F, info);
        // Affects the first entry of the whole listing, not of each page, and drops its 0x11 tag
        // as well.
        if (switches.listNameAfterInfo && l.next == 0)
            blocks.push_back(OutTag::Complex(0x90, {infoTag, name}));
        else
            blocks.push_back(OutTag::Complex(0x90, {name, infoTag, U32(0x11, l.extras[l.next], o)}));
    }
    const bool more = switches.listRepeat || l.next < l.entries.size();
    uint32_t next = 0;
    if (more) {
        // Winds back to the page just sent and keeps the token, so the client gets the same page
        // without end.
        if (switches.listRepeat) {
            next = token != 0 ? token : nextListing_++;
            l.next = first;
        } else {
            next = nextListing_++;
        }
        listings_[next] = std::move(l);
    }
    Tags tail = {U16(0x08, Code(12, more ? kMore : 0), o)};
    if (more)
        tail.push_back(U32(0x1F, next, o));
    blocks.push_back(OutTag::Complex(0x90, tail));
    return Tags{OutTag::Complex(0x8D, blocks)};
}

void FileServices::RemoveTree(const std::string& dir)
{
    auto drop = [&](auto& m) {
        for (auto it = m.begin(); it != m.end();)
            it = it->first == dir || Below(it->first, dir) ? m.erase(it) : std::next(it);
    };
    drop(files_);
    drop(dirs_);
}

// Handles the requests that need one step: delete (14) and rename (15) a file, create (16), remove
// (17) and rename (18) a directory. A rename carries its new name as a second tag with the same id
// as the first.
FileServices::Tags FileServices::Single(uint16_t service, const Bytes& c, const Order& o)
{
    uint16_t code = 0;
    const uint32_t tag = service == 14 || service == 15 ? 0x01 : 0x0B;
    const std::string a = Text(c, tag);
    const std::string b = Text(c, tag, 1);
    if (a.empty() || ((service == 15 || service == 18) && (!HasTag(c, tag) || b.empty()))) {
        code = kFailed;
    } else if (service == 14) {
        code = files_.erase(a) != 0 ? 0 : kNotFound;
    } else if (service == 15) {
        // The source is checked first, so renaming a file to its own name is a duplicate.
        if (files_.count(a) == 0)
            code = kNotFound;
        else if (files_.count(b) != 0 || dirs_.count(b) != 0)
            code = kDuplicate;
        else {
            files_[b] = std::move(files_[a]);
            files_.erase(a);
        }
    } else if (service == 16) {
        if (dirs_.count(a) != 0 || files_.count(a) != 0)
            code = kDuplicate;
        else
            dirs_[a] = 0;
    } else if (service == 17) {
        // A directory counts as empty only when neither map holds a name below it; otherwise it is
        // kept and kNotAllowed is returned.
        bool empty = std::none_of(files_.begin(), files_.end(), [&](const auto& f) { return Below(f.first, a); }) &&
                     std::none_of(dirs_.begin(), dirs_.end(), [&](const auto& d) { return Below(d.first, a); });
        if (dirs_.count(a) == 0)
            code = kNotFound;
        else if (!empty)
            code = kNotAllowed;
        else
            dirs_.erase(a);
    } else {
        if (dirs_.count(a) == 0)
            code = kNotFound;
        else if (dirs_.count(b) != 0 || files_.count(b) != 0)
            code = kDuplicate;
        else {
            // Renames the directory and what lies below it by swapping the leading part of each
            // key: with "a" to "x", "a/b/f" keeps "/b/f" and becomes "x/b/f". The names are
            // gathered first because extracting and inserting would disturb a running loop over
            // the map.
            auto move = [&](auto& m) {
                std::vector<std::string> names;
                for (const auto& e : m)
                    if (e.first == a || Below(e.first, a))
                        names.push_back(e.first);
                for (const std::string& n : names) {
                    auto node = m.extract(n);
                    node.key() = b + n.substr(a.size());
                    m.insert(std::move(node));
                }
            };
            move(dirs_);
            move(files_);
        }
    }
    return {U16(0x08, Code(service, code), o)};
}

} // namespace simctl

// ---- the controller's control API (declared in SimController.h) --------------------------------

namespace simctl {

// mu_ is not recursive, so fn must work through the reference it gets; calling a locking method of
// the controller from inside it would deadlock. The reference should not be used after fn returns,
// when the lock no longer covers it.
void SimController::WithFiles(const std::function<void(FileServices&)>& fn)
{
    std::lock_guard<std::mutex> lk(mu_);
    fn(services_->Files());
}

} // namespace simctl
