/*
 * Runs the certificate check on real files made with the openssl tool. The fixture makes them once
 * in a temporary folder; the cases then mix good, mismatched, missing and non-PEM files and
 * compare the returned config and the exact log text. The last test covers the flag per module and
 * needs no files.
 */
#include "server/comm/comm_ssl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "server/comm/safego_test_util.h"

namespace {

using kvtest::LogCapture;
using kvtest::TempDir;

// Certificate pairs made once by the openssl tool: two good pairs, a key
// under a passphrase with its certificate, and a file without PEM data.
class SSLConfigTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share these files and must not change them.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->Path();
    const std::string req = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 -subj /CN=kv ";
    const std::string cmds[] = {
        req + "-nodes -keyout " + d + "/k1.pem -out " + d + "/c1.pem",
        req + "-nodes -keyout " + d + "/k2.pem -out " + d + "/c2.pem",
        req + "-passout pass:secret -keyout " + d + "/kenc.pem -out " + d + "/cenc.pem",
    };
    // After the first failure ok_ stays false and the other commands are skipped. Standard input
    // comes from /dev/null so that the tool cannot wait for an answer.
    for (const auto& c : cmds) ok_ = ok_ && std::system((c + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
    kvtest::WriteFile(d + "/junk.pem", "not a certificate\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A missing or failing openssl tool is reported here, before a test body can fail for a less
  // clear reason.
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }
  static std::string P(const char* name) { return *dir_ / name; }

  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = true;
};

TEST_F(SSLConfigTest, LoadSSLConfigFallsBackToHTTPWithAReason) {
  struct Case {
    const char* name;
    std::string cert, key;
    bool enabled;
    std::string log;  // the whole line after the time prefix; "" for none
  } cases[] = {
      {"good pair", P("c1.pem"), P("k1.pem"), true, ""},
      {"no key configured", P("c1.pem"), "", false, ""},
      {"no cert configured", "", P("k1.pem"), false, ""},
      {"cert missing", P("none.pem"), P("k1.pem"), false,
       "⚠️ [Login] cert file unavailable, fallback to HTTP: " + P("none.pem") + " (stat " + P("none.pem") +
           ": no such file or directory)\n"},
      {"key missing", P("c1.pem"), P("none.pem"), false,
       "⚠️ [Login] key file unavailable, fallback to HTTP: " + P("none.pem") + " (stat " + P("none.pem") +
           ": no such file or directory)\n"},
      {"mismatched key", P("c1.pem"), P("k2.pem"), false,
       "⚠️ [Login] cert/key invalid, fallback to HTTP: tls: private key does not match public key\n"},
      {"cert without PEM data", P("junk.pem"), P("k1.pem"), false,
       "⚠️ [Login] cert/key invalid, fallback to HTTP: tls: failed to find any PEM data in certificate input\n"},
      {"key without PEM data", P("c1.pem"), P("junk.pem"), false,
       "⚠️ [Login] cert/key invalid, fallback to HTTP: tls: failed to find any PEM data in key input\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that a line from one cannot satisfy the next.
    LogCapture log;
    comm::SSLConfig got = comm::LoadSSLConfig("Login", c.cert, c.key);
    EXPECT_EQ(got.enabled, c.enabled);
    // The names must come back even when the config is disabled.
    EXPECT_EQ(got.certFile, c.cert);
    EXPECT_EQ(got.keyFile, c.key);
    std::string text = log.Text();
    // Cuts off the 20 characters of time and blank. A shorter text is compared whole, so a case
    // that expects no log fails on any output.
    EXPECT_EQ(text.size() > 20 ? text.substr(20) : text, c.log);
  }
}

// The key needs a passphrase: the check fails at once instead of asking
// on the terminal.
TEST_F(SSLConfigTest, EncryptedKeyFailsWithoutPrompting) {
  comm::Error err = comm::CheckCertKeyPair(P("cenc.pem"), P("kenc.pem"));
  ASSERT_TRUE(err);
  // Only the prefix is compared, because the reason after it is OpenSSL's own wording.
  EXPECT_TRUE(err.Text().starts_with("tls: ")) << err.Text();
  // A good pair right after the failure shows that no old error leaks into the next check.
  EXPECT_EQ(comm::CheckCertKeyPair(P("c2.pem"), P("k2.pem")), comm::Error());
}

TEST(ModuleSSL, RecordedPerModule) {
  // The map lives as long as the process, so this name must not be recorded by another test in the
  // same binary.
  EXPECT_FALSE(comm::GetModuleSSL("Repeater"));
  comm::SetModuleSSL("SSLProbe", true);
  EXPECT_TRUE(comm::GetModuleSSL("SSLProbe"));
  comm::SetModuleSSL("SSLProbe", false);
  EXPECT_FALSE(comm::GetModuleSSL("SSLProbe"));
}

}  // namespace
