// Certificates from outside, DER and PEM: any input is refused or gives a
// handle whose information record, encodings and checks all work, including
// names with embedded zero bytes and every kind of alternative name.
//
// Input: one flag byte (bit 0 PEM), then the certificate.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzX509Start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (rts::fuzz::X509Store() == RTS_INVALID_HANDLE)
        std::abort();
    if (size < 1)
        return 0;
    rts::fuzz::FuzzBytes in(data + 1, size - 1);
    RTS_RESULT r = ERR_FAILED;
    X509CertHandle h = X509ParseCertificate(&in.bs, data[0] & 1, &r);
    if (h == RTS_INVALID_HANDLE)
        return 0;
    X509CertInfo info{};
    X509CertInfoInit(&info, X509_CERT_INFO_SIZE);
    if (X509CertGetContent(h, &info) == ERR_OK) {
        for (RTS_UI32 i = 0; i < info.subject.ui32Count; ++i)
            if (std::strlen(info.subject.pEntries[i].pszValue) > 0x10000000)
                std::abort();
        for (RTS_UI32 i = 0; i < info.ui32AltNames; ++i) {
            const X509AltName& a = info.pAltNames[i];
            if ((a.ui16Type == X509_ALTNAME_DNS || a.ui16Type == X509_ALTNAME_EMAIL || a.ui16Type == X509_ALTNAME_URI) &&
                a.value.pszText == nullptr)
                std::abort();
            if (a.ui16Type == X509_ALTNAME_RID) {
                char text[64];
                RtsByteString out{0, sizeof(text), reinterpret_cast<RTS_UI8*>(text), 0};
                RTS_RESULT rr = RtsOIDGetName(&a.value.oid, &out);
                if (rr == ERR_OK && out.ui32Len >= sizeof(text))
                    std::abort();
            }
        }
        char text[16];
        RtsByteString out{0, sizeof(text), reinterpret_cast<RTS_UI8*>(text), 0};
        if (RtsOIDGetID(&info.signatureAlgorithm, &out) == ERR_OK && out.ui32Len >= sizeof(text))
            std::abort();
    }
    X509CertInfoExit(&info);
    for (RTS_UI16 format : {0, 1}) {
        RtsByteString query{};
        if (X509CertGetBinary(h, format, &query) != ERR_OK || query.ui32Len == 0)
            std::abort();
    }
    X509CertIsSelfSigned(h, &r);
    X509CertIsDateValid(h, &r);
    X509CertCheckHost(h, "host.example", 0, &r);
    X509CertVerify2(rts::fuzz::X509Store(), h, 0);
    X509CertClose(h);
    return 0;
}
