// The replies of the variable-list services as a list's life reads them,
// behind the reply-header check: a definition from the input (pieces or
// extensions, 9/1), then reads (9/3: a full read, a changed-only read, a
// selective pass with written marks), writes (9/4: as a list and by name),
// an extension, a shrink (9/11) and the delete (9/2), every reply from the
// input. No length, count, id or size of a reply may reach past the list,
// its records or the reply, and every continuation must end.
//
// Input: byte 0: bit 0 the byte order, bit 1 data change, bit 2 a consistent
// list, bit 3 a small request buffer; byte 1: the number of names (1 to 16);
// then replies, each "<len16 LE><reply>", served in order (none left: the
// exchange fails).
#include <string>
#include <vector>

#include "FuzzV3Transport.h"

namespace {

class Transport : public rts::fuzz::V3Transport {
public:
    Transport(bool big, bool small) : V3Transport(big)
    {
        if (small) {
            FreeRequestBuffer();
            m_ulBufferSize = 256;
            AllocRequestBuffer();
        }
        m_ulMaxValueSize = 65536; // keeps each run short; the cap itself is under test
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Transport t((data[0] & 1) != 0, (data[0] & 8) != 0);
    const RTS_UI32 count = 1u + (data[1] % 16u);
    rts::fuzz::QueueReplies(t, data, size, 2);
    std::vector<std::string> names;
    std::vector<const char*> ptrs;
    for (RTS_UI32 i = 0; i < count; ++i)
        names.push_back("Application.GVL.v" + std::to_string(i));
    for (const std::string& n : names)
        ptrs.push_back(n.c_str());
    RTS_I32 r = 0;
    PLCCOM_VARLIST h = t.DefineVarList(ptrs.data(), count, (data[0] & 2) ? 1 : 0, (data[0] & 4) ? 2u : 0u, &r);
    if (h == nullptr)
        return 0;
    RTS_UI8** values = nullptr;
    RTS_UI32 total = 0, *changed = nullptr, nChanged = 0;
    t.ReadVarList(h, &values, &total);
    t.SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 1);
    std::vector<RTS_I32> marks(count, 1);
    t.SendVarList(h, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 1, marks.data());
    t.GetChangedValues(h, marks.data(), &values, &total, &changed, &nChanged);
    std::vector<RTS_UI32> sizes(count, 0);
    t.GetVarSizes(h, sizes.data(), count, 0);
    std::vector<std::vector<RTS_UI8>> in;
    std::vector<RTS_UI8*> inPtrs;
    for (RTS_UI32 s : sizes)
        in.emplace_back(s == PLCCOM3_VAR_REFUSED_SIZE || s > 65536 ? 0 : s, 0x41);
    for (auto& v : in)
        inPtrs.push_back(v.data());
    t.WriteVarList(h, count, inPtrs.data(), nullptr);
    t.WriteVars(ptrs.data(), count, inPtrs.data(), nullptr);
    const char* more[2] = {"Application.GVL.x", "Application.GVL.y"};
    t.AddVarsToVarList(h, more, 2, &values);
    const RTS_UI32 idx[2] = {0, 0};
    t.RemoveVarsFromVarList(h, idx, 2, &values);
    t.ReadVarList(h, &values, &total);
    t.DeleteVarList(h, 0);
    return 0;
}
