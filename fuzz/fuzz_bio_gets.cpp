// Lines read through the byte-string and file adapters: each line fits the
// buffer, is terminated, and the lines together are a prefix of the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCryptoStart.h"
#include "security/CmpOpenSSL/CmpOpenSSLInternal.h"

namespace {

// Reads the same bytes line by line through two BIOs, one over memory and one over a file, and
// aborts on the first line that breaks the rules. The input's first byte sets the line buffer size
// and the rest is the text. CheckLines stops at the first result of 0 or less, or after 4096
// lines.
void CheckLines(BIO* b, const uint8_t* data, size_t size, int bufSize)
{
    std::vector<char> buf((size_t)bufSize + 1, '\x7f');
    size_t pos = 0;
    for (int guard = 0; guard < 4096; ++guard) {
        int n = BIO_gets(b, buf.data(), bufSize);
        if (n <= 0)
            return;
        // The byte just past bufSize keeps its 0x7f mark unless a read overruns the buffer.
        if (n > bufSize - 1 || buf[(size_t)n] != 0 || buf[(size_t)bufSize] != '\x7f')
            std::abort();
        if (pos + (size_t)n > size || std::memcmp(buf.data(), data + pos, (size_t)n) != 0)
            std::abort();
        pos += (size_t)n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!rts::fuzz::Ready() || size < 1)
        return 0;
    // The size runs from 2 to 65, so there is room for at least one character and the terminator.
    int bufSize = 2 + data[0] % 64;
    ++data;
    --size;
    std::vector<RTS_UI8> bytes(data, data + size);
    RtsByteString in{};
    in.pByData = bytes.empty() ? nullptr : bytes.data();
    in.ui32Len = in.ui32MaxLen = (RTS_UI32)bytes.size();
    BIO* b = BIO_new_rtsbytestring();
    if (b == nullptr)
        std::abort();
    BIO_rtsbytestring_set_buffers(b, &in, nullptr);
    CheckLines(b, data, size, bufSize);
    BIO_free(b);

    std::string path = rts::fuzz::CryptoDir() + "/lines.bin";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    b = BIO_new_sysfile(path.c_str(), 0);
    if (b == nullptr)
        std::abort();
    CheckLines(b, data, size, bufSize);
    BIO_free(b);
    return 0;
}
