// Encrypted communication: the TLS client context, the certificate decision
// with the controller's identity, and the task that runs every exchange of an
// encrypting transport.
#include <cstdio>
#include <cstring>

#include "os/SysSocket/SysSocketItf.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "security/CmpOpenSSL/CmpX509CertItf.h"

// Sets up the TLS client side of an encrypting transport and decides whether the controller's
// certificate is taken. The context comes first, with the verify callback registered on this
// object, then the task that carries the exchanges; a failure of either leaves the status that
// says encryption is not possible. When a certificate is to be verified, the callback turns it
// into PEM text, folds the identity check into the result of the chain check and hands both to the
// application's handler, whose answer is the verdict.
void CPLCComBase3::SetUpEncryption()
{
    RTS_RESULT r = ERR_FAILED;
    m_hTlsContext = TlsCreateContext3(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, m_pszCipherSuite, TLS_VERIFY_PEER,
                                      &CPLCComBase3::TlsVerifyCallback, this, &r);
    if (m_hTlsContext == RTS_INVALID_HANDLE || r != ERR_OK) {
        m_hTlsContext = RTS_INVALID_HANDLE;
        Log(LOG_ERROR, 0,
            "CPLCComBase3: ->::CPLCComBase3 failed to create the TLS context. No encrypted communication possible.");
        m_iStatus = PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE;
        return;
    }
    if (StartEncryptionTask() != PLCCOM_OK) {
        Log(LOG_ERROR, 0,
            "CPLCComBase3: ->::CPLCComBase3 failed to setup communication task for encrypted communication. No "
            "encrypted communication possible.");
        m_iStatus = PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE;
    }
}

// The controller's certificate against what the configuration names it by. A
// mismatch only turns a passing code into one: a failed chain check keeps its own.
RTS_I32 CPLCComBase3::FoldPeerIdentity(X509CertHandle hCert, RTS_RESULT preVerifyResult)
{
    RTS_RESULT res = ERR_OK;
    bool checked = false;
    bool match = false;
    const char* what = "";
    char name[PLCCOM3_TEXT_MAX + 1] = "";
    if (m_pszIpAddress != nullptr && m_pszIpAddress[0] != '\0') {
        SysSockInAddr a = 0;
        checked = true;
        std::snprintf(name, sizeof(name), "%s", m_pszIpAddress);
        what = "IpAddress";
        if (SysSockInetAddr(m_pszIpAddress, &a) == ERR_OK) {
            RTS_UI8 ip[4];
            std::memcpy(ip, &a, 4); // network order
            match = X509CertCheckIP(hCert, ip, 0, &res) == 1;
        } else {
            match = X509CertCheckHost(hCert, m_pszIpAddress, 0, &res) == 1;
        }
    } else if (m_iAddressType == 1 && m_pwszDeviceName != nullptr && m_pwszDeviceName[0] != 0 &&
               m_bAddressEmpty == 0) {
        RTS_SIZE i = 0;
        // The loop stops at PLCCOM3_TEXT_MAX characters, so the terminator still fits into the
        // buffer, which is one longer. Characters from 0x80 on become '?', because the host check
        // takes a narrow text.
        for (; i < PLCCOM3_TEXT_MAX && m_pwszDeviceName[i] != 0; ++i)
            name[i] = m_pwszDeviceName[i] < 0x80 ? (char)m_pwszDeviceName[i] : '?';
        name[i] = '\0';
        checked = true;
        what = "DeviceName";
        match = X509CertCheckHost(hCert, name, 0, &res) == 1;
    }
    if (!checked) {
        Log(LOG_WARNING, 0,
            "CPLCComBase3: ->::TlsVerifyCallback nothing names the controller (node address only): its certificate "
            "identity is not checked");
        return preVerifyResult;
    }
    // Both the return value of the check and its result code must agree before the name counts as
    // matched.
    if (match && res == ERR_OK)
        return preVerifyResult;
    Log(LOG_WARNING, 0, "CPLCComBase3: ->::TlsVerifyCallback the controller's certificate does not name %s <%s>", what,
        name);
    return preVerifyResult != ERR_OK ? preVerifyResult : PLCCOM3_TLS_PEER_MISMATCH;
}

RTS_RESULT CPLCComBase3::TlsVerifyCallback(X509CertHandle hCert, RTS_RESULT preVerifyResult, void* pUser)
{
    auto* self = static_cast<CPLCComBase3*>(pUser);
    if (self == nullptr || self->m_pfVerify == nullptr)
        return PLCCOM3_TLS_REJECT;
    RtsByteString size{};
    // The first call passes an empty byte string to learn the length; the second, below, fills a
    // buffer of that size.
    RTS_RESULT r = X509CertGetBinary(hCert, X509_FORMAT_PEM, &size);
    RtsByteString pem{};
    // One byte more than the PEM length is reserved for the terminating zero set before the
    // handler runs.
    if (r == ERR_OK && size.ui32Len > 0)
        r = CryptoRtsByteStringInit3(&pem, size.ui32Len + 1, nullptr, 1);
    else if (r == ERR_OK)
        r = ERR_FAILED;
    if (r == ERR_OK)
        r = X509CertGetBinary(hCert, X509_FORMAT_PEM, &pem);
    if (r != ERR_OK || pem.pByData == nullptr) {
        CryptoRtsByteStringExit(&pem);
        self->Log(LOG_ERROR, 0,
                  "CPLCComBase3: ->::TlsVerifyCallback not able to encode certificate. Causing verify to fail! "
                  "Connection is being closed.");
        return PLCCOM3_TLS_REJECT;
    }
    RTS_RESULT code = self->FoldPeerIdentity(hCert, preVerifyResult);
    if (code != ERR_OK)
        self->Log(LOG_DEBUG, 0, "CPLCComBase3: ->::TlsVerifyCallback pre-verify did not accept certificate. Verify code: 0x%X",
                  (unsigned)code);
    // the PEM text as a terminated text for the application
    if (pem.ui32Len < pem.ui32MaxLen)
        pem.pByData[pem.ui32Len] = 0;
    // The handler sees the folded code but decides itself: whatever it returns goes back to the
    // TLS layer, also when the code was not ERR_OK.
    RTS_RESULT answer = self->m_pfVerify(self->m_pVerifyUser, reinterpret_cast<const char*>(pem.pByData), pem.ui32Len,
                                         code);
    if (answer != ERR_OK)
        self->Log(LOG_ERROR, 0, "CPLCComBase3: ->::TlsVerifyCallback application did not accept certificate. Verify code: 0x%X",
                  (unsigned)answer);
    // The PEM text is freed here, so the handler may use its pointer only during the call.
    CryptoRtsByteStringExit(&pem);
    return answer;
}
