// A V3 transport for the fuzz targets of the application and device service
// replies: the one service the target names answers with the fuzzer's bytes
// as its reply content (behind a good header of that service); every other
// service answers with a well-formed reply of its own (a login that opens a
// session, a list of one application "A", a running state, mode 1, ...), so
// that the operation reaches the reply walker under test.
// Input convention of the targets: byte 0 bit 0 picks the controller's byte
// order (1 big-endian), byte 1 the operation; the rest is the reply content.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/PlcConfig/PlcMem.h"

namespace rts::fuzz {

class V3ServiceTransport : public CPLCComBase3 {
public:
    using Bytes = std::vector<uint8_t>;

    V3ServiceTransport(bool bigEndian, uint16_t group, uint16_t service, const uint8_t* content, size_t size)
        : CPLCComBase3(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), big_(bigEndian),
          group_(group), service_(service), content_(content, content + size)
    {
        m_bMotorola = bigEndian ? 1 : 0;
        m_ulBufferSize = 4096;
        AllocRequestBuffer();
    }
    RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32) override
    {
        if (pRequest->ulCount < 8 || ++exchanges_ > 64)
            return PLCCOM_FAILED;
        const uint16_t group = Get16(pRequest->pData + 4), service = Get16(pRequest->pData + 6);
        Bytes reply = group == group_ && service == service_ ? Wrap(group, service, content_) : Canned(group, service);
        // exactly the reply's bytes on the heap, so a read past them is seen
        current_.assign(reply.begin(), reply.end());
        current_.shrink_to_fit();
        pReply->pData = current_.data();
        pReply->ulCount = (RTS_UI32)current_.size();
        return PLCCOM_OK;
    }
    void SetRuntimeVersion(const char* psz) { m_deviceInfo.pszRtsCoreVersion = PlcStrDup(psz); }

private:
    uint16_t Get16(const uint8_t* p) const { return big_ ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); }
    void Put16(Bytes& b, uint16_t v) const
    {
        b.push_back(big_ ? uint8_t(v >> 8) : uint8_t(v));
        b.push_back(big_ ? uint8_t(v) : uint8_t(v >> 8));
    }
    void Put32(Bytes& b, uint32_t v) const
    {
        Put16(b, big_ ? uint16_t(v >> 16) : uint16_t(v));
        Put16(b, big_ ? uint16_t(v) : uint16_t(v >> 16));
    }
    Bytes Wrap(uint16_t group, uint16_t service, const Bytes& content) const
    {
        Bytes b;
        Put16(b, 0xCD55);
        Put16(b, 16);
        Put16(b, uint16_t(group | 0x80));
        Put16(b, service);
        Put32(b, 0);
        Put32(b, (uint32_t)content.size());
        Put32(b, 0);
        b.insert(b.end(), content.begin(), content.end());
        return b;
    }
    // A data tag with a one-byte id and its length as a varint padded to three
    // bytes, so that the content (a multiple of 4, below 128 bytes) starts 4-aligned.
    static void Tag(Bytes& b, uint8_t id, const Bytes& content)
    {
        b.push_back(id);
        b.push_back(uint8_t(0x80 | content.size()));
        b.push_back(0x80);
        b.push_back(0x00);
        b.insert(b.end(), content.begin(), content.end());
    }
    // A complex tag with a two-byte id varint (0x81 ... 0xFF) and a length padded to two bytes.
    static void Box(Bytes& b, uint8_t id, const Bytes& children)
    {
        b.push_back(id);
        b.push_back(0x01);
        b.push_back(0x80 | uint8_t(children.size()));
        b.push_back(0x00);
        b.insert(b.end(), children.begin(), children.end());
    }
    Bytes U16(uint16_t v) const
    {
        Bytes b;
        Put16(b, v);
        b.push_back(0);
        b.push_back(0);
        return b;
    }
    Bytes U32(uint32_t v) const
    {
        Bytes b;
        Put32(b, v);
        return b;
    }
    Bytes Canned(uint16_t group, uint16_t service) const
    {
        Bytes c, kids;
        if (group == 2 && service == 1) {
            Bytes login(40, 0); // result 0, session 1, identities, 2 bytes of padding
            login[big_ ? 5 : 2] = 1;
            Tag(kids, 0x10, login);
            Box(c, 0x81, kids);
        } else if (group == 2 && service == 24) {
            Tag(kids, 0x01, U16(0));
            Tag(kids, 0x03, Bytes{'A', 0, 0, 0});
            Box(c, 0x81, kids);
        } else if (group == 2 && service == 20) {
            Bytes st = U16(0);
            st.resize(2);
            Put32(st, 1);
            st.resize(8, 0);
            Tag(kids, 0x13, st);
            Box(c, 0x82, kids);
        } else if (group == 2 && service == 33) {
            Tag(kids, 0x01, U16(0));
            Box(c, 0x81, kids);
        } else if (group == 1 && service == 7) {
            Tag(c, 0x54, U32(1));
        } else if (group == 1 && service == 9 && group_ == 6) {
            // no rename service: the settings are what the target fuzzes
            c = {0xFF, 0xFE, 0x03, 0x04};
            Bytes code = U16(0x0302);
            c.insert(c.end(), code.begin(), code.end());
        } else {
            Tag(c, 0x01, U16(0));
            if (group == 2 && service == 40)
                Tag(c, 0x02, U32(0));
        }
        return Wrap(group, service, c);
    }

    bool big_;
    uint16_t group_, service_;
    Bytes content_;
    Bytes current_;
    uint32_t exchanges_ = 0;
};

} // namespace rts::fuzz
