/*
 * Serves reads and writes of numbered byte areas and publishes a model's variables through them. A
 * request's tags are walked until the entry list is found, then each entry is decoded, checked
 * against its area and copied out or in. PublishSymbolFile places the variables' values in area 1
 * and writes an XML file naming the offsets, so a client that has read the file can address the
 * same bytes through Read and Write. The areas are the state both halves share.
 */
#include "SimMonitoring.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "SimServices.h"

namespace simctl {
namespace {

constexpr uint32_t kStatusBadEntry = 1;
constexpr uint32_t kStatusTooLarge = 8;

// Area and offset of an address (0x02 off16 0x06 area 0x00, 0x03 off32 0x06 area 0x00).
bool ParseAddress(const uint8_t* p, size_t n, uint32_t* pArea, uint32_t* pOffset)
{
    // The offset is put together low byte first whatever the controller's order: 02 34 12 06 01 00
    // is offset 0x1234 in area 1. The closing byte is not checked.
    if (n == 6 && p[0] == 0x02 && p[3] == 0x06) {
        *pOffset = uint32_t(p[1]) | uint32_t(p[2]) << 8;
        *pArea = p[4];
        return true;
    }
    if (n == 8 && p[0] == 0x03 && p[5] == 0x06) {
        *pOffset = uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 24;
        *pArea = p[6];
        return true;
    }
    return false;
}

OutTag Status(const Order& o, uint32_t s) { return OutTag::Data(0x41, o.Of32(s)); }

} // namespace

Bytes& Monitoring::Area(uint32_t area)
{
    // An empty vector marks first use. The reference stays good while other areas are added,
    // because std::map does not move its elements.
    Bytes& b = areas_[area];
    if (b.empty())
        b.resize(kAreaSize);
    return b;
}

std::vector<OutTag> Monitoring::Handle(uint16_t service, const Bytes& content, const Order& o)
{
    (service == 1 ? sw_.readRequests : sw_.writeRequests)++;
    // The request has been counted by now, so the counters include requests answered with a forced
    // status.
    if (sw_.status != 0)
        return {Status(o, sw_.status)};
    TagWalker w(content.data(), content.size());
    InTag t;
    bool session = false;
    while (w.Next(t)) {
        // The order of tags matters: an entry list counts only after a tag 0x01 of at least 20
        // bytes, and one that comes earlier is passed over.
        if (t.id == 0x01 && t.len >= 20)
            session = true;
        else if (t.id == 0x02 && service == 1 && session)
            return Read(t, o);
        else if (t.id == 0x03 && service == 2 && session)
            return Write(t, o);
    }
    return {Status(o, kStatusBadEntry)};
}

std::vector<OutTag> Monitoring::Read(const InTag& entries, const Order& o)
{
    Bytes stream;
    uint32_t status = 0, values = 0;
    size_t pos = 0;
    const uint8_t* p = entries.data;
    // The shortest entry is 10 bytes: word 2, descriptor length 2, address 6. A shorter rest ends
    // the loop without an error. Each step checks what is left before moving pos, so the unsigned
    // difference cannot wrap.
    while (entries.len - pos >= 10) {
        const uint16_t word = o.U16(p + pos);
        pos += 2;
        uint32_t size = 0;
        // The top two bits give the size: 0x4000 means 1 byte, 0x8000 means 2 and 0xC000 means 4.
        // With both clear, a 32-bit size follows the word.
        switch (word >> 14) {
        case 1: size = 1; break;
        case 2: size = 2; break;
        case 3: size = 4; break;
        default:
            if (entries.len - pos < 4)
                return {Status(o, kStatusBadEntry)};
            size = o.U32(p + pos);
            pos += 4;
            break;
        }
        if (entries.len - pos < 2)
            return {Status(o, kStatusBadEntry)};
        const uint16_t dlen = o.U16(p + pos);
        pos += 2;
        uint32_t area = 0, offset = 0;
        if (entries.len - pos < dlen || !ParseAddress(p + pos, dlen, &area, &offset))
            return {Status(o, kStatusBadEntry)};
        pos += dlen;
        Bytes& a = Area(area);
        // Size is compared first so that the subtraction cannot wrap. In an area of 65600 bytes a
        // 4-byte value may start at 65596 at the latest.
        if (size > a.size() || offset > a.size() - size)
            return {Status(o, kStatusBadEntry)};
        // Tested after the entry is checked, so a bad entry just past the limit gives status 1,
        // not 8. With status 8 the values gathered so far are still sent; with status 1 they are
        // dropped.
        if (sw_.maxValues != 0 && values == sw_.maxValues) {
            status = kStatusTooLarge;
            break;
        }
        o.U16(stream, word);
        stream.insert(stream.end(), a.begin() + offset, a.begin() + offset + size);
        ++values;
    }
    return {OutTag::Data(0x40, stream), Status(o, status)};
}

std::vector<OutTag> Monitoring::Write(const InTag& entries, const Order& o)
{
    size_t pos = 0;
    const uint8_t* p = entries.data;
    // 36 is the shortest entry: word 2, length 4, no value bytes, descriptor length 2, descriptor
    // 28. The word is skipped, as the size comes from the length field.
    while (entries.len - pos >= 36) {
        pos += 2;
        const uint32_t len = o.U32(p + pos);
        pos += 4;
        // Widening before the addition keeps a length of 0xFFFFFFFF from wrapping to 1 where
        // size_t has 64 bits. The 2 covers the descriptor length read below.
        if (entries.len - pos < size_t(len) + 2)
            return {Status(o, kStatusBadEntry)};
        const uint8_t* value = p + pos;
        pos += len;
        const uint16_t dlen = o.U16(p + pos);
        pos += 2;
        if ((dlen != 28 && dlen != 30) || entries.len - pos < dlen)
            return {Status(o, kStatusBadEntry)};
        const uint8_t* d = p + pos;
        pos += dlen;
        uint32_t area = 0, offset = 0;
        // The address starts at byte 3 and takes 6 or 8 bytes, which is the whole difference
        // between descriptors of 28 and 30; the 19 bytes behind it are not looked at.
        if (d[0] != 0x15 || d[1] != 0x0C || !ParseAddress(d + 3, dlen == 28 ? 6 : 8, &area, &offset))
            return {Status(o, kStatusBadEntry)};
        Bytes& a = Area(area);
        if (len > a.size() || offset > a.size() - len)
            return {Status(o, kStatusBadEntry)};
        // Each value is stored as soon as its entry passes, so a later bad entry leaves the
        // earlier ones written.
        std::copy(value, value + len, a.begin() + offset);
    }
    return {Status(o, 0)};
}

} // namespace simctl

// ---- the symbol file of the model ---------------------------------------------------------

namespace simctl {

std::string Services::PublishSymbolFile(const std::string& app, const std::array<uint8_t, 16>& dataGuid)
{
    struct Elementary {
        uint32_t cls;
        const char* iec;
    };
    static const Elementary kinds[] = {{kClassBool, "BOOL"}, {kClassInt, "INT"}, {kClassDint, "DINT"},
                                       {kClassReal, "REAL"}, {kClassLreal, "LREAL"}};
    // the identity as four words in this host's order ("8-8-8-8", no braces)
    char guid[48];
    uint32_t w[4];
    std::memcpy(w, dataGuid.data(), 16);
    std::snprintf(guid, sizeof(guid), "%08X-%08X-%08X-%08X", w[0], w[1], w[2], w[3]);
    std::string types, nodes;
    for (const Elementary& k : kinds)
        for (const Variable& v : vars_)
            if (v.typeClass == k.cls) {
                types += "<TypeSimple name=\"T_" + std::string(k.iec) + "\" size=\"" + std::to_string(v.size) +
                         "\" swapsize=\"" + std::to_string(v.size > 1 ? v.size : 0) +
                         "\" typeclass=\"Userdef\" iecname=\"" + k.iec + "\"/>";
                // One variable is enough to declare its kind, and the type takes its size from the
                // first one found.
                break;
            }
    uint32_t offset = 0;
    Bytes& area = moni_.Area(1);
    for (const Variable& v : vars_)
        for (const Elementary& k : kinds)
            if (v.typeClass == k.cls && offset + v.size <= area.size()) {
                // A variable of another class, or one that no longer fits the area, gets neither a
                // node nor bytes.
                nodes += "<Node name=\"" + app + "." + v.node + "." + v.name + "\" type=\"T_" + k.iec +
                         "\" access=\"ReadWrite\" area=\"1\" offset=\"" + std::to_string(offset) + "\"/>";
                std::copy(v.value.begin(), v.value.begin() + v.size, area.begin() + offset);
                // Rounds the step up to a multiple of 8: a 1-byte value at 0 puts the next at 8,
                // and an 8-byte value there puts the one after at 16.
                offset += (v.size + 7) & ~7u;
            }
    const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration><Header><ProjectInfo "
                             "appname=\"" + app + "\" dataguid=\"" + guid + "\"/></Header><TypeList>" + types +
                             "</TypeList><NodeList>" + nodes + "</NodeList></Symbolconfiguration>\n";
    // The same text goes under two names, and a repeated call replaces both files.
    files_.AddFile(app + ".xml", Bytes(text.begin(), text.end()));
    files_.AddFile("$PlcLogic$/" + app + "/" + app + ".xml", Bytes(text.begin(), text.end()));
    return text;
}

} // namespace simctl
