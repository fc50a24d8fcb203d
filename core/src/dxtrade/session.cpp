/*
 * Builds the HTTP side of a DXtrade session: a cookie jar filled from Set-Cookie lines and written
 * back as one Cookie header, browser-like header sets for page loads and for JSON requests, the
 * CSRF token read from the login page, and the conversion of transport and status failures into
 * Error values. DxTradeHandle ties these together. It holds a shared_ptr to a const SessionCore
 * (agent, base URL, token, tracking id, stop) and owns the jar and the current account id, each
 * behind its own mutex. Every request's headers are built from the jar while jar_mu_ is held.
 */
#include "session_core.hpp"

#include <platform/text/utf8.hpp>

namespace tessiv_core::dxtrade {

namespace {

// Returns a view into the caller's text, so the result is only valid while that text lives.
std::string_view trim_unicode_space(std::string_view s) {
  // ASCII white space and the no-break and other Unicode spaces a server might send.
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  auto is_ascii_ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Repeats whole passes until one removes nothing. A listed space can sit behind ASCII white
  // space, or behind an entry checked earlier in the list, and is only exposed once that is gone.
  for (bool changed = true; changed;) {
    changed = false;
    while (!s.empty() && is_ascii_ws(s.front())) s.remove_prefix(1), changed = true;
    while (!s.empty() && is_ascii_ws(s.back())) s.remove_suffix(1), changed = true;
    for (auto m : kMulti) {
      if (s.starts_with(m)) s.remove_prefix(m.size()), changed = true;
      if (s.ends_with(m)) s.remove_suffix(m.size()), changed = true;
    }
  }
  return s;
}

}  // namespace

// Keeps only the name=value pair before the first ';' of each line; attributes are dropped. Lines
// without '=' are skipped. A later line for the same name replaces the earlier value, for example
// "sid = abc ; Path=/" stores sid -> "abc".
void CookieJar::merge_from_response(const std::vector<std::string>& set_cookie_values) {
  for (const std::string& value : set_cookie_values) {
    std::string_view pair(value);
    pair = pair.substr(0, pair.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    cookies_[std::string(trim_unicode_space(pair.substr(0, eq)))] =
        std::string(trim_unicode_space(pair.substr(eq + 1)));
  }
}

// Joins all stored pairs as "a=1; b=2" in the jar's iteration order. An empty jar gives an empty
// string.
std::string CookieJar::to_header_string() const {
  std::string out;
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

// Headers for a top-level page load, with no Cookie, Origin or Referer rows.
HeaderList navigation_headers() {
  return {
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"Sec-CH-UA", std::string(kBrandList)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", std::string(kPlatform)},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

// Headers for an XHR-style JSON call. The CSRF and tracking-id rows appear only when their flags
// in rows are set. Referer is base_url plus "/", matching the session's base URL stored without a
// trailing slash.
HeaderList request_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                           std::string_view cookie_header, RequestHeaderRows rows) {
  HeaderList h;
  h.reserve(16);
  h.emplace_back("Content-Type", "application/json; charset=UTF-8");
  h.emplace_back("Accept", "*/*");
  h.emplace_back("Accept-Language", "en-US,en;q=0.9");
  h.emplace_back("Accept-Encoding", "gzip, deflate, br, zstd");
  h.emplace_back("X-Requested-With", "XMLHttpRequest");
  if (rows.csrf) h.emplace_back("X-CSRF-Token", std::string(csrf_token));
  if (rows.tracking_id) h.emplace_back("X-Atmosphere-tracking-id", std::string(tracking_id));
  h.emplace_back("Sec-CH-UA", std::string(kBrandList));
  h.emplace_back("Sec-CH-UA-Mobile", "?0");
  h.emplace_back("Sec-CH-UA-Platform", std::string(kPlatform));
  h.emplace_back("Sec-Fetch-Dest", "empty");
  h.emplace_back("Sec-Fetch-Mode", "cors");
  h.emplace_back("Sec-Fetch-Site", "same-origin");
  h.emplace_back("Origin", std::string(base_url));
  h.emplace_back("Referer", std::string(base_url) + "/");
  h.emplace_back("Cookie", std::string(cookie_header));
  return h;
}

// Takes the first content="..." that follows the first name="csrf", e.g. <meta name="csrf"
// content="ab12"> gives "ab12". A missing marker, an unclosed quote or a token longer than 512
// bytes gives an empty string, the same as no token.
std::string extract_csrf_token(std::string_view page) {
  const auto name = page.find(R"(name="csrf")");
  if (name == std::string_view::npos) return {};
  const auto content = page.find(R"(content=")", name);
  if (content == std::string_view::npos) return {};
  // Steps past the 9 characters of content=" to the token's first byte.
  const auto start = content + 9;
  const auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  const std::string_view token = page.substr(start, end - start);
  if (token.size() > 512) return {};
  for (char c : token) {
    if (c < 0x21 || c > 0x7E) return {};  // visible ASCII only: the token goes into a header
  }
  return std::string(token);
}

void merge_reply_cookies(CookieJar& jar, const HttpReply& reply) {
  jar.merge_from_response(reply.header_values("set-cookie"));
}

// Out of line: GCC 12 warns falsely (array bounds) on the inlined text of a constant name.
[[gnu::noinline]] Error not_sent_error(std::string_view what) { return Error::not_sent(what); }

// not_sent is checked before aborted, so a request refused because of the stop is reported as not
// sent, never as aborted.
Error transport_error(const TransportError& e, std::string_view what) {
  if (e.not_sent) return not_sent_error(what);
  if (e.aborted) {
    return Error::broker(std::string(what) +
                         " aborted: the broker session ended while its request was under way; the broker may "
                         "have received it");
  }
  return Error::http(e.message);
}

// A transport failure goes through transport_error. A status of 400 or above becomes an
// Error::http via from_http_failure. Any lower status, redirects included, is returned as success.
Result<HttpReply> expect_success(tl::expected<HttpReply, TransportError> sent, const std::string& url,
                                 std::string_view what) {
  if (!sent) return fail(transport_error(sent.error(), what));
  if (sent->status >= 400) return fail(from_http_failure(status_failure(*sent, url)));
  return std::move(*sent);
}

// Returns a copy of the body only when the whole body is valid UTF-8.
Result<std::string> body_text(const HttpReply& reply) {
  if (!platform::text::is_valid_utf8(reply.body)) return fail(Error::io("stream did not contain valid UTF-8"));
  return reply.body;
}

HttpAgentOptions agent_options(const ConnectOptions& options) {
  HttpAgentOptions o;
  o.user_agent = std::string(kUserAgent);
  o.ca_file = options.ca_file;
  o.total_timeout = options.http_total_timeout;
  o.low_speed_window = options.http_low_speed_window;
  o.max_body_bytes = options.http_max_body_bytes;
  return o;
}

DxTradeHandle::DxTradeHandle(std::shared_ptr<const SessionCore> core, CookieJar jar,
                             std::optional<std::string> account_id)
    : core_(std::move(core)), jar_(std::move(jar)), account_id_(std::move(account_id)) {}

DxTradeHandle::~DxTradeHandle() = default;

// The shared stop is set first, which also interrupts the push reader, and the agent is shut down
// after that.
void DxTradeHandle::stop() noexcept {
  core_->stop->stop();
  core_->agent->shut_down();
}

void DxTradeHandle::disconnect() { stop(); }

bool DxTradeHandle::stopped() const noexcept { return core_->stop->stopped(); }

// Uses request_headers' default rows. The jar lock is held while its Cookie string is built, so
// the string never mixes an old jar with one being changed.
HeaderList DxTradeHandle::auth_headers() const {
  std::lock_guard lock(jar_mu_);
  return request_headers(core_->base_url, core_->csrf_token, core_->tracking_id, jar_.to_header_string());
}

// These accessors return references into the shared core, which the handle only reads through a
// const pointer.
const std::string& DxTradeHandle::base_url() const { return core_->base_url; }
const std::string& DxTradeHandle::csrf_token() const { return core_->csrf_token; }
const std::string& DxTradeHandle::tracking_id() const { return core_->tracking_id; }

// Returns a copy under account_mu_ because switch_account may write the id from another thread.
std::optional<std::string> DxTradeHandle::account_id() const {
  std::lock_guard lock(account_mu_);
  return account_id_;
}

CookieJar DxTradeHandle::cookies() const {
  std::lock_guard lock(jar_mu_);
  return jar_;
}

// A stopped session fails before anything is sent.
Result<void> DxTradeHandle::switch_account(const std::string& account_id) {
  if (stopped()) return fail(not_sent_error("Account switch"));
  Result<void> switched;
  {
    std::lock_guard lock(jar_mu_);  // held for the whole request: other requests wait for its cookies
    switched = auth::switch_account(*core_->agent, core_->base_url, core_->csrf_token, account_id, jar_);
  }
  // On failure the stored account id stays as it was.
  if (!switched) return switched;
  // This lock is taken only after the jar lock has been released, so the two mutexes are never
  // held at once.
  std::lock_guard lock(account_mu_);
  account_id_ = account_id;
  return {};
}

}  // namespace tessiv_core::dxtrade
