/*
 * Formats Error values as prefixed messages and builds HTTP errors from a failed request's status,
 * URL and body.
 */
#include "tessiv_core/error.hpp"

#include <platform/text/utf8.hpp>

namespace tessiv_core {

Error Error::live_account_guard(std::string account, std::optional<bool> paper_money) {
  Error e(Kind::LiveAccountGuard, std::move(account));
  e.paper_money_ = paper_money;
  return e;
}

// The final return is reached only for a kind_ outside the listed enumerators. The guard message
// renders paper_money as None, Some(true) or Some(false).
std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Config:
      return "config error: " + text_;
    case Kind::Login:
      return "login failed: " + text_;
    case Kind::Http:
      return "HTTP error: " + text_;
    case Kind::WebSocket:
      return "WebSocket error: " + text_;
    case Kind::Json:
      return "JSON error: " + text_;
    case Kind::Io:
      return "IO error: " + text_;
    case Kind::Broker:
      return "broker error: " + text_;
    case Kind::LiveAccountGuard: {
      std::string pm = !paper_money_ ? "None" : (*paper_money_ ? "Some(true)" : "Some(false)");
      return "live account guard: account " + text_ + " is not a paper account (paperMoney=" + pm +
             "). Set allow_live = true to trade on live accounts.";
    }
  }
  return text_;
}

Error from_http_failure(const HttpFailure& failure) {
  if (failure.status) {
    std::string body;
    if (failure.body_readable && platform::text::is_valid_utf8(failure.body)) body = failure.body;
    return Error::http("HTTP " + std::to_string(*failure.status) + " from " + failure.url + ": " + body);
  }
  return Error::http(failure.message);
}

}  // namespace tessiv_core
