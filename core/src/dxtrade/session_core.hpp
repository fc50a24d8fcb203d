// What a DXtrade session holds besides its two locked fields. Internal to the adapter.
#pragma once

#include <memory>
#include <string>

#include "http_agent.hpp"
#include "session_stop.hpp"
#include "tessiv_core/dxtrade/envelope.hpp"
#include "tessiv_core/dxtrade/session.hpp"

namespace tessiv_core::dxtrade {

struct SessionCore {
  std::unique_ptr<HttpAgent> agent;
  std::string base_url;     // no trailing "/"
  std::string csrf_token;   // empty when the login page had none
  std::string tracking_id;  // empty when the push stream gave none
  std::chrono::milliseconds precheck_timeout{std::chrono::seconds(3)};
  std::shared_ptr<SessionStop> stop = std::make_shared<SessionStop>();  // shared with the reader
};

HttpAgentOptions agent_options(const ConnectOptions& options);

// Takes every Set-Cookie line of a reply into the jar.
void merge_reply_cookies(CookieJar& jar, const HttpReply& reply);

// Error::not_sent(what): the operation was not sent because the session had been stopped.
Error not_sent_error(std::string_view what);

// The error of a failed transfer of the operation `what` ("Order", "Cancel", ...): not sent
// after the session's stop (Error::not_sent), aborted under way by it (Error::broker), or the
// client's description (Error::http).
Error transport_error(const TransportError& e, std::string_view what);

// The reply when its status is below 400; otherwise the error of the general conversion.
Result<HttpReply> expect_success(tl::expected<HttpReply, TransportError> sent, const std::string& url,
                                 std::string_view what = "Request");

// The reply body as text, or Error::Io when it is not UTF-8.
Result<std::string> body_text(const HttpReply& reply);

namespace auth {

// Posts the account switch with the session's headers (all but the tracking id) and merges the
// reply's cookies into `jar`. A refused switch (status 400 or above) is an Error::Http.
Result<void> switch_account(const HttpAgent& agent, const std::string& base_url, const std::string& csrf_token,
                            const std::string& account_id, CookieJar& jar);

}  // namespace auth

}  // namespace tessiv_core::dxtrade
