// The component frame: state, state check, memory functions, provider
// registration and the hook function.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "os/SysMem/SysMemItf.h"
#include "os/SysTask/SysTaskItf.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"
#include "security/CmpOpenSSL/CmpX509Internal.h"

namespace rts::openssl {

namespace {
// Set by the first start in the process: later starts cannot install the
// memory functions again (OpenSSL has allocated with them) and need not.
std::atomic<bool> s_firstInitDone{false};
RTS_HANDLE s_hTaskLeave = RTS_INVALID_HANDLE;

void OnTaskLeave(EventPostData*) { OPENSSL_thread_stop(); }

} // namespace

State& S()
{
    static State s;
    return s;
}

void RaiseState(RTS_UI32 ulState)
{
    RTS_UI32 old = S().state.load();
    while (old < ulState && !S().state.compare_exchange_weak(old, ulState)) {
    }
}

void ResetStateForTest()
{
    State& s = S();
    s.state = CMPOPENSSL_STATE_LOADED;
    rts::RtsLockGuard g(s.providerLock);
    s.hasProvider = false;
    std::memset(&s.provider, 0, sizeof(s.provider));
}

namespace {

RTS_RESULT FrameHook(RTS_UI32 ulHook)
{
    State& s = S();
    switch (ulHook) {
    case CH_INIT: {
        if (s.state.load() != CMPOPENSSL_STATE_LOADED) {
            LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_FAILED, 0, "CmpOpenSSL: Startup of component failed.");
            RaiseState(CMPOPENSSL_STATE_ERROR);
            return ERR_FAILED;
        }
        {
            rts::RtsLockGuard g(s.providerLock);
            s.hasProvider = false;
            std::memset(&s.provider, 0, sizeof(s.provider));
            s.provider.pItf = reinterpret_cast<ICryptoProvider*>(RTS_INVALID_HANDLE);
        }
        bool memOk = InstallMemoryFunctions() == ERR_OK;
        if (s_firstInitDone.exchange(true))
            memOk = true; // a later start in this process finds OpenSSL using the functions already
        else if (!memOk)
            LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_FAILED, 0,
                   "CmpOpenSSLInitMemory: Failed to init the memorysystem of OpenSSL");
        if (memOk) {
            OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
            LoadProviders();
        }
        RaiseState(CMPOPENSSL_STATE_INITIALIZED);
        if (!memOk)
            return ERR_FAILED;
        LargeBlocksCreate();
        return BioMethodsCreate();
    }
    case CH_PRE_INIT2:
        if (s.state.load() != CMPOPENSSL_STATE_READY) {
            LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_FAILED, 0,
                   "Component not correctly initialized. Switching to safe mode.");
            RaiseState(CMPOPENSSL_STATE_ERROR);
            return ERR_FAILED;
        }
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_DEBUG, ERR_OK, 0, "Using %s.", OpenSSL_version(OPENSSL_VERSION));
        return ERR_OK;
    case CH_INIT3:
        if (s_hTaskLeave == RTS_INVALID_HANDLE) {
            RTS_RESULT r = ERR_FAILED;
            s_hTaskLeave = EventOpen(EVT_SysTask_Leave, CMPID_SysTask, &r);
            if (s_hTaskLeave != RTS_INVALID_HANDLE)
                EventRegisterCallbackFunction(s_hTaskLeave, RTS_NOTHROW_FN(OnTaskLeave), 0);
        }
        {
            RTS_I32 use = 0;
            SettgGetIntValue("CmpOpenSSL", "UseLargeMemBlockPool", &use, 0, 0);
            LargeBlocksEnable(use != 0);
        }
        return ERR_OK;
    case CH_EXIT3:
        if (s_hTaskLeave != RTS_INVALID_HANDLE) {
            EventUnregisterCallbackFunction(s_hTaskLeave, RTS_NOTHROW_FN(OnTaskLeave));
            EventClose(s_hTaskLeave);
            s_hTaskLeave = RTS_INVALID_HANDLE;
        }
        RaiseState(CMPOPENSSL_STATE_SHUTDOWN);
        return ERR_OK;
    case CH_EXIT2:
        BioMethodsFree();
        OPENSSL_thread_stop();
        // OpenSSL lives on until the process ends, so blocks it still holds are kept
        LargeBlocksTrim();
        // OPENSSL_cleanup is left to OpenSSL's own handler at process exit: after it OpenSSL cannot start
        // again, and the runtime may be started again in the same process.
        // This life of the component is over; a start after a full exit begins again at "loaded".
        s.state = CMPOPENSSL_STATE_LOADED;
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (S().state.load() & CMPOPENSSL_STATE_ERROR)
        return ERR_FAILED;
    // connections are shut down and closed while the state still allows their steps
    bool exiting = ulHook == CH_EXIT3 || ulHook == CH_EXIT2;
    RTS_RESULT r = exiting ? TlsHook(ulHook) : ERR_OK;
    if (r == ERR_OK)
        r = FrameHook(ulHook);
    if (r != ERR_OK)
        return r;
    // the certificate store's hook handler runs here, before the crypto interface's
    r = X509Hook(ulHook);
    RTS_RESULT rc = CryptoHook(ulHook);
    return r != ERR_OK ? r : rc;
}

} // namespace rts::openssl

using namespace rts::openssl;

RTS_UI32 CmpOpenSSLGetState(void) { return S().state.load(); }

RTS_RESULT CmpOpenSSLCheckState(const char* pszOperation, RTS_UI32 ulMask)
{
    RTS_UI32 st = S().state.load();
    const char* name = pszOperation != nullptr ? pszOperation : "";
    if (st & CMPOPENSSL_STATE_ERROR) {
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_FAILED, 0,
               "%s: CmpOpenSSL in error state. Not allowed to call this function.", name);
        return ERR_FAILED;
    }
    if ((st & ulMask) == 0) {
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_FAILED, 0,
               "%s: CmpOpenSSL not a valid state for this function. Not allowed to call this function.", name);
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT CryptoRegisterProvider(const CryptoProviderDesc* pDesc)
{
    if (pDesc == nullptr)
        return ERR_PARAMETER;
    State& s = S();
    CryptoProviderDesc copy{};
    {
        rts::RtsLockGuard g(s.providerLock);
        if (s.hasProvider)
            return ERR_FAILED;
        std::memcpy(&s.provider, pDesc, std::min<size_t>(pDesc->ulSize, sizeof(s.provider)));
        s.hasProvider = true;
        copy = s.provider;
    }
    // seeding: its result decides the state, not the registration's answer
    if (SeedGenerator(copy.pItf) == ERR_OK && GeneratorSeeded()) {
        RaiseState(CMPOPENSSL_STATE_READY);
    } else {
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, ERR_FAILED, 0,
               "CmpOpenSSLInitRand: There is no initial seed available. Disabling CmpOpenSSL.");
        RaiseState(CMPOPENSSL_STATE_ERROR);
    }
    return ERR_OK;
}

void TlsRandAdd(const void* pBuffer, RTS_I32 iNum, double dEntropy)
{
    if (pBuffer == nullptr || iNum <= 0)
        return;
    RAND_add(pBuffer, iNum, dEntropy);
}

RTS_I32 TlsRandCheckStatus(void) { return GeneratorSeeded() ? 1 : 0; }

// ---- memory functions -------------------------------------------------------------

void* OpenSSL_wrapper_malloc(size_t size, const char*, int)
{
    if (size > CMPOPENSSL_LARGE_MIN && LargeBlocksEnabled())
        return LargeBlockAlloc(size);
    RTS_RESULT r = ERR_OK;
    // OpenSSL may ask for 0 bytes and expects a pointer it can free
    void* p = SysMemAllocData(CMPOPENSSL_LIB_TAG, size == 0 ? 1 : size, &r);
    if (p == nullptr)
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, r, 0, "OpenSSL_wrapper_malloc: Failed to allocate data.");
    return p;
}

void* OpenSSL_wrapper_realloc(void* ptr, size_t size, const char* file, int line)
{
    if (ptr == nullptr)
        return OpenSSL_wrapper_malloc(size, file, line);
    size_t large = LargeBlockSize(ptr);
    if (large != 0) {
        // a pool block is moved, never reallocated: the pool keeps its memory
        void* p = size != 0 ? OpenSSL_wrapper_malloc(size, file, line) : nullptr;
        if (p != nullptr)
            std::memcpy(p, ptr, size < large ? size : large);
        if (p != nullptr || size == 0)
            LargeBlockRelease(ptr);
        return p;
    }
    if (size == 0) {
        SysMemFreeData(CMPOPENSSL_LIB_TAG, ptr);
        return nullptr;
    }
    RTS_RESULT r = ERR_OK;
    void* p = SysMemReallocData(CMPOPENSSL_LIB_TAG, ptr, size, &r);
    if (p == nullptr)
        LogAdd(nullptr, CMPID_CmpOpenSSL, LOG_ERROR, r, 0, "OpenSSL_wrapper_realloc: Failed to reallocate data.");
    return p;
}

void OpenSSL_wrapper_free(void* ptr, const char*, int)
{
    if (ptr == nullptr || LargeBlockRelease(ptr))
        return;
    SysMemFreeData(CMPOPENSSL_LIB_TAG, ptr);
}
