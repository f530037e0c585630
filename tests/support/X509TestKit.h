// Certificate fixtures made at test time with the openssl command-line tool
// (never committed), and the start-up of the TLS and crypto component with its
// certificate store over a temporary "$.pki$" of the test process. Header only.
//
// Fixtures (PEM "<name>.pem", DER "<name>.der", key "<name>.key"):
//   ca        root, CA, "CN=Rondel Test CA"
//   int       intermediate CA below ca
//   leaf      below int: digitalSignature + keyEncipherment, EKU serverAuth and
//             clientAuth, SAN DNS leaf.example, e-mail ops@example.org, URI
//             urn:rondel:leaf, IPv4 10.1.2.3, IPv6 ::1
//   plain     below ca, no key usage, EKU or SAN
//   self, self2  self-signed, known to no store
//   devshort, devlong  below ca, "CN=device", until 2030, P-256 and P-384 keys
//   devself   self-signed "CN=device", until about 2040
//   expired   below ca, valid 2020 only
//   revoked   below ca, listed in ca.crl (DER; ca.crl.pem the same in PEM);
//             revoked.p12 holds it with its key, password "secret"
//   int.crl.pem  the intermediate's revocation list (PEM)
//   dhparams.pem  ffdhe2048 parameters
//   smime     below int, EKU emailProtection (CMS signer)
//   tsa       below ca, critical EKU timeStamping (time-stamp signer)
//   rsaleaf   below ca, RSA key; rsa.p12 holds it with password "secret",
//             nokey.p12 only the certificate, nocert.p12 only the key
// CMS: data.txt; signed.der (attached, by smime with int), detached.der,
// signed_by_leaf.der (attached, by leaf: a TLS certificate), enc.der (to rsaleaf).
// Time stamps: data.tsr over data.txt by tsa; data.sha256 is the imprint.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "security/CmpOpenSSL/CmpX509CertStoreItf.h"
#include "support/CryptoTestKit.h"

namespace rts::test {

inline const char* X509FixtureScript()
{
    return R"SH(set -e
cat > ca.cnf <<'EOF'
[req]
distinguished_name=dn
[dn]
[ca]
default_ca=CA_default
[CA_default]
dir=.
database=index.txt
new_certs_dir=newcerts
serial=serial
crlnumber=crlnumber
default_md=sha256
policy=pol
default_days=3650
default_crl_days=30
unique_subject=no
copy_extensions=none
[pol]
commonName=supplied
organizationName=optional
[v3_ca]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[v3_leaf]
basicConstraints=CA:false
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=DNS:leaf.example,email:ops@example.org,URI:urn:rondel:leaf,IP:10.1.2.3,IP:::1
[v3_plain]
basicConstraints=CA:false
[v3_smime]
basicConstraints=CA:false
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=emailProtection
[v3_tsa]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
[tsa]
default_tsa=tsa_cfg
[tsa_cfg]
dir=.
serial=tsaserial
signer_cert=tsa.pem
signer_key=tsa.key
signer_digest=sha256
default_policy=1.2.3.4.1
digests=sha256
accuracy=secs:1
ess_cert_id_alg=sha1
EOF
mkdir -p newcerts; : > index.txt; echo 01 > serial; echo 01 > crlnumber; echo 01 > tsaserial
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
sign() { # name extensions issuer subject [extra ca options]
  [ -f "$1.key" ] || key "$1"
  openssl req -new -config ca.cnf -key "$1.key" -subj "$4" -out "$1.csr"
  openssl ca -batch -config ca.cnf -cert "$3.pem" -keyfile "$3.key" -extensions "$2" -in "$1.csr" -out "$1.pem" -notext $5
}
key ca
openssl req -x509 -new -config ca.cnf -key ca.key -subj "/CN=Rondel Test CA" -days 3650 -extensions v3_ca -out ca.pem
sign int v3_ca ca "/CN=Rondel Test Intermediate"
sign leaf v3_leaf int "/O=Rondel/CN=leaf.example"
sign plain v3_plain ca "/CN=plain"
sign expired v3_plain ca "/CN=expired" "-startdate 20200101000000Z -enddate 20201231000000Z"
sign revoked v3_plain ca "/CN=revoked"
sign smime v3_smime int "/CN=signer"
sign tsa v3_tsa ca "/CN=Rondel Test TSA"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsaleaf.key
sign rsaleaf v3_smime ca "/CN=rsaleaf"
sign devshort v3_plain ca "/CN=device" "-enddate 20300101000000Z"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out devlong.key
sign devlong v3_plain ca "/CN=device" "-enddate 20300101000000Z"
key devself
openssl req -x509 -new -config ca.cnf -key devself.key -subj "/CN=device" -days 5000 -out devself.pem
key self
openssl req -x509 -new -config ca.cnf -key self.key -subj "/CN=stranger" -days 365 -out self.pem
key self2
openssl req -x509 -new -config ca.cnf -key self2.key -subj "/CN=stranger two" -days 365 -out self2.pem
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out ca.crl.pem
openssl crl -in ca.crl.pem -outform DER -out ca.crl
for n in ca int leaf plain expired revoked smime tsa rsaleaf self self2 devshort devlong devself; do openssl x509 -in $n.pem -outform DER -out $n.der; done
openssl pkcs12 -export -inkey rsaleaf.key -in rsaleaf.pem -passout pass:secret -out rsa.p12
openssl pkcs12 -export -nokeys -in rsaleaf.pem -passout pass:secret -out nokey.p12
openssl pkcs12 -export -nocerts -inkey rsaleaf.key -passout pass:secret -out nocert.p12
printf 'rondel data for signatures\n' > data.txt
openssl cms -sign -binary -nodetach -in data.txt -signer smime.pem -inkey smime.key -certfile int.pem -outform DER -out signed.der
openssl cms -sign -binary -in data.txt -signer smime.pem -inkey smime.key -certfile int.pem -outform DER -out detached.der
openssl cms -sign -binary -nodetach -in data.txt -signer leaf.pem -inkey leaf.key -certfile int.pem -outform DER -out signed_by_leaf.der
openssl cms -encrypt -binary -aes256 -in data.txt -recip rsaleaf.pem -outform DER -out enc.der
openssl ts -query -data data.txt -sha256 -cert -out data.tsq
openssl ts -reply -config ca.cnf -queryfile data.tsq -out data.tsr
openssl dgst -sha256 -binary data.txt > data.sha256
openssl pkcs12 -export -inkey revoked.key -in revoked.pem -passout pass:secret -out revoked.p12
openssl ca -batch -config ca.cnf -cert int.pem -keyfile int.key -gencrl -out int.crl.pem
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dhparams.pem
)SH";
}

inline std::vector<RTS_UI8> ReadBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<RTS_UI8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The component up to its last start-up hook, with the fixtures made in the
// folder "fx" of the test process's temporary folder.
class X509Environment : public ::testing::Environment {
public:
    explicit X509Environment(std::string ini = "[SysFile]\r\n[CmpOpenSSL]\r\n") : ini_(std::move(ini)) {}
    void SetUp() override
    {
        Current() = this;
        dir_.MakeDir("fx");
        std::ofstream(dir_ / "fx/make.sh") << X509FixtureScript();
        std::string cmd = "cd '" + (dir_ / "fx") + "' && bash make.sh > make.log 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << dir_.Read("fx/make.log");
        StartCrypto(dir_, SystemProvider(), ini_);
        dir_.MakeDir("cert");
        ASSERT_EQ(SysFileRegisterPlaceholder("$cert$", (dir_ / "cert").c_str(), 0), ERR_OK);
        for (RTS_UI32 hook : {CH_PRE_INIT2, CH_INIT2, CH_PRE_INIT3, CH_INIT3})
            ASSERT_EQ(CryptoHook(hook), ERR_OK) << hook;
        ASSERT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_READY);
    }
    const TempDir& Dir() const { return dir_; }
    std::string Fx(const std::string& name) const { return dir_ / ("fx/" + name); }
    std::string Pki(const std::string& rel) const { return dir_ / ("pki/" + rel); }
    static X509Environment*& Current()
    {
        static X509Environment* s = nullptr;
        return s;
    }

private:
    std::string ini_;
    TempDir dir_;
};

inline X509Environment& Env() { return *X509Environment::Current(); }

inline std::vector<RTS_UI8> Fixture(const std::string& name) { return ReadBytes(Env().Fx(name)); }

// A handle of a fixture (DER), closed with the holder.
struct Cert {
    explicit Cert(const std::string& name, RTS_UI16 format = 0)
    {
        bytes = Fixture(name + (format == 0 ? ".der" : ".pem"));
        RtsByteString b = In(bytes);
        h = X509ParseCertificate(&b, format, &result);
    }
    explicit Cert(X509CertHandle handle) : h(handle) {}
    ~Cert()
    {
        if (h != RTS_INVALID_HANDLE)
            X509CertClose(h);
    }
    Cert(const Cert&) = delete;
    Cert& operator=(const Cert&) = delete;
    std::vector<RTS_UI8> bytes;
    RTS_RESULT result = ERR_FAILED;
    X509CertHandle h = RTS_INVALID_HANDLE;
};

// A store handle, closed with the holder.
struct Store {
    Store() { h = X509CertStoreOpen(0x33, nullptr); }
    ~Store() { X509CertStoreClose(h); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    X509CertStoreHandle h;
};

// The "<40 hex>.der" file the store keeps for a certificate at that folder.
inline std::string StoreFile(const std::string& folder, X509CertHandle h)
{
    RTS_UI8 tp[20];
    RtsByteString out{0, 20, tp, 0};
    RTS_UI32 algo = 0;
    if (X509CertGetThumbprint(h, &algo, &out) != ERR_OK)
        return std::string();
    return Env().Pki(folder + ToHex(tp, 20) + ".der");
}

inline bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

} // namespace rts::test
