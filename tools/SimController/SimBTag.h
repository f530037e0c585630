// A small binary-tag reader and writer of the simulated controller: varint
// ids, padded varint lengths, data content at remainder 0 (numbers) or 2
// (texts), complex content at remainder 0, every tag ending 4-aligned.
// A tree is built first and encoded in one go, so no length is ever patched.
// Thread rules: values, any thread.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "SimWire.h"

namespace simctl {

constexpr uint16_t kServiceProtocol = 0xCD55;
constexpr size_t kServiceHeader = 20;

inline bool IsComplexTag(uint32_t id) { return (id & 0x80) != 0; }

// One tag to write.
struct OutTag {
    uint32_t id = 0;
    uint8_t remainder = 0; // where a data tag's content starts modulo 4
    Bytes data;            // data tags: content before padding
    std::vector<OutTag> children;
    uint8_t minLengthBytes = 1;
    bool raw = false; // data holds tags already encoded, written as they are

    static OutTag Data(uint32_t id, Bytes d, uint8_t remainder = 0)
    {
        OutTag t;
        t.id = id;
        t.data = std::move(d);
        t.remainder = remainder;
        return t;
    }
    static OutTag Raw(Bytes encoded)
    {
        OutTag t;
        t.data = std::move(encoded);
        t.raw = true;
        return t;
    }
    static OutTag Complex(uint32_t id, std::vector<OutTag> kids = {})
    {
        OutTag t;
        t.id = id;
        t.children = std::move(kids);
        return t;
    }
};

// Byte order of the values inside tags (and of the service header).
struct Order {
    bool big = false;
    void U16(Bytes& b, uint16_t v) const;
    void U32(Bytes& b, uint32_t v) const;
    void Set16(uint8_t* p, uint16_t v) const;
    void Set32(uint8_t* p, uint32_t v) const;
    uint16_t U16(const uint8_t* p) const;
    uint32_t U32(const uint8_t* p) const;
    Bytes Of16(uint16_t v) const
    {
        Bytes b;
        U16(b, v);
        return b;
    }
    Bytes Of32(uint32_t v) const
    {
        Bytes b;
        U32(b, v);
        return b;
    }
};

void PutVarint(Bytes& b, uint32_t v);
// A varint padded to exactly width bytes (high groups written as 0x80).
void PutPaddedVarint(Bytes& b, uint32_t v, size_t width);
Bytes EncodeTags(const std::vector<OutTag>& tags);
// The same appended to out.
void EncodeTagsInto(Bytes& out, const std::vector<OutTag>& tags);
// Appends the header of a data tag with content at remainder 0 whose padded
// content is size bytes (a multiple of 4); the caller appends the content.
void PutDataTagHead(Bytes& out, uint32_t id, size_t size, uint8_t minLengthBytes);
// The most bytes a head WriteDataTagHead writes takes (a 5-byte id, a length
// of at most 8 bytes padded to alignment).
constexpr size_t kMaxHead = 16;
// The same head written at out (kMaxHead bytes of room; minLengthBytes is
// taken as 8 at most); its length.
size_t WriteDataTagHead(uint8_t* out, uint32_t id, size_t size, uint8_t minLengthBytes);

// n bytes of a value to q; the sizes of elementary values are copied as
// constants, so a value costs no call.
inline void CopyValueBytes(uint8_t* q, const uint8_t* p, size_t n)
{
    switch (n) {
    case 0: break;
    case 1: q[0] = p[0]; break;
    case 2: std::memcpy(q, p, 2); break;
    case 4: std::memcpy(q, p, 4); break;
    case 8: std::memcpy(q, p, 8); break;
    default: std::memcpy(q, p, n); break;
    }
}

// Data tags (content at remainder 0) written straight at the end of a buffer:
// no tag object and no allocation a tag, the same bytes EncodeTags writes for
// them. The room behind what is written stays zero, so padding needs no
// writes; Finish cuts the buffer to what was written. Nothing else may touch
// the buffer between the sink's start and its Finish.
class TagSink {
public:
    TagSink(Bytes& out, size_t room, uint8_t minLengthBytes);
    void Data(uint32_t id, const uint8_t* p, size_t n);
    void U16(uint32_t id, uint16_t v, const Order& o);
    void U32(uint32_t id, uint32_t v, const Order& o);
    // A tag of four leading bytes, then n bytes (a value behind its quality);
    // the offset in the buffer where the n bytes went.
    size_t Value(uint32_t id, const uint8_t lead[4], const uint8_t* p, size_t n);
    void Finish() { b_.resize(end_); }

private:
    // At least n bytes of zeros at the end of what is written.
    uint8_t* Room(size_t n);
    // The head of a tag whose padded content is padded bytes; its length.
    size_t Head(uint8_t* at, uint32_t id, size_t padded);

    Bytes& b_;
    size_t end_;
    uint8_t minLength_;
    // the head written last, kept for a run of values of one size
    uint32_t headId_ = 0;
    size_t headPadded_ = 0;
    size_t headLen_ = 0;
    uint8_t head_[kMaxHead] = {};
};

struct ServiceHeader {
    uint16_t protocol = kServiceProtocol;
    uint16_t headerSize = 16;
    uint16_t group = 0;
    uint16_t service = 0;
    uint32_t session = 0;
    uint32_t contentSize = 0;
};

// Header and content of one service message. False when the bytes are too
// short, the protocol id or header size is wrong, or the content size lies.
bool ParseService(const Bytes& msg, const Order& o, ServiceHeader& h, Bytes& content);
Bytes BuildService(const ServiceHeader& h, const Bytes& content, const Order& o, uint32_t extraSize = 0);
// The kServiceHeader bytes of a header with this content size, written at p.
void WriteServiceHeader(uint8_t* p, const ServiceHeader& h, uint32_t contentSize, const Order& o);

// One tag read from content.
struct InTag {
    uint32_t id = 0;
    const uint8_t* data = nullptr; // content of the tag (children for a complex tag)
    size_t len = 0;
};

// Reads the tags of one level in order; a malformed header ends the walk with
// failed() set.
class TagWalker {
public:
    TagWalker(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    explicit TagWalker(const InTag& parent) : p_(parent.data), n_(parent.len) {}
    bool Next(InTag& t);
    bool failed() const { return failed_; }

private:
    bool Varint(uint32_t& v);
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// The first tag with this id on one level, if any.
std::optional<InTag> FindTag(const uint8_t* p, size_t n, uint32_t id);
inline std::optional<InTag> FindTag(const InTag& parent, uint32_t id) { return FindTag(parent.data, parent.len, id); }

// A text without the 0 byte and its padding.
std::string TagText(const InTag& t);

} // namespace simctl
