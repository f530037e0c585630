// The monitoring read reply's value stream against a small list: the first
// byte picks the byte order and the swap units, the next four the variables'
// sizes (0 stands for a variable that was not found), the rest is the stream.
// Records are allocated at their exact size, so a value written past its
// record or read past the stream is caught by the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plccom/CPLCComBase3/CPLCComBase3Moni.h"
#include "plccom/CPLCComBase3/CPLCComBase3VarLists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr RTS_UI32 kVars = 4;
    if (size < 1 + kVars)
        return 0;
    const RTS_UI32 swap = data[0] & 1u;
    MoniVarEntry entries[kVars];
    std::vector<std::vector<RTS_UI8>> records(kVars);
    RTS_UI8* values[kVars];
    for (RTS_UI32 i = 0; i < kVars; ++i) {
        const RTS_UI32 s = data[1 + i] & 0x1Fu;
        const RTS_UI32 cls = (data[0] & 2u) != 0 ? 0x20007u : 7u;
        entries[i] = MoniVarEntry{cls, s, 0, 1, (RTS_UI8)((data[0] >> 2) & 0x0Fu), 'b', (RTS_UI8)(s != 0 ? 1 : 0)};
        records[i].resize(s + KIT_VALUE_EXTRA);
        values[i] = records[i].data();
    }
    MoniVarList l;
    l.ulCount = kVars;
    l.ppValues = values;
    l.pEntries = entries;
    std::vector<RTS_UI8> stream(data + 1 + kVars, data + size); // exactly the stream's bytes
    const MoniStreamResult r =
        MoniTakeValueStream(&l, stream.data(), (RTS_UI32)stream.size(), swap, 1, (data[0] & 0x40u) != 0);
    if (r.ulRead > stream.size() / 3 || (r.ulRead != 0 && r.ulLast >= kVars))
        abort();
    l.ppValues = nullptr;
    l.pEntries = nullptr;
    l.ulCount = 0;
    return 0;
}
