#pragma once

// A throw-away public key infrastructure for tests over 127.0.0.1.
//
// TestCa::make() creates a fresh temporary folder holding, as PEM files:
//   - a trusted certificate authority (certificate and key),
//   - a server certificate for "localhost" (SAN DNS:localhost and IP:127.0.0.1) signed by it,
//   - a second, unrelated authority and a "localhost" certificate signed by that one, for
//     tests where the peer must be refused as untrusted.
// The folder and every file in it are removed when the TestCa is destroyed.
// Failures throw std::runtime_error (this is test code only).

#include <filesystem>
#include <string>
#include <vector>

namespace testkit::tls {

struct CertFiles {
  std::filesystem::path cert;  // PEM certificate
  std::filesystem::path key;   // PEM private key (unencrypted PKCS#8)
};

class TestCa {
 public:
  static TestCa make();

  TestCa(TestCa&& other) noexcept;
  TestCa& operator=(TestCa&&) = delete;
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

  const std::filesystem::path& dir() const { return dir_; }

  // The trusted authority: give ca().cert to a client as its extra trust anchor.
  const CertFiles& ca() const { return ca_; }
  // "localhost", DNS:localhost and IP:127.0.0.1, signed by ca().
  const CertFiles& server() const { return server_; }
  // An unrelated authority, and a "localhost" certificate it signed.
  const CertFiles& untrusted_ca() const { return untrusted_ca_; }
  const CertFiles& untrusted_server() const { return untrusted_server_; }

  // Issues a further leaf certificate signed by ca() for the given DNS names and IP
  // addresses; written next to the others as <name>.pem / <name>.key.
  CertFiles issue(const std::string& name, const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ip_addresses) const;

 private:
  TestCa() = default;

  std::filesystem::path dir_;
  CertFiles ca_;
  CertFiles server_;
  CertFiles untrusted_ca_;
  CertFiles untrusted_server_;
};

// Whole file as text (for peers that take PEM from memory).
std::string read_file(const std::filesystem::path& path);

}  // namespace testkit::tls
