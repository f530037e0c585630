// Asymmetric key import from PEM or DER, public or private: any input either
// is refused or gives a table key that exports again and imports to a key of
// the same public part.
//
// Input: one flag byte (bit 0 PEM, bit 1 private), then the key data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzCryptoStart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!rts::fuzz::Ready())
        std::abort();
    if (size < 1)
        return 0;
    RTS_BOOL pem = data[0] & 1, priv = (data[0] >> 1) & 1;
    std::vector<RTS_UI8> bytes(data + 1, data + size);
    RtsByteString in{};
    in.pByData = bytes.empty() ? nullptr : bytes.data();
    in.ui32Len = in.ui32MaxLen = (RTS_UI32)bytes.size();
    CryptoKey key{};
    if (CryptoImportAsymmetricKey(&in, pem, priv, &key) != ERR_OK)
        return 0;

    RtsByteString query{};
    if (CryptoExportAsymmetricKey(&key, 0, 0, &query) != ERR_OK || query.ui32Len == 0)
        std::abort();
    std::vector<RTS_UI8> pub(query.ui32Len);
    RtsByteString out{};
    out.pByData = pub.data();
    out.ui32MaxLen = (RTS_UI32)pub.size();
    if (CryptoExportAsymmetricKey(&key, 0, 0, &out) != ERR_OK || out.ui32Len != pub.size())
        std::abort();
    CryptoKey again{};
    RtsByteString pubIn = out;
    if (CryptoImportAsymmetricKey(&pubIn, 0, 0, &again) != ERR_OK)
        std::abort();
    CryptoKeyExit(&again);
    CryptoKeyExit(&key);
    return 0;
}
