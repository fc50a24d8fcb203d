// A logged-in DXtrade web platform session: the cookie jar, the browser header lists, the
// session handle with its REST operations, and the connect that builds it all.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessiv_core/broker.hpp"
#include "tessiv_core/config.hpp"
#include "tessiv_core/credential_store.hpp"
#include "tessiv_core/error.hpp"

namespace tessiv_core::dxtrade {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Browser identification sent with every request.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
inline constexpr std::string_view kBrandList = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view kPlatform = R"("Linux")";

// The session cookies: one value per name (exact, case-sensitive), no attributes kept.
class CookieJar {
 public:
  // Takes every Set-Cookie value of one reply, in the order received (a later one wins).
  void merge_from_response(const std::vector<std::string>& set_cookie_values);
  // The value of the Cookie header: "name=value" pairs joined by "; "; empty for an empty jar.
  std::string to_header_string() const;
  const std::map<std::string, std::string>& cookies() const { return cookies_; }

 private:
  std::map<std::string, std::string> cookies_;
};

// The headers of the login page load.
HeaderList navigation_headers();

// Which of the optional rows of the request header list a request carries.
struct RequestHeaderRows {
  bool csrf = true;
  bool tracking_id = true;
};
// The request headers in their fixed order, from the given session values.
HeaderList request_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                           std::string_view cookie_header, RequestHeaderRows rows = {});

// The CSRF token of the login page: the text after the first content=" that follows the first
// name="csrf", up to the next double quote. Only visible ASCII of at most 512 bytes is taken as a
// token (it goes into a header); anything else gives the empty text.
std::string extract_csrf_token(std::string_view page);

// Timings of the push stream; tests scale them down.
struct PushTimings {
  std::chrono::milliseconds collect_read_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds collect_window{std::chrono::seconds(12)};
  std::chrono::milliseconds window_after_accounts{std::chrono::seconds(3)};
  std::chrono::milliseconds stream_read_timeout{std::chrono::seconds(5)};
  // Keep-alive of the live stream (standard WebSocket pings, which any conforming server
  // answers): after this long without anything from the platform a ping goes out, and again
  // after each further such span...
  std::chrono::milliseconds keepalive_ping_after{std::chrono::seconds(10)};
  // ...and when nothing at all (message, ping or pong) has arrived for this long, the link is
  // taken as lost: a platform gone unreachable behind a proxy sends no close and no reset.
  std::chrono::milliseconds keepalive_limit{std::chrono::seconds(25)};
  // TCP connect, TLS and WebSocket opening handshake together.
  std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};
};

// Settings of a connect beyond the configuration; the defaults are those of the real platform.
struct ConnectOptions {
  CredentialStore* credentials = nullptr;  // null: the system's credential store
  std::optional<std::string> ca_file;      // PEM trust anchors in place of the system's (tests)
  PushTimings push;
  std::chrono::milliseconds switch_pause{std::chrono::seconds(2)};
  std::chrono::milliseconds http_total_timeout{std::chrono::seconds(60)};
  // Time limit of an order's pre-check request: its outcome is only reported, so a stalled
  // pre-check must not hold the order back for the whole transfer limit.
  std::chrono::milliseconds order_precheck_timeout{std::chrono::seconds(3)};
  std::chrono::milliseconds http_low_speed_window{std::chrono::seconds(30)};
  std::size_t http_max_body_bytes = std::size_t{64} << 20;  // larger replies fail with Error::Http
};

struct SessionCore;  // the HTTP agent and the fixed values of a session

// One logged-in session, shared between the trading service's worker threads.
class DxTradeHandle final : public BrokerHandle {
 public:
  DxTradeHandle(std::shared_ptr<const SessionCore> core, CookieJar jar, std::optional<std::string> account_id);
  ~DxTradeHandle() override;

  Result<std::string> place_order(const std::string& symbol, const std::string& side, const std::string& order_type,
                                  double quantity, std::optional<double> price, const std::string& tif,
                                  std::optional<std::string> position_effect,
                                  std::optional<std::string> instrument_id) override;
  Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
  Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  Result<void> switch_account(const std::string& account_id) override;
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  std::string_view broker_name() const override { return "dxtrade"; }
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                    const std::string& destination) override;
  Result<void> accept_short_locate(const std::string& locate_id) override;
  Result<void> decline_short_locate(const std::string& locate_id) override;
  // From the stop on, nothing more is sent: operations not yet on the wire fail with
  // Error::not_sent, transfers under way are aborted, and the push stream's reader ends without
  // announcing a lost link. Never waits.
  void stop() noexcept override;
  void disconnect() override;
  bool stopped() const noexcept;

  // The full request header list of a REST operation, cookies as they are now.
  HeaderList auth_headers() const;
  const std::string& base_url() const;
  const std::string& csrf_token() const;
  const std::string& tracking_id() const;
  std::optional<std::string> account_id() const;
  CookieJar cookies() const;

 private:
  std::shared_ptr<const SessionCore> core_;
  mutable std::mutex jar_mu_;
  CookieJar jar_;
  mutable std::mutex account_mu_;
  std::optional<std::string> account_id_;
};

// Logs in under config.broker.base_url with the stored credentials, collects the initial state
// from the push stream, selects the configured account and checks it against the live-account
// guard. Blocking; nothing of a failed connect survives.
Result<BrokerSession> connect(const Config& config);
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options);

}  // namespace tessiv_core::dxtrade
