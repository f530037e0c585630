// Time-stamp responses from outside: any input is refused with a result, over
// data or over an imprint, and never passes against a store that trusts nothing.
//
// Input: one flag byte (bit 0 imprint instead of data), then the DER response.
#include <cstdint>
#include <cstdlib>

#include "fuzz/FuzzX509Start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    X509CertStoreHandle hStore = rts::fuzz::X509Store();
    if (hStore == RTS_INVALID_HANDLE)
        std::abort();
    if (size < 1)
        return 0;
    rts::fuzz::FuzzBytes in(data + 1, size - 1);
    RTS_UI8 text[] = "rondel data for signatures\n";
    RtsByteString d{sizeof(text) - 1, sizeof(text) - 1, text, 0};
    RTS_UI8 imprint[32] = {};
    RtsByteString im{32, 32, imprint, 0};
    RTS_UI64 when = 0;
    RTS_RESULT r = (data[0] & 1) ? X509CertVerify3161TimestampResponse(hStore, &in.bs, nullptr, &im, &when)
                                 : X509CertVerify3161TimestampResponse(hStore, &in.bs, &d, nullptr, &when);
    if (r == ERR_OK)
        std::abort();
    return 0;
}
