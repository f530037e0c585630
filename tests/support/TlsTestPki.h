// What the secure-channel road tests share: a test CA with a server
// certificate for the loopback address and one that names another host, the
// CA in a certificate store the runtime finds through a settings line, and a
// verification function that records the pre-verification codes it saw.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/OpenSslServerPeer.h"
#include "support/SysFileTestSupport.h"

namespace rts::test {

// The pre-verification codes the handler's function saw; it accepts a passing one.
struct Verifier {
    std::mutex m;
    std::vector<RTS_RESULT> codes;
    static RTS_RESULT Verify(void* pUser, const char* pszPem, RTS_UI32 ulLength, RTS_RESULT pre)
    {
        auto* self = static_cast<Verifier*>(pUser);
        std::lock_guard<std::mutex> g(self->m);
        self->codes.push_back(pszPem != nullptr && ulLength > 0 ? pre : -1);
        return pre;
    }
};

// In dir: ca, "server" and "wrong" (for other.example) certificates and keys,
// and pki/trusted/cert/ca.der. False when a step failed.
inline bool MakeTlsRoadPki(TempDir& dir)
{
    if (!MakeTestPki(dir.Path()))
        return false;
    const std::string d = "cd '" + dir.Path() + "' && ";
    if (!Sh("(" + d + "openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=other.example -keyout wrong.key "
                "-out wrong.csr && printf 'subjectAltName=DNS:other.example\\n' > wrong.cnf && openssl "
                "x509 -req -in wrong.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 2 "
                "-extfile wrong.cnf -out wrong.pem)"))
        return false;
    dir.MakeDir("pki");
    dir.MakeDir("pki/trusted");
    dir.MakeDir("pki/trusted/cert");
    return Sh(d + "openssl x509 -in ca.pem -outform DER -out pki/trusted/cert/ca.der");
}

// The settings line that makes dir/pki the runtime's certificate store.
inline std::string TlsRoadPkiSettings(const TempDir& dir)
{
    return "[SysFile]\nPlaceholderFilePath.1=" + dir.Path() + "/pki/, $.pki$\n";
}

} // namespace rts::test
