// The replies of an upload as UploadFile reads them behind the reply-header
// check: the file information (8/5) with its size and transfer handle, the
// blocks (8/7) with their lengths and data tags, the completion or abort
// (8/8, 8/9). Every block bounded by its tag and by the announced size, every
// block adding bytes, and the host file either replaced whole or untouched.
//
// Input: byte 0: bit 0 the byte order, bit 1 whether a host file exists
// before; then replies, each "<len16 LE><reply>", served in order (none left:
// the exchange fails).
#include <cstdio>
#include <string>

#include "FuzzCommon.h"
#include "FuzzV3Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string dir = rts::fuzz::TempFolder("fuzz_v3_file_upload");
    static const std::string host = dir + "/host.bin";
    if (size < 1)
        return 0;
    rts::fuzz::V3Transport t((data[0] & 1) != 0);
    SysFileDelete_(host.c_str());
    if (data[0] & 2) {
        if (FILE* f = std::fopen(host.c_str(), "wb")) {
            std::fputs("before", f);
            std::fclose(f);
        }
    }
    t.QueueReplies(data + 1, size - 1);
    RTS_I32 lResult = 0;
    RTS_I32 online = t.UploadFile("plc/file.bin", host.c_str(), &lResult, 0);
    // on failure the host file is as it was
    if (online != 0 || lResult != 0) {
        RTS_RESULT r = ERR_OK;
        RTS_SIZE n = SysFileGetSize_(host.c_str(), &r);
        if ((data[0] & 2) ? (r != ERR_OK || n != 6) : r == ERR_OK)
            abort();
    }
    return 0;
}
