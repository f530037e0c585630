// The frame of the TLS and crypto component: its states, the state check every
// public operation runs first, and the registration of the random provider
// that seeds the generator. No OpenSSL header is needed to use it.
// Thread rules: any thread; the hooks run on the component manager's thread.
#pragma once

#include "os/SysCrypto/SysCryptoItf.h"
#include "runtime/CM/CmpComponentList.h"
#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpErrors.h"


// Component states; the state only ever grows.
#define CMPOPENSSL_STATE_LOADED 1u
#define CMPOPENSSL_STATE_INITIALIZED 2u
#define CMPOPENSSL_STATE_READY 4u
#define CMPOPENSSL_STATE_SHUTDOWN 16u
#define CMPOPENSSL_STATE_ERROR 128u

// State masks of the operations.
#define CMPOPENSSL_MASK_READY 4u
#define CMPOPENSSL_MASK_READY_OR_SHUTDOWN 20u
#define CMPOPENSSL_MASK_INIT_OR_READY 6u

RTS_API RTS_UI32 CmpOpenSSLGetState(void);
// ERR_OK when the state is one of the mask; else logs why with the operation's
// name and answers ERR_FAILED.
RTS_API RTS_RESULT CmpOpenSSLCheckState(const char* pszOperation, RTS_UI32 ulMask);

// ERR_FAILED when a provider is already registered (the first one stays); else
// keeps a copy of the record, seeds the generator from it and answers ERR_OK
// whatever the seeding gave (a failed seeding disables the component).
RTS_API RTS_RESULT CryptoRegisterProvider(const CryptoProviderDesc* pDesc);
// Mixes caller bytes into the generator.
RTS_API void TlsRandAdd(const void* pBuffer, RTS_I32 iNum, double dEntropy);
// 1 when the generator is seeded from the registered provider, else 0.
RTS_API RTS_I32 TlsRandCheckStatus(void);

RTS_EXPORT RTS_RESULT CmpOpenSSL__Entry(CmpEntryInfo* pInfo);
