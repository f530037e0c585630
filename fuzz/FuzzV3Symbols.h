// What the symbol fuzz targets share: a small binary-tag encoder, and a V3
// transport that answers the browse services from a fixed tree (one node
// "App.PRG" with an INT, an ARRAY [1..3] OF INT, a structure {m INT,
// arr ARRAY [1..3] OF INT} and an ARRAY [0..1, 2..3] OF that structure).
// The type-description request carries its type node in its last four bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzV3Transport.h"

namespace rts::fuzz {

// Encodes nested binary tags and plays a controller with a fixed symbol tree.
// TreeTransport::SendService3 passes each request to Answer, which picks a reply by service number
// and, for type descriptions, by node number; Enc turns the tag list into bytes behind a reply
// header. The result goes into the queue inherited from V3Transport, whose SendService3 then
// delivers it. Encoder and transport must agree on the byte order, so both take it from the same
// constructor flag.
struct Tag {
    uint32_t id;
    Bytes data;              // data tags
    std::vector<Tag> inner;  // complex tags (id >= 128)
    // Only the low two bits count, and only for data tags; the content of a complex tag starts at
    // remainder 0.
    uint32_t rem = 0;        // content start remainder mod 4
};

class Enc {
public:
    explicit Enc(bool big) : big_(big) {}
    Bytes U16(uint16_t v) const { return big_ ? Bytes{uint8_t(v >> 8), uint8_t(v)} : Bytes{uint8_t(v), uint8_t(v >> 8)}; }
    Bytes U32(uint32_t v) const
    {
        // The halves swap along with their bytes: 0x01020304 becomes 01 02 03 04 or 04 03 02 01.
        Bytes a = U16(uint16_t(big_ ? v >> 16 : v)), b = U16(uint16_t(big_ ? v : v >> 16));
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    static void Put(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }
    // Each tag comes out as a multiple of four bytes, because the header length is rem and the
    // content length is -rem modulo 4. So each tag starts aligned, nested ones too, and its
    // padding can be worked out without knowing its position in the output.
    Bytes Tags(const std::vector<Tag>& tags) const
    {
        Bytes out;
        for (const Tag& t : tags) {
            Bytes content = t.id >= 128 ? Tags(t.inner) : t.data;
            const uint32_t rem = t.id >= 128 ? 0 : t.rem & 3;
            // The zeros become part of the content, as the length is taken afterwards: U16(0) goes
            // out with length 4.
            while (t.id < 128 && (rem + content.size()) % 4)
                content.push_back(0);
            size_t f = 1, w = 1;
            for (uint32_t v = t.id; v >>= 7;)
                ++f;
            for (uint32_t v = (uint32_t)content.size(); v >>= 7;)
                ++w;
            // Extra length bytes push the content to its remainder: id 20 with 4 content bytes has
            // f = 1, w grows from 1 to 3, and the header is 14 84 80 00 in hex.
            while ((f + w) % 4 != rem)
                ++w;
            for (uint32_t v = t.id;;) {
                uint8_t g = v & 0x7F;
                v >>= 7;
                out.push_back(uint8_t(g | (v ? 0x80 : 0)));
                if (!v)
                    break;
            }
            uint32_t v = (uint32_t)content.size();
            // The continuation bit depends on the position, not on the value left, which is what
            // makes the padded length bytes valid.
            for (size_t i = 0; i < w; ++i, v >>= 7)
                out.push_back(uint8_t((v & 0x7F) | (i + 1 < w ? 0x80 : 0)));
            Put(out, content);
        }
        return out;
    }
    Bytes Reply(uint16_t service, const std::vector<Tag>& tags) const
    {
        Bytes content = Tags(tags);
        Bytes b;
        Put(b, U16(0xCD55));
        Put(b, U16(16));
        Put(b, U16(0x89));
        Put(b, U16(service));
        Put(b, U32(0));
        Put(b, U32((uint32_t)content.size()));
        Put(b, U32(0));
        Put(b, content);
        return b;
    }
    Bytes Text(const std::string& s) const
    {
        // The length includes the terminating zero, so "App" gives 4.
        Bytes b = U16(uint16_t(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return b;
    }
    // u16 N, class, access, size, name, zeros to 4 from the content start, interface, node
    Bytes Leaf(const std::string& name, uint32_t cls, uint32_t size, uint32_t node) const
    {
        // The name starts at byte 14: "i" and its zero end at 16 and need no fill, "arr" ends at
        // 18 and gets two zeros.
        Bytes b = U16(uint16_t(name.size() + 1));
        Put(b, U32(cls));
        Put(b, U32(3));
        Put(b, U32(size));
        b.insert(b.end(), name.begin(), name.end());
        b.push_back(0);
        while (b.size() % 4)
            b.push_back(0);
        Put(b, U32(1));
        Put(b, U32(node));
        return b;
    }
    Bytes ArraySizes(uint32_t size, uint32_t elem, std::vector<int32_t> bounds) const
    {
        Bytes b = U32(size);
        Put(b, U32(size));
        Put(b, U32(elem));
        Put(b, U16(uint16_t(bounds.size() / 2)));
        // Three pairs are written whatever the count says, so pass at most three: {1, 3} gives
        // count 1 and four zero words.
        bounds.resize(6, 0);
        for (int32_t v : bounds)
            Put(b, U32((uint32_t)v));
        return b;
    }

private:
    bool big_;
};

// Answers 9/7, 9/8 and 9/9 from the fixed tree; records every reply it gave.
class TreeTransport : public V3Transport {
public:
    explicit TreeTransport(bool big) : V3Transport(big), e_(big), big_(big) {}
    void Flags(bool car, bool simple, bool complex)
    {
        m_bClientAddressResolution = car ? 1 : 0;
        m_bDontExpandSimpleTypeArrays = simple ? 1 : 0;
        m_bDontExpandComplexTypeArrays = complex ? 1 : 0;
    }
    RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override
    {
        replies.push_back(Answer(pRequest->pData, pRequest->ulCount));
        // The base class removes a reply from the queue when it delivers it; this copy stays for
        // the target to use.
        given.push_back(replies.back());
        return V3Transport::SendService3(pRequest, pReply, bCopy);
    }
    std::vector<Bytes> given;

private:
    uint32_t Get32(const uint8_t* p) const
    {
        return big_ ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                    : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    Bytes Answer(const uint8_t* rq, uint32_t n)
    {
        // A request too short to hold a service number counts as service 0 and gets the reply
        // without tags at the end.
        const uint16_t service = n >= 8 ? uint16_t(big_ ? rq[6] << 8 | rq[7] : rq[7] << 8 | rq[6]) : 0;
        if (service == 7) {
            Bytes ident = e_.U32(1);
            ident.resize(20, 0x11);
            return e_.Reply(7, {{20, e_.U16(0), {}}, {48, e_.Text("App"), {}}, {56, ident, {}}, {58, e_.U32(77), {}}});
        }
        if (service == 8) {
            // "App" holds the node "PRG"; "App.PRG" holds the leaves
            const std::string text(reinterpret_cast<const char*>(rq), n);
            // The path is searched for in the raw request bytes, so the request's tags need no
            // decoding.
            if (text.find("App.PRG") == std::string::npos)
                return e_.Reply(8, {{48, e_.Text("PRG"), {}}, {20, e_.U16(0), {}}});
            return e_.Reply(8, {{49, e_.Leaf("i", 7, 2, 107), {}},
                                {49, e_.Leaf("X", 26, 6, 200), {}},
                                {49, e_.Leaf("S", 28, 8, 300), {}},
                                {49, e_.Leaf("AS", 26, 32, 204), {}},
                                {20, e_.U16(0), {}}});
        }
        if (service == 9 && n >= 4) {
            const uint32_t node = Get32(rq + n - 4);
            std::vector<Tag> inner;
            if (node == 107) {
                inner = {{53, e_.U32(7), {}}, {54, e_.U32(2), {}}};
                Enc::Put(inner[1].data, e_.U32(2));
            } else if (node == 200) {
                inner = {{53, e_.U32(26), {}}, {54, e_.ArraySizes(6, 107, {1, 3}), {}}};
            } else if (node == 204) {
                // Two by two elements of 8 bytes make 32; the element type is node 300, the
                // structure below.
                inner = {{53, e_.U32(26), {}}, {54, e_.ArraySizes(32, 300, {0, 1, 2, 3}), {}}};
            } else if (node == 300) {
                Bytes sizes = e_.U32(8);
                Enc::Put(sizes, e_.U32(8));
                Enc::Put(sizes, e_.U32(2));
                // Each member is a 49 tag followed by its own 31 and 66. The 66 values 0 and 2 fit
                // a two-byte m ahead of arr, and 2 + 6 gives the size 8.
                inner = {{53, e_.U32(28), {}},
                         {54, sizes, {}},
                         {49, e_.Leaf("m", 7, 2, 107), {}},
                         {31, e_.U32(1), {}},
                         {66, e_.U32(0), {}},
                         {49, e_.Leaf("arr", 26, 6, 200), {}},
                         {31, e_.U32(1), {}},
                         {66, e_.U32(2), {}}};
            } else {
                // An unknown node gets a well-formed reply too, but with 16 instead of 0 in tag 55
                // and no tag 180.
                return e_.Reply(9, {{55, e_.U16(16), {}}});
            }
            return e_.Reply(9, {{55, e_.U16(0), {}}, {180, {}, inner}});
        }
        return e_.Reply(service, {});
    }
    Enc e_;
    bool big_;
};

} // namespace rts::fuzz
