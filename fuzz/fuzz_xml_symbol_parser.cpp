// The symbol configuration parser on arbitrary files, in both modes: it never
// crashes or runs away, and what it accepts is sorted without regard to case,
// stays within its caps, and (simulation) lies in the data area it reports.
//
// Input: the first byte picks the mode and the array flags; the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plccom/CXmlSymbolParser/CXmlSymbolParser.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpXMLParser/CmpXMLParserItf.h"

namespace {

bool Init()
{
    CmpEntryInfo pools{};
    CmpMemPool__Entry(&pools);
    pools.pfHookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpEntryInfo info{};
    CmpXMLParser__Entry(&info);
    info.pfHookFunction(CH_INIT2, 0, 0);
    return true;
}

const std::string& Path()
{
    static const std::string path = "/tmp/fuzz_xml_symbol_parser_" + std::to_string(::getpid()) + ".xml";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = Init();
    (void)ready;
    if (size < 1)
        return 0;
    FILE* f = std::fopen(Path().c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);

    const bool monitoring = data[0] & 1;
    CXmlSymbolParser parser(Path().c_str(), monitoring, (data[0] >> 1) & 1, (data[0] >> 2) & 1);
    XmlSymbolParserLimits limits;
    limits.ulMaxSymbols = 20000; // small caps keep every run short
    limits.ullMaxTextBytes = 4 * 1024 * 1024;
    limits.ulMinSymbolsPerFile = 256; // and what a file may make grows with its size
    limits.ulSymbolsPerFileByte = 16;
    parser.SetLimits(limits);
    PlcSymbolDesc* syms = nullptr;
    RTS_UI32 count = 0, total = 0;
    char* app = nullptr;
    RTS_GUID* guid = nullptr;
    char** addrs = nullptr;
    RTS_I32 r = parser.Parse(&syms, &count, &app, &guid, &addrs, &total);
    std::remove(Path().c_str()); // read whole by now; no file stays behind
    if (r != PLCCOM_OK) {
        if (syms != nullptr || count != 0)
            std::abort(); // a failure hands nothing out
        return 0;
    }
    if (count > limits.ulMaxSymbols || (count > 0 && (syms == nullptr || addrs == nullptr)))
        std::abort();
    if (count > limits.ulMinSymbolsPerFile && count > (size - 1) * limits.ulSymbolsPerFileByte)
        std::abort();
    RTS_UI64 running = 0;
    for (RTS_UI32 i = 0; i < count; ++i) {
        if (syms[i].pszName == nullptr || syms[i].pszType == nullptr || syms[i].szAccess[1] != '\0')
            std::abort();
        if (i > 0 && CMUtlStrICmp(syms[i - 1].pszName, syms[i].pszName) > 0)
            std::abort(); // lookups by binary search need this order
        if (addrs[i] != nullptr && std::string(addrs[i]).size() > size)
            std::abort(); // an address text comes from the file
        if (!monitoring) {
            if (syms[i].ulOffset != running)
                std::abort();
            running += syms[i].ulSize > 1 ? syms[i].ulSize : 1;
        }
    }
    if (!monitoring && running != total)
        std::abort();
    if (app != nullptr && std::string(app).size() > 99)
        std::abort();
    parser.ReleaseResults(syms, count, addrs);
    return 0;
}
