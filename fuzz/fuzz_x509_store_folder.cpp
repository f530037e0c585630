// The store's folder loader: whatever lies in the trusted and revocation
// folders, start-up reads what is a whole DER certificate or revocation list
// and skips the rest, and verification goes on working.
//
// Input: one flag byte (bit 0 revocation list), then the file's content.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzX509Start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    X509CertStoreHandle hStore = rts::fuzz::X509Store();
    if (hStore == RTS_INVALID_HANDLE)
        std::abort();
    if (size < 1)
        return 0;
    std::string path = rts::fuzz::CryptoDir() + ((data[0] & 1) ? "/pki/trusted/crl/input" : "/pki/trusted/cert/input");
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    if (rts::fuzz::Hook(CmpOpenSSL__Entry, CH_INIT2) != ERR_OK)
        std::abort();
    X509CertHandle h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, X509_LEVEL_TRUSTED, nullptr);
    if (h != RTS_INVALID_HANDLE) {
        X509CertVerify(hStore, h); // a trusted certificate verifies or fails with a result
        X509CertClose(h);
    }
    std::remove(path.c_str());
    return 0;
}
