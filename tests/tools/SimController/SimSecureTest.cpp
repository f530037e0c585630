// The simulated controller's TLS server behind the secure-channel frames,
// over loopback through its channel server: a client of OpenSSL's own over
// memory buffers runs the handshake frame by frame and reads a service reply.
// Keys are made with the openssl tool in a temporary folder.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "SimController.h"
#include "SimSecure.h"
#include "SimTestClient.h"
#include "support/OpenSslServerPeer.h"
#include "support/SysFileTestSupport.h"

using namespace simctl;

namespace {

// A TLS client that trusts whatever the server shows: the server is under test, not its certificate.
struct PlainTlsClient {
    PlainTlsClient()
    {
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    ~PlainTlsClient()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
    }
    Bytes Output()
    {
        Bytes b;
        uint8_t buf[4096];
        for (int k; (k = BIO_read(out, buf, sizeof(buf))) > 0;)
            b.insert(b.end(), buf, buf + k);
        return b;
    }
    SSL_CTX* ctx;
    SSL* ssl;
    BIO* in;
    BIO* out;
};

// Header fields of a frame, read by hand: magic, header size, byte count, record count, kind.
void ExpectFrameHeader(const Bytes& f, bool big)
{
    ASSERT_GE(f.size(), kSecureHeader);
    auto u16 = [&](size_t at) { return big ? uint16_t(f[at] << 8 | f[at + 1]) : uint16_t(f[at] | f[at + 1] << 8); };
    auto u32 = [&](size_t at) {
        return big ? uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3]
                   : GetU32(&f[at]);
    };
    EXPECT_EQ(u16(0), 0x7557);
    EXPECT_EQ(u16(2), 20);
    EXPECT_EQ(u32(12), f.size() - kSecureHeader);
    EXPECT_NE(u32(16), 0u);
    EXPECT_EQ(f[20], 1);
}

class SimSecure : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new rts::test::TempDir;
        ASSERT_TRUE(rts::test::MakeTestPki(dir_->Path()));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static rts::test::TempDir* dir_;
};
rts::test::TempDir* SimSecure::dir_ = nullptr;

TEST_P(SimSecure, EveryFrameGetsOneFrameAndTheRequestItsServiceReply)
{
    const bool big = GetParam();
    Config cfg;
    cfg.bigEndian = big;
    cfg.tlsCert = *dir_ / "server.pem";
    cfg.tlsKey = *dir_ / "server.key";
    SimController sim(cfg);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    simtest::TestClient link;
    ASSERT_TRUE(link.Connect(sim.Port()));
    simtest::TestChannel ch(link, sim.Address());
    ASSERT_TRUE(ch.Open());

    PlainTlsClient tls;
    int frames = 0;
    while (!SSL_is_init_finished(tls.ssl) && frames < 5) {
        SSL_do_handshake(tls.ssl);
        Bytes flight = tls.Output();
        if (flight.empty())
            break;
        auto answer = ch.Exchange(BuildSecureFrame(flight, CountTlsRecords(flight), big));
        ASSERT_TRUE(answer) << "frame " << frames;
        ExpectFrameHeader(*answer, big);
        BIO_write(tls.in, answer->data() + kSecureHeader, int(answer->size() - kSecureHeader));
        ++frames;
        SSL_do_handshake(tls.ssl);
    }
    ASSERT_TRUE(SSL_is_init_finished(tls.ssl));
    EXPECT_EQ(frames, 2) << "hello, then key exchange and Finished";
    EXPECT_EQ(SSL_version(tls.ssl), TLS1_2_VERSION);

    // device identification: a bare header in the controller's byte order
    Bytes req = big ? Bytes{0xCD, 0x55, 0x00, 0x10, 0x00, 0x01, 0x00, 0x01}
                    : Bytes{0x55, 0xCD, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00};
    req.insert(req.end(), 12, 0);
    ASSERT_EQ(SSL_write(tls.ssl, req.data(), int(req.size())), int(req.size()));
    Bytes record = tls.Output();
    auto answer = ch.Exchange(BuildSecureFrame(record, CountTlsRecords(record), big));
    ASSERT_TRUE(answer);
    ExpectFrameHeader(*answer, big);
    BIO_write(tls.in, answer->data() + kSecureHeader, int(answer->size() - kSecureHeader));
    uint8_t buf[4096];
    int n = SSL_read(tls.ssl, buf, sizeof(buf));
    ASSERT_GT(n, 20);
    EXPECT_EQ(big ? (buf[4] << 8 | buf[5]) : (buf[4] | buf[5] << 8), 0x81) << "the reply group";
    EXPECT_EQ(sim.GetStats().services, 1u);

    // a plain service still gets its plain answer beside the frames
    auto plain = ch.Exchange(req);
    ASSERT_TRUE(plain);
    EXPECT_EQ(big ? ((*plain)[4] << 8 | (*plain)[5]) : ((*plain)[4] | (*plain)[5] << 8), 0x81);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, SimSecure, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("BigEndian") : std::string("Little"); });

TEST(SimSecureSettings, MissingKeyFilesStopTheControllerFromListening)
{
    Config cfg;
    EXPECT_TRUE(ApplySetting(cfg, "tlsCert", "/nonexistent/cert.pem"));
    EXPECT_TRUE(ApplySetting(cfg, "tlsKey", "/nonexistent/key.pem"));
    SimController sim(cfg);
    std::string error;
    EXPECT_FALSE(sim.Listen(&error));
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

} // namespace
