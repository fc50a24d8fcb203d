/*
 * Builds GnuTLS credentials and TLS 1.3 sessions prepared for ngtcp2, and turns GnuTLS results
 * into Error values or readable text. Credentials are loaded once and shared by pointer among
 * sessions. Each session gets ngtcp2's QUIC setup, then priorities, credentials and a single ALPN,
 * plus name checks for clients or an ALPN hook for servers. It also stores conn_ref as the session
 * pointer, so ngtcp2's callbacks can find the connection. A failure after gnutls_init frees the
 * half-built session before returning. After the handshake, selected_alpn, verification_failure
 * and alert_text describe what happened.
 */
#include "tls.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace platform::quic::detail {
namespace {

// TLS 1.3 only; the middlebox compatibility mode has no place in QUIC.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Appends GnuTLS's own message for rv, e.g. "cannot set ALPN: " followed by that text.
Error tls_error(const std::string& what, int rv) { return Error{ErrorKind::Tls, what + ": " + gnutls_strerror(rv)}; }

// Exactly one protocol is passed (count 1). The const_cast is there only because gnutls_datum_t
// holds a non-const pointer.
Result<void> set_alpn(gnutls_session_t session, const std::string& alpn, unsigned flags) {
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  int rv = gnutls_alpn_set_protocols(session, &proto, 1, flags);
  if (rv != 0) return tl::unexpected(tls_error("cannot set ALPN", rv));
  return {};
}

// GnuTLS accepts a client that offers no ALPN at all even with GNUTLS_ALPN_MANDATORY; refuse
// it here, once the client hello has been read.
int require_alpn(gnutls_session_t session, unsigned, unsigned when, unsigned, const gnutls_datum_t*) {
  // The hook fires both before and after the client hello is processed, and only the later call
  // can see whether a protocol was chosen. Returning the error aborts the handshake.
  if (when != GNUTLS_HOOK_POST) return 0;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

}  // namespace

// If allocation fails, cred_ stays null; both factories check get() for that.
TlsCredentials::TlsCredentials() { gnutls_certificate_allocate_credentials(&cred_); }
TlsCredentials::~TlsCredentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<TlsCredentials>> client_credentials(const std::string& extra_ca_file) {
  auto cred = std::make_shared<TlsCredentials>();
  if (cred->get() == nullptr) return tl::unexpected(Error{ErrorKind::Tls, "out of memory"});
  // The system store is loaded first and the extra file adds to it. rv counts the certificates
  // loaded, so 0 from the extra file means it held none and is reported as InvalidArgument, while
  // a negative value is a GnuTLS error.
  int rv = gnutls_certificate_set_x509_system_trust(cred->get());
  if (rv < 0) return tl::unexpected(tls_error("cannot load the system trust store", rv));
  if (!extra_ca_file.empty()) {
    rv = gnutls_certificate_set_x509_trust_file(cred->get(), extra_ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv <= 0)
      return tl::unexpected(rv == 0 ? Error{ErrorKind::InvalidArgument, "no certificate in " + extra_ca_file}
                                    : tls_error("cannot load CA file " + extra_ca_file, rv));
  }
  return cred;
}

Result<std::shared_ptr<TlsCredentials>> server_credentials(const std::string& cert_file, const std::string& key_file) {
  auto cred = std::make_shared<TlsCredentials>();
  if (cred->get() == nullptr) return tl::unexpected(Error{ErrorKind::Tls, "out of memory"});
  // The certificate chain and its private key are read from two separate PEM files.
  int rv = gnutls_certificate_set_x509_key_file(cred->get(), cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv < 0) return tl::unexpected(tls_error("cannot load certificate " + cert_file + " / " + key_file, rv));
  return cred;
}

Result<gnutls_session_t> client_session(const TlsCredentials& credentials, const std::string& server_name,
                                        const std::string& alpn, ngtcp2_crypto_conn_ref* conn_ref) {
  gnutls_session_t session = nullptr;
  // QUIC carries no EndOfEarlyData message, so GnuTLS must not expect one.
  int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tl::unexpected(tls_error("gnutls_init", rv));
  // Every failure from here on goes through fail, so the session is deinitialised exactly once.
  auto fail = [&](Error e) -> Result<gnutls_session_t> {
    gnutls_deinit(session);
    return tl::unexpected(std::move(e));
  };
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
    return fail(Error{ErrorKind::Tls, "cannot configure the TLS session for QUIC"});
  if ((rv = gnutls_priority_set_direct(session, kPriorities, nullptr)) != 0)
    return fail(tls_error("cannot set TLS priorities", rv));
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.get())) != 0)
    return fail(tls_error("cannot set credentials", rv));
  // Flags 0: the client only offers the protocol. The server side uses GNUTLS_ALPN_MANDATORY.
  if (auto r = set_alpn(session, alpn, 0); !r) return fail(r.error());
  // SNI carries host names only; an IP literal is checked against the certificate's IP SAN.
  if (!is_ip_literal(server_name)) {
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rv != 0) return fail(tls_error("cannot set server name", rv));
  }
  // Without this GnuTLS checks neither the chain nor the name during the handshake. GnuTLS keeps
  // the pointer, so the caller's string must outlive the session.
  gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
  // ngtcp2's GnuTLS callbacks read this pointer to reach the connection.
  gnutls_session_set_ptr(session, conn_ref);
  return session;
}

Result<gnutls_session_t> server_session(const TlsCredentials& credentials, const std::string& alpn,
                                        ngtcp2_crypto_conn_ref* conn_ref) {
  gnutls_session_t session = nullptr;
  int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tl::unexpected(tls_error("gnutls_init", rv));
  auto fail = [&](Error e) -> Result<gnutls_session_t> {
    gnutls_deinit(session);
    return tl::unexpected(std::move(e));
  };
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0)
    return fail(Error{ErrorKind::Tls, "cannot configure the TLS session for QUIC"});
  if ((rv = gnutls_priority_set_direct(session, kPriorities, nullptr)) != 0)
    return fail(tls_error("cannot set TLS priorities", rv));
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.get())) != 0)
    return fail(tls_error("cannot set credentials", rv));
  // GNUTLS_ALPN_MANDATORY refuses a different offered protocol. The hook registered next covers a
  // client that offers none.
  if (auto r = set_alpn(session, alpn, GNUTLS_ALPN_MANDATORY); !r) return fail(r.error());
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  gnutls_session_set_ptr(session, conn_ref);
  return session;
}

// Returns an empty string when nothing was negotiated.
std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// A status of 0 yields an empty string. The printed status is copied, freed with gnutls_free, and
// stripped of trailing spaces and NUL bytes before the prefix is added.
std::string verification_failure(gnutls_session_t session) {
  unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status == 0) return {};
  gnutls_datum_t text{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) != 0)
    return "certificate verification failed";
  std::string out(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
  return "certificate verification failed: " + out;
}

// For a code GnuTLS has no name for, the result is just "TLS alert N". Otherwise it is the name
// followed by "(TLS alert N)".
std::string alert_text(unsigned alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  std::string code = "TLS alert " + std::to_string(alert);
  return name != nullptr ? std::string(name) + " (" + code + ")" : code;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace platform::quic::detail
