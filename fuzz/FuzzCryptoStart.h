// Brings the crypto component up once for a fuzz target: a private temp
// folder with "$.pki$" below it, the system random provider, the hooks up to
// ready. The folder goes at process exit.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "os/SysCrypto/SysCryptoItf.h"
#include "os/SysFile/SysFileItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLCrypto.h"
#include "security/CmpOpenSSL/CmpOpenSSLItf.h"

namespace rts::fuzz {

inline std::string& CryptoDir()
{
    static std::string s;
    return s;
}

inline RTS_RESULT Hook(PF_CmpEntry entry, RTS_UI32 hook)
{
    // The entry function fills info with the component's function pointers, so it must run before
    // the hook is called through them.
    CmpEntryInfo info{};
    entry(&info);
    return info.pfHookFunction(hook, 0, 0);
}

inline bool StartCrypto()
{
    char tmpl[] = "/tmp/rts_fuzz_crypto_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    // The string is constructed by this call, before the handler below is registered. Exit work
    // runs in reverse order, so the handler still finds the path intact.
    CryptoDir() = tmpl;
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(CryptoDir(), ec); });
    std::string ini = CryptoDir() + "/Rondel.ini";
    if (FILE* f = std::fopen(ini.c_str(), "wb")) {
        std::fputs("[SysFile]\r\n", f);
        std::fclose(f);
    }
    std::filesystem::create_directory(CryptoDir() + "/pki");
    // The settings file is written and named before SysFile gets its first hook.
    SettgSetDatabaseName(ini.c_str());
    Hook(SysFile__Entry, CH_INIT);
    Hook(SysFile__Entry, CH_INIT2);
    // Mapped ahead of the first CmpOpenSSL hook, so the placeholder already points into the temp
    // folder when that component starts.
    SysFileRegisterPlaceholder("$.pki$", (CryptoDir() + "/pki").c_str(), 0);
    if (Hook(CmpOpenSSL__Entry, CH_INIT) != ERR_OK)
        return false;
    CmpEntryInfo info{};
    SysCrypto__Entry(&info);
    RTS_RESULT r = ERR_FAILED;
    auto* inst = static_cast<CmpInstanceBase*>(info.pfCreateInstance(CLASSID_CSysCrypto, &r));
    // Static, so the descriptor's address stays valid after this function returns.
    static CryptoProviderDesc desc = {sizeof(desc), CMPID_SysCrypto,
                                      static_cast<ICryptoProvider*>(inst->pfQueryInterface(inst, ITFID_ICryptoProvider, &r)),
                                      16, SYSCRYPTO_PROVIDER_VERSION, 1, 0};
    CryptoRegisterProvider(&desc);
    // CH_INIT2 is sent only if CH_PRE_INIT2 succeeded.
    return Hook(CmpOpenSSL__Entry, CH_PRE_INIT2) == ERR_OK && Hook(CmpOpenSSL__Entry, CH_INIT2) == ERR_OK;
}

inline bool Ready()
{
    // The static runs StartCrypto once, even with several threads calling, and a failure is
    // remembered rather than retried. Calling StartCrypto again directly would overwrite
    // CryptoDir, and the first folder would stay behind at exit.
    static bool ok = StartCrypto();
    return ok;
}

} // namespace rts::fuzz
