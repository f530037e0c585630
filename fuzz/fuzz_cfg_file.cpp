// The ini-style configuration reader on arbitrary files: narrow, number and
// wide reads never write outside their buffers, always terminate, and a
// value found is text of one line of the file.
//
// Input: "<section>\x01<key>\x01<size byte><file text>".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plccom/PlcConfig/CfgFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t a = in.find('\x01');
    size_t b = a == std::string::npos ? std::string::npos : in.find('\x01', a + 1);
    if (b == std::string::npos || b + 1 >= in.size())
        return 0;
    std::string section = in.substr(0, a);
    std::string key = in.substr(a + 1, b - a - 1);
    RTS_UI32 bufSize = (unsigned char)in[b + 1];
    std::string text = in.substr(b + 2);
    // The names stop at a zero byte, as they would in a caller.
    section = section.c_str();
    key = key.c_str();

    std::vector<char> heap(text.begin(), text.end()); // exactly the bytes of the file
    CfgFile file{heap.empty() ? nullptr : heap.data(), heap.size()};

    std::vector<char> narrow(bufSize == 0 ? 1 : bufSize, '\x7F');
    RTS_I32 found = CfgFileFindString(&file, section.c_str(), key.c_str(), "dflt", narrow.data(), bufSize);
    if (bufSize > 0) {
        if (std::memchr(narrow.data(), 0, narrow.size()) == nullptr)
            std::abort(); // not terminated inside the buffer
        std::string value = narrow.data();
        if (found && value.find_first_of("\r\n") != std::string::npos)
            std::abort(); // a value never spans lines
        if (found && text.find(value) == std::string::npos)
            std::abort();
    } else if (found != 0) {
        std::abort();
    }

    CfgFileFindInt(&file, section.c_str(), key.c_str(), 7);

    std::vector<RTS_WCHAR> wide(bufSize == 0 ? 1 : bufSize, 0x7F7F);
    CfgFileFindWString(&file, section.c_str(), key.c_str(), u"dflt", wide.data(), bufSize);
    if (bufSize > 0) {
        bool terminated = false;
        for (RTS_WCHAR w : wide)
            terminated = terminated || w == 0;
        if (!terminated)
            std::abort();
    }
    return 0;
}
