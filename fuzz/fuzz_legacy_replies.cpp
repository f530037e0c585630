// The decoders of the legacy replies: project information, directory
// listing, the command replies (reload and the retain phrases) and the
// version information. Byte 0: bit 0 byte order, bits 1-3 the decoder; byte 1
// the retain buffer size; the rest is one reply.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzLegacyTransport.h"

using rts::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    rts::fuzz::LegacyTransport t((data[0] & 1) != 0);
    const unsigned which = (data[0] >> 1) & 7;
    const RTS_UI32 bufSize = data[1];
    t.replies.emplace_back(data + 2, data + size);
    const size_t replyLen = size - 2;
    RTS_I32 result = 99;
    switch (which) {
    case 0: {
        PrjInfo* info = nullptr;
        Check(t.CPLCComBase::GetPrjInfo(&info) == 0);
        if (info != nullptr)
            for (char* s : info->apszText)
                Check(s == nullptr || std::strlen(s) < replyLen);
        break;
    }
    case 1: {
        StringPairList* list = nullptr;
        Check(t.CPLCComBase::ReadDirectory(&list, nullptr, &result) == 0);
        Check((result == 0) == (list != nullptr));
        if (list != nullptr) {
            for (RTS_UI32 i = 0; i < StringPairListGetCount(list); ++i) {
                const char* name = nullptr;
                RTS_UI8 kind = 9;
                StringPairListGet(list, &name, &kind, i);
                Check(name != nullptr && std::strlen(name) < replyLen && kind <= 1);
            }
            StringPairListFree(list);
            PlcMemFree(list);
        }
        break;
    }
    case 2:
        Check(t.CPLCComBase::ReloadBootproject(&result) == 0);
        Check(result == 0 || result == -1);
        break;
    case 3:
    case 4: {
        // The caller's buffer exactly as large as it says, so a write past it is seen.
        std::vector<char> buf(bufSize > 0 ? bufSize : 1, 'k');
        if (bufSize > 0)
            buf[bufSize - 1] = '\0';
        const std::vector<char> before = buf;
        RTS_I32 r = which == 3 ? t.CPLCComBase::RetainSave(buf.data(), bufSize, nullptr, &result)
                               : t.CPLCComBase::RetainRestore(buf.data(), bufSize, nullptr, &result);
        Check(r == 0);
        if (result == -402 || result == -1)
            Check(buf == before);
        else if (bufSize > 0)
            Check(std::memchr(buf.data(), 0, bufSize) != nullptr);
        break;
    }
    case 5:
        Check(t.CPLCComBase::ReadV2DevInfo() == 0);
        for (const char* s : {t.Device().pszRtsCoreVersion, t.Device().pszTargetVersion})
            Check(s == nullptr || std::strlen(s) < replyLen);
        break;
    default:
        break;
    }
    return 0;
}
