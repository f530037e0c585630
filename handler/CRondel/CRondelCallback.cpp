// The callback defaults and the two functions the transports call to reach
// the connection's callback.
#include "handler/CRondel/CRondelCallback.h"

#include "handler/CRondel/CRondel.h"
#include "os/SysEvent/SysEventItf.h"

namespace {

// Supplies what a callback does when a derived class overrides nothing, and routes the transports'
// requests to it. CredentialsFunction and CertificateFunction receive the handler as an untyped
// context, look up its current callback and forward to the virtual method. With no handler or no
// callback they give the same answers as the defaults: no credentials, and the pre-verification
// result unchanged.
bool ValidEvent(RTS_HANDLE h)
{
    return h != nullptr && h != RTS_INVALID_HANDLE;
}

} // namespace

CRondelCallback::CRondelCallback(RTS_HANDLE hEvent, RTS_UI32 bOwnEvent) : m_hEvent(hEvent), m_bOwnEvent(bOwnEvent)
{
}

CRondelCallback::~CRondelCallback()
{
    // An event that is not owned is left alone, because its creator still has to delete it.
    if (m_bOwnEvent != 0 && ValidEvent(m_hEvent))
        SysEventDelete(m_hEvent);
}

RTS_I32 CRondelCallback::Notify(CRondel* pRondel, RondelCallbackEvent* pEvent)
{
    // Without an event nobody is woken, and the 0 tells the caller so.
    if (!ValidEvent(m_hEvent))
        return 0;
    SysEventSet(m_hEvent);
    return 1;
}

RTS_I32 CRondelCallback::VerifyCertificate(CRondel* pRondel, const char* pCertificate, RTS_UI32 ulLength,
                                           RTS_I32 preVerifyResult)
{
    return preVerifyResult;
}

RTS_I32 CRondelCallback::GetCredentials(CRondel* pRondel, RTS_UI32 ulKind, char* pszUser, RTS_UI32 ulUserSize,
                                        char* pszPassword, RTS_UI32 ulPasswordSize)
{
    return RONDEL_NO_CREDENTIALS;
}

RTS_I32 CRondel::CredentialsFunction(void* pContext, RTS_I32 kind, char* pszUser, RTS_UI32 ulUserSize,
                                     char* pszPassword, RTS_UI32 ulPasswordSize)
{
    // The cast checks nothing: whoever registers this function must pass the CRondel pointer
    // itself as context.
    auto* pRondel = static_cast<CRondel*>(pContext);
    CRondelCallback* pCallback = pRondel != nullptr ? pRondel->GetCallback() : nullptr;
    if (pCallback == nullptr)
        return RONDEL_NO_CREDENTIALS;
    return pCallback->GetCredentials(pRondel, static_cast<RTS_UI32>(kind), pszUser, ulUserSize, pszPassword,
                                     ulPasswordSize);
}

RTS_RESULT CRondel::CertificateFunction(void* pContext, const char* pszCertificate, RTS_UI32 ulLength,
                                        RTS_RESULT preVerifyResult)
{
    auto* pRondel = static_cast<CRondel*>(pContext);
    CRondelCallback* pCallback = pRondel != nullptr ? pRondel->GetCallback() : nullptr;
    if (pCallback == nullptr)
        return preVerifyResult;
    return pCallback->VerifyCertificate(pRondel, pszCertificate, ulLength, preVerifyResult);
}
