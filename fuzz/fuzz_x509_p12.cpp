// PKCS#12 bundles from outside: any input is refused with a result of the
// import's set (ERR_LIMIT_REACHED for a MAC iteration count past the cap), or gives an own certificate with its key, which is then removed.
//
// Input: the DER bundle (password "secret").
#include <cstdint>
#include <cstdlib>

#include "fuzz/FuzzX509Start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    X509CertStoreHandle hStore = rts::fuzz::X509Store();
    if (hStore == RTS_INVALID_HANDLE)
        std::abort();
    rts::fuzz::FuzzBytes in(data, size);
    RTS_RESULT r = ERR_OK;
    X509CertHandle h = X509CertStoreImportP12(hStore, RTS_INVALID_HANDLE, &in.bs, "secret", &r);
    if (h == RTS_INVALID_HANDLE) {
        bool known = r == ERR_PARAMETER || r == ERR_FAILED || r == ERR_NO_MEMORY || r == ERR_LIMIT_REACHED ||
                     (r >= ERR_PKCS12_FIRST && r <= ERR_PKCS12_LAST);
        if (!known)
            std::abort();
        return 0;
    }
    CryptoKey key{};
    if (X509CertGetPrivateKey(hStore, h, &key) != ERR_OK)
        std::abort();
    X509CertKeyClose(&key);
    X509CertStoreRemoveCert(hStore, RTS_INVALID_HANDLE, h, 1);
    X509CertClose(h);
    return 0;
}
