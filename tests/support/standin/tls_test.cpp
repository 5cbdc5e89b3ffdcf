// The stand-in over TLS with the certificates of TestPKI: the good one is accepted by a verifying
// client, each bad one is refused for its own reason, and the TLS 1.1-only mode really is.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "support/standin/pki.hpp"
#include "support/standin/relay.hpp"
#include "support/standin/selftest_client.hpp"

namespace standin {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;

// The PKI is shared: SetUpTestSuite makes it once before the first test and TearDownTestSuite
// drops it after the last, so tests may read its files but must not change them.
class StandinTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<TestPKI>();
    ASSERT_FALSE(pki_->Status()) << pki_->Status().Text();
  }
  static void TearDownTestSuite() { pki_.reset(); }

  // A fatal failure here keeps the test body from running, so the bodies use pki_ without checking
  // it again.
  void SetUp() override {
    ASSERT_TRUE(pki_);
    ASSERT_FALSE(pki_->Status()) << pki_->Status().Text();
  }

  static StartOptions Tls(const CertFiles& files) {
    return StartOptions{.tls = true, .certFile = files.cert, .keyFile = files.key};
  }

  static TestClient::Options Verifying(std::string host) {
    return TestClient::Options{.tls = true, .host = std::move(host), .caFile = pki_->CaFile()};
  }

  // Waits a bounded time for the stand-in to count a failed TLS handshake.
  static bool WaitTlsFailure(const Relay& relay) {
    // The client can see its own failure before the relay has counted one, hence the polling: at
    // most 500 sleeps of 10 ms, about 5 s, ending at the first failure counted.
    for (int i = 0; i < 500 && relay.TlsFailures() == 0; ++i) std::this_thread::sleep_for(10ms);
    return relay.TlsFailures() > 0;
  }

  static std::unique_ptr<TestPKI> pki_;
};

std::unique_ptr<TestPKI> StandinTlsTest::pki_;

TEST_F(StandinTlsTest, ServerCertificateIsTrustedForLocalhostAndLoopbackAddress) {
  Relay relay;
  auto err = relay.Start(Tls(pki_->Server()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(relay.Url("localhost"), "wss://localhost:" + std::to_string(relay.Port()));

  // One relay and one certificate serve both rounds, so the certificate has to be valid for the
  // DNS name and for the IP address.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TestClient client;
    err = client.Connect(relay.Port(), Verifying(host), kWait);
    ASSERT_FALSE(err) << err.Text();
    auto conn = relay.Accept(kWait);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Request().Find("Host"), host);

    ASSERT_TRUE(conn->Send("over tls"));
    auto got = client.Read(kWait);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "over tls");
    ASSERT_FALSE(client.Write("back", false, kWait));
    EXPECT_EQ(conn->Receive(kWait), "back");

    ASSERT_TRUE(conn->Close(1000, "done"));
    // The client's event loop runs only inside its calls, so this failing read is also what takes
    // in the close frame and lets the closing handshake finish; WaitClosed depends on it.
    EXPECT_FALSE(client.Read(kWait));
    auto closed = conn->WaitClosed(kWait);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1000);
    EXPECT_TRUE(conn->WaitDisconnected(kWait));
  }
  EXPECT_EQ(relay.TlsFailures(), 0u);
}

TEST_F(StandinTlsTest, BadCertificatesAreRefusedForTheirOwnReason) {
  struct Case {
    const char* name;
    // Refers to an object owned by the shared pki_, which outlives the table.
    const CertFiles& files;
    const char* host;
    long verifyResult;
  };
  // WrongHost appears twice because OpenSSL reports a mismatch differently for a DNS name and for
  // an IP address.
  const Case cases[] = {
      {"wrong host", pki_->WrongHost(), "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {"wrong address", pki_->WrongHost(), "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"expired", pki_->Expired(), "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
      {"self-signed", pki_->SelfSigned(), "localhost", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    ASSERT_FALSE(relay.Start(Tls(c.files)));
    TestClient client;
    EXPECT_TRUE(client.Connect(relay.Port(), Verifying(c.host), kWait));
    // A failed Connect alone could have other causes; the exact OpenSSL code ties the refusal to
    // the defect under test.
    EXPECT_EQ(client.VerifyResult(), c.verifyResult);
    EXPECT_TRUE(WaitTlsFailure(relay));
    // The failed handshake has been counted by now, so a short wait is enough to show that no
    // connection was handed out.
    EXPECT_FALSE(relay.Accept(10ms));
  }
}

TEST_F(StandinTlsTest, Tls11OnlyModeSpeaksNothingNewer) {
  Relay relay;
  StartOptions options = Tls(pki_->Server());
  options.tls11Only = true;
  ASSERT_FALSE(relay.Start(options));

  TestClient modern;
  // allowTls11 is left false, so this client offers TLS 1.2 at the lowest and the two sides share
  // no version.
  EXPECT_TRUE(modern.Connect(relay.Port(), Verifying("localhost"), kWait));
  EXPECT_TRUE(WaitTlsFailure(relay));

  // A client that still accepts TLS 1.1 gets through, so the server does speak it.
  TestClient old;
  auto opts = Verifying("localhost");
  opts.allowTls11 = true;
  auto err = old.Connect(relay.Port(), opts, kWait);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(relay.Accept(kWait));
}

// Uses a TestPKI of its own rather than the fixture's, since the object has to be destroyed inside
// the test; dir is declared outside the block to outlive it.
TEST(StandinPki, FilesGoWithTheObject) {
  std::string dir;
  {
    TestPKI pki;
    ASSERT_FALSE(pki.Status()) << pki.Status().Text();
    dir = pki.Dir();
    for (const auto* f : {&pki.Server(), &pki.WrongHost(), &pki.NameInCNOnly(), &pki.Expired(),
                          &pki.SelfSigned()}) {
      EXPECT_TRUE(std::filesystem::exists(f->cert)) << f->cert;
      EXPECT_TRUE(std::filesystem::exists(f->key)) << f->key;
    }
    EXPECT_TRUE(std::filesystem::exists(pki.CaFile()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace standin
