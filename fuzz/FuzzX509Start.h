// The crypto component with its certificate store up for a certificate fuzz
// target: the crypto start-up, then the store's later hooks and one store
// handle that trusts nothing.
#pragma once

#include <vector>

#include "fuzz/FuzzCryptoStart.h"
#include "security/CmpOpenSSL/CmpX509CertStoreItf.h"

namespace rts::fuzz {

inline X509CertStoreHandle X509Store()
{
    static X509CertStoreHandle h = [] {
        if (!Ready())
            return (X509CertStoreHandle)RTS_INVALID_HANDLE;
        std::filesystem::create_directory(CryptoDir() + "/cert");
        SysFileRegisterPlaceholder("$cert$", (CryptoDir() + "/cert").c_str(), 0);
        if (Hook(CmpOpenSSL__Entry, CH_PRE_INIT3) != ERR_OK || Hook(CmpOpenSSL__Entry, CH_INIT3) != ERR_OK)
            return (X509CertStoreHandle)RTS_INVALID_HANDLE;
        // a rejected input must not fill the disk of a long fuzzing run
        SettgSetIntValue("CmpOpenSSL", "QuarantineMaxCount", 0, 0);
        return X509CertStoreOpen(0x33, nullptr);
    }();
    return h;
}

// An input byte string over a copy of the fuzzer's bytes.
struct FuzzBytes {
    FuzzBytes(const uint8_t* data, size_t size) : v(data, data + size)
    {
        bs.pByData = v.empty() ? nullptr : v.data();
        bs.ui32Len = bs.ui32MaxLen = (RTS_UI32)v.size();
    }
    std::vector<RTS_UI8> v;
    RtsByteString bs{};
};

} // namespace rts::fuzz
