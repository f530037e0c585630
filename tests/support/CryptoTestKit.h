// Brings the TLS and crypto component up in a test process and wraps the
// byte-string records the crypto interface speaks. Header only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "os/SysCrypto/SysCryptoItf.h"
#include "os/SysFile/SysFileItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLCrypto.h"
#include "security/CmpOpenSSL/CmpOpenSSLItf.h"
#include "support/SysFileTestSupport.h"

namespace rts::test {

inline std::vector<RTS_UI8> Hex(const std::string& hex)
{
    std::vector<RTS_UI8> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back((RTS_UI8)std::stoul(hex.substr(i, 2), nullptr, 16));
    return v;
}

inline std::string ToHex(const RTS_UI8* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

inline std::vector<RTS_UI8> Text(const std::string& s) { return std::vector<RTS_UI8>(s.begin(), s.end()); }

// An input byte string over a vector (which must outlive it).
inline RtsByteString In(std::vector<RTS_UI8>& v)
{
    RtsByteString b{};
    b.pByData = v.empty() ? nullptr : v.data();
    b.ui32Len = b.ui32MaxLen = (RTS_UI32)v.size();
    return b;
}

// An output byte string with its own buffer.
struct Out {
    explicit Out(size_t capacity) : buf(capacity, 0)
    {
        bs.pByData = buf.data();
        bs.ui32MaxLen = (RTS_UI32)capacity;
    }
    std::string HexOf() const { return ToHex(bs.pByData, bs.ui32Len); }
    std::vector<RTS_UI8> Bytes() const { return std::vector<RTS_UI8>(bs.pByData, bs.pByData + bs.ui32Len); }
    std::vector<RTS_UI8> buf;
    RtsByteString bs{};
};

// A raw-bytes key over a vector.
inline CryptoKey RawKey(std::vector<RTS_UI8>& v)
{
    CryptoKey k{};
    RtsByteString b = In(v);
    CryptoKeyInit(&k, &b, CRYPTO_KEY_KIND_BYTES);
    return k;
}

inline RTS_HANDLE Algo(RTS_UI32 id)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = CryptoGetAlgorithmById(id, &r);
    EXPECT_NE(h, RTS_INVALID_HANDLE) << id;
    return h;
}

inline RTS_RESULT CryptoHook(RTS_UI32 ulHook) { return RunHook(CmpOpenSSL__Entry, ulHook); }

// SysCrypto's provider record, filled as its start-up hooks would.
inline const CryptoProviderDesc* SystemProvider()
{
    static CryptoProviderDesc d{};
    if (d.ulSize == 0) {
        CmpEntryInfo info{};
        SysCrypto__Entry(&info);
        RTS_RESULT r = ERR_FAILED;
        auto* inst = static_cast<CmpInstanceBase*>(info.pfCreateInstance(CLASSID_CSysCrypto, &r));
        d = {sizeof(d), CMPID_SysCrypto,
             static_cast<ICryptoProvider*>(inst->pfQueryInterface(inst, ITFID_ICryptoProvider, &r)),
             16, SYSCRYPTO_PROVIDER_VERSION, 1, 0};
    }
    return &d;
}

// Files in a temp folder with "$.pki$" below it, then the component's hooks up
// to ready (with the given provider, or none).
inline void StartCrypto(const TempDir& dir, const CryptoProviderDesc* pProvider,
                        const std::string& iniText = "[SysFile]\r\n")
{
    StartFiles(dir, iniText);
    dir.MakeDir("pki");
    ASSERT_EQ(SysFileRegisterPlaceholder("$.pki$", (dir / "pki").c_str(), 0), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_INIT), ERR_OK);
    ASSERT_EQ(CryptoHook(CH_POST_INIT), ERR_OK);
    if (pProvider != nullptr) {
        ASSERT_EQ(CryptoRegisterProvider(pProvider), ERR_OK);
    }
}

// The whole start-up for the tests that only need a ready component.
class CryptoEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Current() = this;
        StartCrypto(dir_, SystemProvider());
        ASSERT_EQ(CryptoHook(CH_PRE_INIT2), ERR_OK);
        ASSERT_EQ(CryptoHook(CH_INIT2), ERR_OK);
        ASSERT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_READY);
    }
    const TempDir& Dir() const { return dir_; }
    static CryptoEnvironment*& Current()
    {
        static CryptoEnvironment* s = nullptr;
        return s;
    }

private:
    TempDir dir_;
};

} // namespace rts::test
