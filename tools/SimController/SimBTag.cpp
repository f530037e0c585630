/*
 * Encodes trees of tags to bytes, walks them back, and packs them behind a 20-byte service header.
 * EncodeTagsInto runs each tag through EncodeOne, which recurses for complex tags, since a length
 * is written ahead of its content. TagSink produces flat data tags straight into a buffer instead,
 * sharing the head layout through WriteDataTagHead. On the way in, ParseService cuts out the
 * content and TagWalker steps over it. Order governs the values and the service header; tag ids
 * and lengths are varints and do not depend on it.
 */
#include "SimBTag.h"

#include <algorithm>
#include <cstring>

namespace simctl {

void Order::U16(Bytes& b, uint16_t v) const
{
    uint8_t t[2];
    Set16(t, v);
    b.insert(b.end(), t, t + 2);
}

void Order::Set16(uint8_t* p, uint16_t v) const
{
    // 0x1234 is stored as 12 34 when big is set and as 34 12 otherwise.
    p[0] = big ? uint8_t(v >> 8) : uint8_t(v);
    p[1] = big ? uint8_t(v) : uint8_t(v >> 8);
}

void Order::U32(Bytes& b, uint32_t v) const
{
    uint8_t t[4];
    Set32(t, v);
    b.insert(b.end(), t, t + 4);
}

void Order::Set32(uint8_t* p, uint32_t v) const
{
    if (big) {
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (8 * (3 - i)));
    } else {
        SetU32(p, v);
    }
}

uint16_t Order::U16(const uint8_t* p) const { return big ? uint16_t((p[0] << 8) | p[1]) : GetU16(p); }

uint32_t Order::U32(const uint8_t* p) const
{
    return big ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3] : GetU32(p);
}

namespace {

// Writes seven bits a byte, lowest group first, with 0x80 on all but the last: 300 becomes AC 02.
// The do loop makes 0 take one byte.
size_t WriteVarint(uint8_t* p, uint32_t v)
{
    size_t n = 0;
    do {
        uint8_t g = v & 0x7F;
        v >>= 7;
        p[n++] = uint8_t(g | (v ? 0x80 : 0));
    } while (v);
    return n;
}

// width must be at least VarintSize(v), or the high groups are lost. 300 in three bytes is AC 82
// 00.
size_t WritePaddedVarint(uint8_t* p, uint32_t v, size_t width)
{
    for (size_t i = 0; i < width; ++i) {
        uint8_t g = v & 0x7F;
        v >>= 7;
        p[i] = uint8_t(g | (i + 1 < width ? 0x80 : 0));
    }
    return width;
}

} // namespace

void PutVarint(Bytes& b, uint32_t v)
{
    // Five groups of seven bits cover all 32 bits.
    uint8_t t[5];
    b.insert(b.end(), t, t + WriteVarint(t, v));
}

void PutPaddedVarint(Bytes& b, uint32_t v, size_t width)
{
    const size_t at = b.size();
    b.resize(at + width);
    WritePaddedVarint(b.data() + at, v, width);
}

namespace {

size_t VarintSize(uint32_t v)
{
    size_t n = 1;
    while (v >>= 7)
        ++n;
    return n;
}

// The width of the padded length of a tag whose content (size bytes) starts
// at rem modulo 4.
size_t LengthWidth(uint32_t id, uint8_t minLengthBytes, size_t size, uint8_t rem)
{
    const size_t f = VarintSize(id);
    size_t w = std::max<size_t>(minLengthBytes, VarintSize(uint32_t(size)));
    // Widening the length moves the content to its remainder. A one-byte id with size 4 and rem 0
    // gets w = 3, so the content starts at byte 4. This ends only for rem below 4, which is why
    // EncodeOne masks the remainder.
    while ((f + w) % 4 != rem)
        ++w;
    return w;
}

// The id and the padded length of such a tag.
void PutHead(Bytes& out, uint32_t id, uint8_t minLengthBytes, size_t size, uint8_t rem)
{
    const size_t w = LengthWidth(id, minLengthBytes, size, rem);
    PutVarint(out, id);
    PutPaddedVarint(out, uint32_t(size), w);
}

void PutHead(Bytes& out, const OutTag& t, size_t size, uint8_t rem) { PutHead(out, t.id, t.minLengthBytes, size, rem); }

void EncodeOne(Bytes& out, const OutTag& t)
{
    if (t.raw) {
        out.insert(out.end(), t.data.begin(), t.data.end());
        return;
    }
    if (IsComplexTag(t.id)) {
        // Children are encoded first because the width of the head depends on their total size.
        const Bytes content = EncodeTags(t.children);
        PutHead(out, t, content.size(), 0);
        out.insert(out.end(), content.begin(), content.end());
        return;
    }
    // the tag ends 4-aligned: content start at rem, so pad (rem + size) to 4;
    // written in place, no copy of the content
    const uint8_t rem = t.remainder & 3;
    // The padding counts in the written length. Four bytes at remainder 2 are padded to 6, and
    // with a 2-byte head the tag takes 8.
    size_t padded = t.data.size();
    while ((rem + padded) % 4)
        ++padded;
    PutHead(out, t, padded, rem);
    out.insert(out.end(), t.data.begin(), t.data.end());
    out.resize(out.size() + (padded - t.data.size()), 0);
}

} // namespace

void PutDataTagHead(Bytes& out, uint32_t id, size_t size, uint8_t minLengthBytes)
{
    PutHead(out, id, minLengthBytes, size, 0);
}

size_t WriteDataTagHead(uint8_t* out, uint32_t id, size_t size, uint8_t minLengthBytes)
{
    const size_t w = LengthWidth(id, std::min<uint8_t>(minLengthBytes, 8), size, 0);
    const size_t n = WriteVarint(out, id);
    return n + WritePaddedVarint(out + n, uint32_t(size), w);
}

void EncodeTagsInto(Bytes& out, const std::vector<OutTag>& tags)
{
    // room for the contents and their heads, so a long run of values is copied once
    size_t room = out.size();
    // Only an estimate: a complex tag adds its head but not its children, and the buffer grows for
    // those.
    for (const OutTag& t : tags)
        room += t.data.size() + kMaxHead;
    out.reserve(room);
    for (const OutTag& t : tags)
        EncodeOne(out, t);
}

Bytes EncodeTags(const std::vector<OutTag>& tags)
{
    Bytes out;
    EncodeTagsInto(out, tags);
    return out;
}

TagSink::TagSink(Bytes& out, size_t room, uint8_t minLengthBytes)
    : b_(out), end_(out.size()), minLength_(minLengthBytes)
{
    // Keeps what out already held; resize fills the new room with the zeros that later serve as
    // padding.
    b_.resize(end_ + room);
}

// Growing may move the buffer, so the pointer holds only until the next call. Doubling keeps a
// long run of tags from reallocating each time.
uint8_t* TagSink::Room(size_t n)
{
    if (b_.size() - end_ < n)
        b_.resize(std::max(2 * b_.size(), end_ + n));
    return b_.data() + end_;
}

size_t TagSink::Head(uint8_t* at, uint32_t id, size_t padded)
{
    // A headLen_ of 0 means no head is kept yet. The head depends only on id, padded size and the
    // fixed minLength_, so a match can be copied as it is.
    if (headLen_ == 0 || id != headId_ || padded != headPadded_) {
        headLen_ = WriteDataTagHead(head_, id, padded, minLength_);
        headId_ = id;
        headPadded_ = padded;
    }
    for (size_t i = 0; i < headLen_; ++i)
        at[i] = head_[i];
    return headLen_;
}

void TagSink::Data(uint32_t id, const uint8_t* p, size_t n)
{
    const size_t padded = RoundUp4(n);
    uint8_t* q = Room(kMaxHead + padded);
    const size_t h = Head(q, id, padded);
    if (n != 0)
        std::memcpy(q + h, p, n);
    end_ += h + padded;
}

void TagSink::U16(uint32_t id, uint16_t v, const Order& o)
{
    uint8_t* q = Room(kMaxHead + 4);
    const size_t h = Head(q, id, 4);
    o.Set16(q + h, v);
    end_ += h + 4;
}

void TagSink::U32(uint32_t id, uint32_t v, const Order& o)
{
    uint8_t* q = Room(kMaxHead + 4);
    const size_t h = Head(q, id, 4);
    o.Set32(q + h, v);
    end_ += h + 4;
}

size_t TagSink::Value(uint32_t id, const uint8_t lead[4], const uint8_t* p, size_t n)
{
    const size_t padded = RoundUp4(4 + n);
    uint8_t* q = Room(kMaxHead + padded);
    uint8_t* c = q + Head(q, id, padded);
    std::memcpy(c, lead, 4);
    CopyValueBytes(c + 4, p, n);
    // An offset stays valid when a later Room moves the buffer. With end_ 0, a 4-byte head and n =
    // 2, the value lies at 8 and end_ becomes 12.
    const size_t at = end_ + size_t(c - q) + 4;
    end_ += size_t(c - q) + padded;
    return at;
}

bool ParseService(const Bytes& msg, const Order& o, ServiceHeader& h, Bytes& content)
{
    if (msg.size() < kServiceHeader)
        return false;
    const uint8_t* p = msg.data();
    h.protocol = o.U16(p);
    h.headerSize = o.U16(p + 2);
    h.group = o.U16(p + 4);
    h.service = o.U16(p + 6);
    h.session = o.U32(p + 8);
    h.contentSize = o.U32(p + 12);
    // headerSize does not count the first four bytes, so 16 puts the content at 20. Checking it
    // against the message here keeps the subtraction below from wrapping.
    if (h.protocol != kServiceProtocol || h.headerSize < 16 || size_t(h.headerSize) + 4 > msg.size())
        return false;
    const size_t at = size_t(h.headerSize) + 4;
    if (h.contentSize > msg.size() - at)
        return false;
    // Bytes behind the declared content are ignored.
    content.assign(msg.begin() + at, msg.begin() + at + h.contentSize);
    return true;
}

void WriteServiceHeader(uint8_t* p, const ServiceHeader& h, uint32_t contentSize, const Order& o)
{
    o.Set16(p, h.protocol);
    // The header is written in its 16-byte form whatever h.headerSize says; h.contentSize is
    // likewise passed over for the argument.
    o.Set16(p + 2, 16);
    o.Set16(p + 4, h.group);
    o.Set16(p + 6, h.service);
    o.Set32(p + 8, h.session);
    o.Set32(p + 12, contentSize);
    o.Set16(p + 16, 0);
    o.Set16(p + 18, 0);
}

Bytes BuildService(const ServiceHeader& h, const Bytes& content, const Order& o, uint32_t extraSize)
{
    Bytes b(kServiceHeader + content.size());
    // extraSize raises the declared size only; those bytes are not in the returned buffer.
    WriteServiceHeader(b.data(), h, uint32_t(content.size()) + extraSize, o);
    std::copy(content.begin(), content.end(), b.begin() + kServiceHeader);
    return b;
}

bool TagWalker::Varint(uint32_t& v)
{
    // padded fields may run to 8 bytes; groups above bit 31 must be empty
    v = 0;
    for (int shift = 0; shift < 56; shift += 7) {
        if (pos_ >= n_)
            return false;
        const uint8_t byte = p_[pos_++];
        const uint32_t g = byte & 0x7F;
        // The fifth group has room for bits 28 to 31 only, hence the limit 0x0F.
        if ((shift == 28 && g > 0x0F) || (shift > 28 && g != 0))
            return false;
        if (shift < 32)
            v |= g << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

bool TagWalker::Next(InTag& t)
{
    if (failed_ || pos_ >= n_)
        return false;
    uint32_t id = 0, len = 0;
    // Both varints have advanced pos_ by the time len is compared with what is left, so pos_ never
    // passes n_. A clean end returns false above without setting failed_.
    if (!Varint(id) || !Varint(len) || len > n_ - pos_) {
        failed_ = true;
        return false;
    }
    t.id = id;
    // Points into the walked bytes, which must outlive the tag.
    t.data = p_ + pos_;
    t.len = len;
    pos_ += len;
    return true;
}

std::optional<InTag> FindTag(const uint8_t* p, size_t n, uint32_t id)
{
    TagWalker w(p, n);
    InTag t;
    while (w.Next(t))
        if (t.id == id)
            return t;
    // Also reached when a malformed tag stops the walk before the id is found.
    return std::nullopt;
}

std::string TagText(const InTag& t)
{
    std::string s;
    // Stops at the first 0 byte or at the end of the tag, so a text without a terminator is still
    // bounded.
    for (size_t i = 0; i < t.len && t.data[i]; ++i)
        s.push_back(char(t.data[i]));
    return s;
}

} // namespace simctl
