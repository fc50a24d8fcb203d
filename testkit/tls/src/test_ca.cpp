/*
 * Builds throw-away certificate authorities and leaf certificates with OpenSSL and writes each one
 * as a PEM certificate and key pair into a temporary folder. make() creates the folder, then two
 * self-signed authorities, each with one localhost leaf, by passing the authority's certificate
 * and key to make_cert as its issuer. issue() reloads the trusted authority from its files to sign
 * further leaves. Every helper throws through fail on an OpenSSL or file error. The destructor
 * removes the folder unless a move emptied its path.
 */
#include "testkit/tls/test_ca.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace testkit::tls {
namespace {

// These deleters release keys, certificates and FILE handles even when fail throws partway through
// building them.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

Key make_key() {
  // One call makes an EC key on the P-256 curve; a null result means generation failed.
  Key key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  if (!key) fail("key generation failed");
  return key;
}

// The context carries both issuer and subject, so "hash" and "keyid:always" are computed from the
// right keys. X509_add_ext stores its own copy, which is why the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Self-signed when issuer/issuer_key are null.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, bool is_ca, X509* issuer, EVP_PKEY* issuer_key,
               const std::string& subject_alt_names) {
  Cert cert{X509_new()};
  if (!cert) fail("X509_new failed");
  // The value 2 means X.509 v3, the version that can carry extensions.
  X509_set_version(cert.get(), 2);

  // Sixteen random bytes become the serial number. Clearing the top bit keeps it a positive ASN.1
  // INTEGER: a first byte of 0xff becomes 0x7f.
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);

  // Validity runs from one hour in the past to thirty days ahead, so a peer whose clock is
  // slightly behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tessiv2 tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own signer, so its issuer name equals its subject name and
  // its authority key identifier names its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // An authority may only sign certificates and revocation lists. A leaf is marked CA:FALSE for
  // server authentication and gets subject alternative names only when some are given.
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!subject_alt_names.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, subject_alt_names);
  }
  // The issuer's key signs; with no issuer the certificate's own key does.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) fail("signing failed");
  return cert;
}

std::unique_ptr<FILE, FileClose> open_for_write(const std::filesystem::path& path) {
  std::unique_ptr<FILE, FileClose> f{std::fopen(path.c_str(), "wb")};
  if (!f) fail("cannot write " + path.string());
  return f;
}

// Each inner scope closes its FILE, flushing the PEM, before the next file is written.
CertFiles write_pair(const std::filesystem::path& dir, const std::string& name, X509* cert, EVP_PKEY* key) {
  CertFiles files{dir / (name + ".pem"), dir / (name + ".key")};
  {
    auto f = open_for_write(files.cert);
    if (PEM_write_X509(f.get(), cert) != 1) fail("cannot write certificate");
  }
  {
    auto f = open_for_write(files.key);
    // The null cipher writes the key unencrypted.
    if (PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("cannot write key");
  }
  return files;
}

Key read_key(const std::filesystem::path& path) {
  std::unique_ptr<FILE, FileClose> f{std::fopen(path.c_str(), "rb")};
  if (!f) fail("cannot read " + path.string());
  Key key{PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr)};
  if (!key) fail("cannot parse key " + path.string());
  return key;
}

Cert read_cert(const std::filesystem::path& path) {
  std::unique_ptr<FILE, FileClose> f{std::fopen(path.c_str(), "rb")};
  if (!f) fail("cannot read " + path.string());
  Cert cert{PEM_read_X509(f.get(), nullptr, nullptr, nullptr)};
  if (!cert) fail("cannot parse certificate " + path.string());
  return cert;
}

std::string san_list(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  std::string out;
  for (const auto& n : dns_names) out += (out.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ip_addresses) out += (out.empty() ? "" : ",") + std::string("IP:") + ip;
  return out;
}

}  // namespace

TestCa TestCa::make() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessiv-tls-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in pattern in place, so pattern then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary folder");

  TestCa pki;
  pki.dir_ = pattern;

  Key ca_key = make_key();
  // Each authority must exist before its leaf, because make_cert needs both its certificate and
  // its key.
  Cert ca = make_cert(ca_key.get(), "tessiv2 test CA", true, nullptr, nullptr, "");
  pki.ca_ = write_pair(pki.dir_, "ca", ca.get(), ca_key.get());

  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), "localhost", false, ca.get(), ca_key.get(), "DNS:localhost,IP:127.0.0.1");
  pki.server_ = write_pair(pki.dir_, "server", server.get(), server_key.get());

  Key other_ca_key = make_key();
  Cert other_ca = make_cert(other_ca_key.get(), "unrelated test CA", true, nullptr, nullptr, "");
  pki.untrusted_ca_ = write_pair(pki.dir_, "untrusted-ca", other_ca.get(), other_ca_key.get());

  Key other_key = make_key();
  Cert other =
      make_cert(other_key.get(), "localhost", false, other_ca.get(), other_ca_key.get(), "DNS:localhost,IP:127.0.0.1");
  pki.untrusted_server_ = write_pair(pki.dir_, "untrusted-server", other.get(), other_key.get());
  return pki;
}

CertFiles TestCa::issue(const std::string& name, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses) const {
  // The authority is read back from its PEM files, since the object keeps only paths.
  Key ca_key = read_key(ca_.key);
  Cert ca = read_cert(ca_.cert);
  Key key = make_key();
  // The common name is the first DNS name, or the file name when there are no DNS names.
  std::string cn = dns_names.empty() ? name : dns_names.front();
  Cert cert = make_cert(key.get(), cn, false, ca.get(), ca_key.get(), san_list(dns_names, ip_addresses));
  return write_pair(dir_, name, cert.get(), key.get());
}

TestCa::TestCa(TestCa&& other) noexcept
    : dir_(std::move(other.dir_)),
      ca_(std::move(other.ca_)),
      server_(std::move(other.server_)),
      untrusted_ca_(std::move(other.untrusted_ca_)),
      untrusted_server_(std::move(other.untrusted_server_)) {
  // A cleared path makes the moved-from destructor skip removal, so only the new owner deletes the
  // folder.
  other.dir_.clear();
}

TestCa::~TestCa() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(dir_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Unlike the destructor, this throws through fail when the file cannot be opened.
  if (!in) fail("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testkit::tls
