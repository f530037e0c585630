// The command whitelist: whatever it accepts has a listed program as its
// whole first word and no character a shell or a redirection could act on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/SysProcess/SysProcessInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_init = [] {
        SysProcessSetWhitelist(false, {"ping", "ip", "sh.x"});
        return true;
    }();
    (void)s_init;
    std::string text;
    if (size > 0)
        text.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    if (SysProcessCheckCommand(text.c_str()) != ERR_OK)
        return 0;
    if (text.find_first_of(";|&<>$`%()*?![]{}'\n\r\t~#=") != std::string::npos)
        std::abort();
    std::string program = text.substr(0, text.find(' '));
    if (program != "ping" && program != "ip" && program != "sh.x")
        std::abort();
    return 0;
}
