// The one error value of the broker core. Nothing in the core throws across its interfaces:
// fallible operations return Result<T>, and callers show errors by their display text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace tessiv_core {

class Error {
 public:
  enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard, Broker };

  static Error config(std::string text) { return Error(Kind::Config, std::move(text)); }
  static Error login(std::string text) { return Error(Kind::Login, std::move(text)); }
  static Error http(std::string text) { return Error(Kind::Http, std::move(text)); }
  static Error websocket(std::string text) { return Error(Kind::WebSocket, std::move(text)); }
  // The JSON reader's own message text (e.g. nlohmann::json::exception::what()).
  static Error json(std::string reader_message) { return Error(Kind::Json, std::move(reader_message)); }
  static Error io(std::string os_message) { return Error(Kind::Io, std::move(os_message)); }
  static Error io(const std::error_code& ec) { return Error(Kind::Io, ec.message()); }
  // A failure of the broker or of the link to it (not of the configuration): "broker error: {}".
  static Error broker(std::string text) { return Error(Kind::Broker, std::move(text)); }
  // An order, cancel or close that was not sent because its session had been stopped.
  static Error not_sent(std::string_view what) {
    return broker(std::string(what) + " not sent: the broker session has ended");
  }
  static Error live_account_guard(std::string account, std::optional<bool> paper_money);

  Kind kind() const { return kind_; }
  // Payload text of the text variants; the account id for LiveAccountGuard.
  const std::string& text() const { return text_; }
  const std::optional<bool>& paper_money() const { return paper_money_; }

  // The user-facing display text.
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<bool> paper_money_;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// What an HTTP client reports when a request fails, independent of the client library.
struct HttpFailure {
  // Set when the server answered with an error status; the URL and body belong to that reply.
  std::optional<long> status;
  std::string url;
  std::string body;  // raw bytes of the reply body; need not be valid UTF-8
  bool body_readable = true;
  // The client's own message for failures without a reply (resolution, connection, TLS, ...).
  std::string message;
};

// Converts an HTTP client failure: "HTTP {status} from {url}: {body}" for a status error (an
// unreadable or non-UTF-8 body counts as empty), otherwise the client's own message.
Error from_http_failure(const HttpFailure& failure);

}  // namespace tessiv_core
