// The upload replies of the legacy file transfer. Byte 0 bit 0 byte order;
// the rest is a series of replies, each a 16-bit length (low byte first) and
// that many bytes. A finished upload leaves exactly the data the replies
// announced; a failed one leaves no file, and no partial file ever stays.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "FuzzLegacyTransport.h"
#include "plccom/CPLCComBase/CPLCComBaseLegacy.h"

using rts::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string dir = rts::fuzz::TempFolder("fuzz_legacy_upload");
    if (size < 1)
        return 0;
    const bool high = (data[0] & 1) != 0;
    rts::fuzz::LegacyTransport t(high);
    std::string expected;
    bool complete = false;
    for (size_t at = 1; at + 2 <= size;) {
        size_t n = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        std::vector<uint8_t> r(data + at + 2, data + at + 2 + n);
        at += 2 + n;
        t.replies.push_back(r);
        // What a sound decoder makes of the reply, for the final check.
        if (complete || r.size() < 6)
            continue;
        auto w16 = [&](size_t off) { return (unsigned)(high ? r[off] << 8 | r[off + 1] : r[off + 1] << 8 | r[off]); };
        unsigned more = w16(2), len = w16(4);
        if (r[0] == 0 && r[1] == 0 && r.size() >= 6 + len && !(more != 0 && len == 0)) {
            expected.append(reinterpret_cast<const char*>(r.data() + 6), len);
            complete = more == 0;
        }
    }
    const std::string local = dir + "/up.bin";
    RTS_I32 result = 99;
    RTS_I32 r = t.CPLCComBase::UploadFile("remote.bin", local.c_str(), &result);
    Check(r == 0 || r == -1);
    RTS_RESULT sr = ERR_FAILED;
    RTS_SIZE got = SysFileGetSize(local.c_str(), &sr);
    if (result == 0) {
        Check(sr == ERR_OK && got == expected.size());
    } else {
        Check(sr != ERR_OK);
    }
    SysFileGetSize((local + PLCCOM_UPLOAD_SUFFIX).c_str(), &sr);
    Check(sr != ERR_OK);
    SysFileDelete(local.c_str());
    return 0;
}
