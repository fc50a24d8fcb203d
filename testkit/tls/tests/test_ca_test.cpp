/*
 * Tests for TestCa, which builds a throwaway CA with server certificates and can issue more
 * leaves. One test checks each leaf against a chosen root, as a TLS client checking a server
 * would, so that it succeeds only for the right root and the right name or IP. The other checks
 * that the folder holding the files is gone once the object is destroyed.
 */
#include "testkit/tls/test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace {

using testkit::tls::TestCa;

// Reads the first PEM certificate in the file; nullptr if the file cannot be opened or holds no
// readable certificate. The caller frees the result.
X509* load(const std::filesystem::path& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

// Verifies `leaf` against `anchor` as a TLS client would, for a host name or an IP literal.
bool verifies(const std::filesystem::path& leaf, const std::filesystem::path& anchor, const std::string& host,
              bool host_is_ip) {
  X509* cert = load(leaf);
  X509* root = load(anchor);
  X509_STORE* store = X509_STORE_new();
  // Only the anchor is in the store and no untrusted chain is passed, so the leaf verifies only if
  // that root issued it directly.
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // An IP literal is matched against the certificate's IP addresses, a host name against its DNS
  // names; flags 0 keeps the default matching.
  if (host_is_ip)
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  // The server purpose also makes verification check that the leaf may be used for server
  // authentication.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Only a return of 1 counts as success; 0 and negative errors both count as failure.
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(root);
  X509_free(cert);
  return ok;
}

TEST(TestCa, ChainsAndNamesVerifyOnlyWhereTheyShould) {
  TestCa pki = TestCa::make();
  // A leaf from the same CA for a name the server certificate lacks, used by the "issued leaf"
  // case.
  auto extra = pki.issue("other-host", {"relay.test"}, {});
  struct Case {
    const char* what;
    std::filesystem::path leaf, anchor;
    std::string host;
    bool ip, ok;
  } cases[] = {
      {"server by name", pki.server().cert, pki.ca().cert, "localhost", false, true},
      {"server by IP", pki.server().cert, pki.ca().cert, "127.0.0.1", true, true},
      {"wrong name", pki.server().cert, pki.ca().cert, "example.invalid", false, false},
      {"wrong IP", pki.server().cert, pki.ca().cert, "127.0.0.2", true, false},
      {"unrelated CA", pki.untrusted_server().cert, pki.ca().cert, "localhost", false, false},
      {"unrelated CA own root", pki.untrusted_server().cert, pki.untrusted_ca().cert, "localhost", false, true},
      {"issued leaf", extra.cert, pki.ca().cert, "relay.test", false, true},
  };
  // Streaming c.what labels the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(verifies(c.leaf, c.anchor, c.host, c.ip), c.ok) << c.what;
}

TEST(TestCa, FolderIsRemovedWithTheObject) {
  std::filesystem::path dir;
  {
    TestCa pki = TestCa::make();
    dir = pki.dir();
    // Checks that the private key file was written while the object is alive.
    EXPECT_NE(testkit::tls::read_file(pki.server().key).find("PRIVATE KEY"), std::string::npos);
  }
  // The object went out of scope at the closing brace above, so its folder must be gone.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
