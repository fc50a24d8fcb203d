/*
 * Connects a broker session in a fixed order: load the base page for its CSRF token, post the
 * credentials, open the push stream, settle the account to trade on, then apply the live-account
 * guard. One HttpAgent and one CookieJar are carried through every step. Each reply's cookies are
 * merged into the jar before its status or body is judged. The jar's cookie string is what lets
 * the push handshake and the later account switch act as the logged-in user. Every failure after
 * the push stream opens closes it before returning.
 */
#include <thread>

#include <platform/text/utf8.hpp>

#include <nlohmann/json.hpp>

#include "session_core.hpp"
#include "tessiv_core/credentials.hpp"
#include "tessiv_core/debug.hpp"
#include "tessiv_core/dxtrade/debug.hpp"
#include "tessiv_core/dxtrade/push_stream.hpp"
#include "url.hpp"

namespace tessiv_core::dxtrade {

namespace auth {

// Posts the account id, percent-encoded into the query string, with the CSRF header and the jar's
// cookies. A transport failure becomes an error naming the step. A reply with status 400 or above
// is logged and turned into an HTTP failure.
Result<void> switch_account(const HttpAgent& agent, const std::string& base_url, const std::string& csrf_token,
                            const std::string& account_id, CookieJar& jar) {
  HttpRequest req;
  req.method = "POST";
  req.url = base_url + "/api/accounts/switch?accountId=" + percent_encode(account_id);
  req.headers = request_headers(base_url, csrf_token, "", jar.to_header_string(), {.csrf = true, .tracking_id = false});
  auto sent = agent.send(req);
  if (!sent) return fail(transport_error(sent.error(), "Account switch"));
  // Cookies are merged before the status check, so a refused switch still updates the jar.
  merge_reply_cookies(jar, *sent);
  if (sent->status >= 400) {
    // The body is logged only when it is valid UTF-8; otherwise the diagnostics line ends with an
    // empty text.
    const std::string body = platform::text::is_valid_utf8(sent->body) ? sent->body : std::string();
    session_debug().always("[auth] switch_account got " + std::to_string(sent->status) + " for account " + account_id +
                           ": " + body);
    return fail(from_http_failure(status_failure(*sent, req.url)));
  }
  return {};
}

}  // namespace auth

namespace {

// Sends a GET to the base URL with navigation headers. It returns the page text that the CSRF
// token is extracted from.
Result<std::string> load_page(const HttpAgent& agent, const std::string& base_url, CookieJar& jar) {
  HttpRequest req;
  req.url = base_url;
  req.headers = navigation_headers();
  auto reply = expect_success(agent.send(req), req.url);
  if (!reply) return fail(reply.error());
  merge_reply_cookies(jar, *reply);
  return body_text(*reply);
}

// The `replace` error handler lets credentials that hold invalid UTF-8 be serialized with
// replacement characters instead of making dump() throw.
Result<void> login(const HttpAgent& agent, const std::string& base_url, const std::string& username,
                   const std::string& password, CookieJar& jar) {
  HttpRequest req;
  req.method = "POST";
  req.url = base_url + "/api/auth/login";
  req.headers = request_headers(base_url, "", "", jar.to_header_string(), {.csrf = false, .tracking_id = false});
  nlohmann::json body = nlohmann::json::object();
  body["password"] = password;
  body["username"] = username;
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto reply = expect_success(agent.send(req), req.url);
  if (!reply) return fail(reply.error());
  merge_reply_cookies(jar, *reply);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(reply->body);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::io(std::string("Failed to read JSON: ") + e.what()));
  }
  const auto ok = nlohmann::json::json_pointer("/loginInfoTO/successful");
  // Success needs /loginInfoTO/successful to be present, boolean and true. A missing field, a
  // string "true" or false all fail, and the whole reply JSON is dumped into the error.
  if (value.contains(ok) && value.at(ok).is_boolean() && value.at(ok).get<bool>()) return {};
  return fail(Error::login("Login failed: " + value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace

Result<BrokerSession> connect(const Config& config) { return connect(config, ConnectOptions{}); }

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
  auto core = std::make_shared<SessionCore>();
  core->agent = std::make_unique<HttpAgent>(agent_options(options));
  core->base_url = lower_case_scheme(trim_base_url(config.broker.base_url));
  // The base URL is checked before any credentials are loaded or any request is sent.
  if (auto ok = check_base_url(core->base_url); !ok) return fail(ok.error());

  auto credentials = options.credentials ? load_credentials(*options.credentials) : load_credentials();
  if (!credentials) return fail(credentials.error());
  const auto& [username, password] = *credentials;

  CookieJar jar;
  auto page = load_page(*core->agent, core->base_url, jar);
  if (!page) return fail(page.error());
  core->csrf_token = extract_csrf_token(*page);
  // Only the token is kept; the page text is cleared once it has been read.
  page->clear();

  if (auto ok = login(*core->agent, core->base_url, username, password, jar); !ok) return fail(ok.error());

  // The jar now holds the cookies set by the login, which open the push stream as the logged-in
  // user.
  auto opened = ws::handshake(core->base_url, jar.to_header_string(), options.push, options.ca_file);
  if (!opened) return fail(opened.error());
  ws::Handshake hs = std::move(*opened);

  // The account to trade on: the configured one, else the platform's current one. The switch is
  // posted either way; a refusal fails the connect.
  std::optional<std::string> desired = config.account.id ? config.account.id : hs.state.current_account_id();
  if (desired) {
    const auto current = hs.state.current_account_id();
    // For example, with current "A" and desired "B", reopen is true. With current "B", the switch
    // is still posted but the first stream is kept.
    const bool reopen = !current || *current != *desired;
    if (auto ok = auth::switch_account(*core->agent, core->base_url, core->csrf_token, *desired, jar); !ok) {
      ws::close(std::move(hs.connection));
      return fail(ok.error());
    }
    // Waits options.switch_pause after the switch before the account state is read again or the
    // stream is reopened.
    std::this_thread::sleep_for(options.switch_pause);
    if (reopen) {
      ws::close(std::move(hs.connection));
      auto again = ws::handshake(core->base_url, jar.to_header_string(), options.push, options.ca_file);
      if (!again) return fail(again.error());
      hs = std::move(*again);
    }
    const auto now_current = hs.state.current_account_id();
    // The account is re-read from the kept or reopened handshake's state. A mismatch or a missing
    // current account fails the connect.
    if (!now_current || *now_current != *desired) {
      ws::close(std::move(hs.connection));
      return fail(Error::login("account switch to " + *desired +
                               " did not take effect: the platform's current account is " +
                               now_current.value_or("none")));
    }
  }

  // Unless live trading is allowed, only an account whose paper_money is exactly true passes. A
  // false or unknown flag fails, and so does a missing account.
  if (!config.account.allow_live) {
    const auto& account = hs.state.current_account();
    if (!account) {
      ws::close(std::move(hs.connection));
      return fail(Error::live_account_guard("unknown", std::nullopt));
    }
    if (account->paper_money != std::optional<bool>(true)) {
      ws::close(std::move(hs.connection));
      return fail(Error::live_account_guard(account->id, account->paper_money));
    }
  }

  core->tracking_id = hs.tracking_id;
  core->precheck_timeout = options.order_precheck_timeout;
  // The stop handle is copied out before `core` is moved into the handle, so the streamer can
  // share it.
  auto stop = core->stop;
  auto handle = std::make_shared<DxTradeHandle>(std::move(core), std::move(jar), hs.state.current_account_id());
  auto streamer = std::make_unique<DxTradeStreamer>(std::move(hs.connection), options.push, std::move(stop));
  return BrokerSession{std::move(hs.state), std::move(handle), std::move(streamer)};
}

}  // namespace tessiv_core::dxtrade
