#include "os/SysCrypto/SysCryptoItf.h"

#include <atomic>

#include "runtime/CM/CmpEntryKit.h"

CMP_DECLARE_ENTRY(SysCrypto)

namespace {

// The one instance. Its random interface stays valid for the life of the
// process: the registration with the TLS component is never withdrawn, so a
// provider cleared at CH_EXIT_SYSTEM would leave the consumer holding a dead
// interface until its next start.
struct SysCryptoInstance {
    CmpInstanceBase base;
    ICryptoProvider random;
    std::atomic<RTS_I32> refs{0};
    std::atomic<RTS_I32> randomUses{0};
};

void* QueryInterface(void* pInstance, RTS_UI32 ulInterfaceId, RTS_RESULT* pResult);

} // namespace

// The instance tables point at barriers; a failed query answers null.
RTS_ON_THROW(QueryInterface, Value)

namespace {

SysCryptoInstance& Instance()
{
    static SysCryptoInstance s;
    return s;
}

CryptoProviderDesc& Desc()
{
    static CryptoProviderDesc s = {sizeof(CryptoProviderDesc), CMPID_SysCrypto,
                                   reinterpret_cast<ICryptoProvider*>(RTS_INVALID_HANDLE),
                                   16, SYSCRYPTO_PROVIDER_VERSION, 1, 0};
    return s;
}

void* QueryInterface(void* pInstance, RTS_UI32 ulInterfaceId, RTS_RESULT* pResult)
{
    SysCryptoInstance& s = Instance();
    if (pInstance != &s) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return nullptr;
    }
    if (ulInterfaceId == 0) {
        s.base.iRefCount = ++s.refs;
        RTS_SETRESULT(pResult, ERR_OK);
        return &s.base;
    }
    if (ulInterfaceId == ITFID_ICryptoProvider) {
        ++s.randomUses;
        RTS_SETRESULT(pResult, ERR_OK);
        return &s.random;
    }
    RTS_SETRESULT(pResult, ERR_FAILED);
    return nullptr;
}

void* CreateInstance(CLASSID classId, RTS_RESULT* pResult)
{
    if (classId != CLASSID_CSysCrypto) {
        RTS_SETRESULT(pResult, ERR_FAILED);
        return nullptr;
    }
    SysCryptoInstance& s = Instance();
    // A second create while the instance lives counts one more user instead of
    // resetting the count under the first one.
    s.base.iRefCount = ++s.refs;
    s.base.pfQueryInterface = RTS_NOTHROW_FN(QueryInterface);
    s.random.ulInstance = reinterpret_cast<RTS_UINTPTR>(&s);
    s.random.pfGenerateRandom = RTS_NOTHROW_FN(CryptoProviderGenerateRandom);
    RTS_SETRESULT(pResult, ERR_OK);
    return &s;
}

RTS_RESULT DeleteInstance(void* pInstance)
{
    SysCryptoInstance& s = Instance();
    if (pInstance != &s)
        return ERR_PARAMETER;
    RTS_I32 left = s.refs.load();
    while (left > 0 && !s.refs.compare_exchange_weak(left, left - 1)) {
    }
    s.base.iRefCount = left > 0 ? left - 1 : 0;
    if (s.base.iRefCount == 0)
        s.randomUses = 0;
    return ERR_OK;
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR);

} // namespace

RTS_RESULT CryptoProviderGenerateRandom(RTS_UINTPTR, RTS_UI8* pBuffer, RTS_SIZE ulCount, RTS_UI64* pulBits)
{
    if (pBuffer == nullptr || pulBits == nullptr || ulCount == 0 || ulCount > SYSCRYPTO_MAX_REQUEST)
        return ERR_PARAMETER;
    if (SysCryptoGenerateRandom_(pBuffer, ulCount) != ERR_OK)
        return ERR_FAILED;
    *pulBits = static_cast<RTS_UI64>(ulCount) * 8;
    return ERR_OK;
}

// No functions by name: the random interface is handed over by registration.
#define SYSCRYPTO_EXPORTS(BOTH, LC, OWN, C)
CMP_EXPORT_TABLES(SysCrypto, SYSCRYPTO_EXPORTS)

CMP_ENTRY(SysCrypto, {.pfHook = Hook, .pfCreate = CreateInstance, .pfDelete = DeleteInstance})

namespace {

SysCryptoInstance* s_created = nullptr;

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM: {
        if (s_created != nullptr)
            break; // sent twice: keep the one instance
        RTS_RESULT r = ERR_FAILED;
        s_created = static_cast<SysCryptoInstance*>(CreateInstance(CLASSID_CSysCrypto, &r));
        if (s_created != nullptr)
            Desc().pItf = static_cast<ICryptoProvider*>(QueryInterface(s_created, ITFID_ICryptoProvider, &r));
        break;
    }
    case CH_POST_INIT: {
        if (s_created == nullptr || g_SysCrypto_CM.pfCMGetAPI == nullptr)
            break;
        RTS_VOID_FCTPTR pf = nullptr;
        if (g_SysCrypto_CM.pfCMGetAPI("CryptoRegisterProvider", &pf, 0) == ERR_OK && pf != nullptr)
            reinterpret_cast<PF_CryptoRegisterProvider>(pf)(&Desc());
        break;
    }
    case CH_EXIT_SYSTEM:
        if (s_created != nullptr) {
            DeleteInstance(s_created);
            s_created = nullptr;
        }
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // namespace
