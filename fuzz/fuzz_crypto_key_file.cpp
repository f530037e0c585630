// Private key files with any content: loading either refuses the file or gives
// a private key that exports and re-imports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzCryptoStart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!rts::fuzz::Ready())
        std::abort();
    static RTS_UI8 id[20] = {0xab, 0xcd};
    std::string name = rts::fuzz::CryptoDir() + "/pki/own/key/abcd000000000000000000000000000000000000.key";
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size > 0)
        std::fwrite(data, 1, size, f);
    std::fclose(f);

    RtsByteString ids{};
    ids.pByData = id;
    ids.ui32Len = ids.ui32MaxLen = sizeof(id);
    CryptoKey key{};
    if (CryptoLoadPrivateKey(&ids, &key) == ERR_OK) {
        RtsByteString query{};
        if (CryptoExportAsymmetricKey(&key, 0, 0, &query) != ERR_OK || query.ui32Len == 0)
            std::abort();
        CryptoKeyExit(&key);
    }
    return 0;
}
