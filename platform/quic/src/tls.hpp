#pragma once

// GnuTLS side of the transport: credentials and TLS 1.3 sessions wired to ngtcp2.

#include <memory>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/quic/types.hpp"

namespace platform::quic::detail {

class TlsCredentials {
 public:
  TlsCredentials();
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// System trust store plus an optional extra PEM file of trust anchors.
Result<std::shared_ptr<TlsCredentials>> client_credentials(const std::string& extra_ca_file);
// Certificate chain and key for a server.
Result<std::shared_ptr<TlsCredentials>> server_credentials(const std::string& cert_file, const std::string& key_file);

// TLS 1.3 client session: checks the chain and `server_name` (host name or IP literal),
// sends SNI only for a host name, offers exactly `alpn`.
Result<gnutls_session_t> client_session(const TlsCredentials& credentials, const std::string& server_name,
                                        const std::string& alpn, ngtcp2_crypto_conn_ref* conn_ref);
// TLS 1.3 server session serving exactly `alpn`; clients offering no ALPN or another one
// are refused during the handshake.
Result<gnutls_session_t> server_session(const TlsCredentials& credentials, const std::string& alpn,
                                        ngtcp2_crypto_conn_ref* conn_ref);

// The application protocol the handshake settled on ("" when none).
std::string selected_alpn(gnutls_session_t session);
// Why certificate verification failed, or "" if it did not.
std::string verification_failure(gnutls_session_t session);
// Text for a TLS alert code.
std::string alert_text(unsigned alert);

bool is_ip_literal(const std::string& host);

}  // namespace platform::quic::detail
