// The system's source of random bytes for the security services. The
// component publishes no functions by name: it hands its random-source
// interface to the TLS component through "CryptoRegisterProvider", which seeds
// OpenSSL's generator from it.
// Thread rules: the random function may be called from any thread (it keeps no
// state); the hooks run on the component manager's thread.
#pragma once

#include "runtime/CM/CMItf.h"
#include "runtime/CM/CmpComponentList.h"
#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"

#define CLASSID_CSysCrypto 0x211
// Version carried in the provider record.
#define SYSCRYPTO_PROVIDER_VERSION 0x03051200
// Interface id of the random source.
#define ITFID_ICryptoProvider 190
#define SYSCRYPTO_MAX_REQUEST 0xFFFFFFFFull

// Fills ulCount bytes from the operating system's generator and stores the
// entropy it vouches for (8 bits a byte). ERR_PARAMETER for a null buffer or
// out-pointer and for a count of 0 or above SYSCRYPTO_MAX_REQUEST; ERR_FAILED
// when the operating system's generator fails.
typedef RTS_RESULT (*PF_CryptoProviderGenerateRandom)(RTS_UINTPTR ulInstance, RTS_UI8* pBuffer, RTS_SIZE ulCount,
                                                      RTS_UI64* pulBits);

// The random-source interface: the provider's instance word and its function.
typedef struct {
    RTS_UINTPTR ulInstance;
    PF_CryptoProviderGenerateRandom pfGenerateRandom;
} ICryptoProvider;

// What a provider registers with the TLS component (32 bytes on 64 bits).
typedef struct {
    RTS_UI32 ulSize;
    RTS_UI32 ulProviderId;
    ICryptoProvider* pItf; // RTS_INVALID_HANDLE while unset
    RTS_UI32 ulFour;       // 16
    RTS_UI32 ulVersion;
    RTS_UI32 ulCount; // 1
    RTS_UI32 ulReserved;
} CryptoProviderDesc;
static_assert(sizeof(CryptoProviderDesc) == 32, "the provider record is 32 bytes");

// The consumer's registration function, found by name at CH_POST_INIT.
typedef RTS_RESULT (*PF_CryptoRegisterProvider)(const CryptoProviderDesc* pDesc);

RTS_API RTS_RESULT CryptoProviderGenerateRandom(RTS_UINTPTR ulInstance, RTS_UI8* pBuffer, RTS_SIZE ulCount,
                                                RTS_UI64* pulBits);

// The platform part: ulCount (1 .. SYSCRYPTO_MAX_REQUEST) bytes from the OS's
// preferred generator; ERR_FAILED when it fails.
RTS_RESULT SysCryptoGenerateRandom_(RTS_UI8* pBuffer, RTS_SIZE ulCount);

RTS_EXPORT RTS_RESULT SysCrypto__Entry(CmpEntryInfo* pInfo);
