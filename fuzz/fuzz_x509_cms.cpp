// Signed and enveloped CMS structures from outside, DER and PEM: a signature
// check of any input ends with a result, never with trust the store did not give.
//
// Input: one flag byte (bit 0 PEM, bit 1 with detached content), then the structure.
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
    RtsByteString content{sizeof(text) - 1, sizeof(text) - 1, text, 0};
    RTS_UI8 outBuf[512];
    RtsByteString out{0, sizeof(outBuf), outBuf, 0};
    X509CertHandle signer = RTS_INVALID_HANDLE;
    // the store trusts nothing, so no signature may pass
    RTS_RESULT r = X509CertCmsVerify2(hStore, &in.bs, data[0] & 1, (data[0] & 2) ? &content : nullptr, &out, &signer);
    if (r == ERR_OK || signer != RTS_INVALID_HANDLE)
        std::abort();
    return 0;
}
