// The session's HTTP client over libcurl: one easy handle per request, all run by the agent's own
// thread on one multi handle (one connection pool, one cookie engine). HTTP/1.1 only. Internal to
// the DXtrade adapter.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tessiv_core/error.hpp"

namespace tessiv_core::dxtrade {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAgentOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Whole request, redirects included; a stalled platform must not hold a caller (or the cookie
  // jar's lock) for ever.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  // A reply slower than 1 byte/s over this span is abandoned.
  std::chrono::milliseconds low_speed_window{std::chrono::seconds(30)};
  long max_redirects = 5;
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // Extra trust anchors (PEM file) in place of the system's; verification stays on either way.
  std::optional<std::string> ca_file;
};

struct HttpRequest {
  const char* method = "GET";  // GET, POST, PUT or DELETE
  std::string url;
  HeaderList headers;  // sent in this order, empty values included
  std::optional<std::string> body;
};

struct HttpReply {
  long status = 0;
  std::string url;     // the final URL, after redirects
  HeaderList headers;  // the final reply's headers, in the order received
  std::string body;    // decoded (gzip) body bytes

  // Values of the header `name` (compared without regard to case), in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// A transport failure: no usable reply. The text is the client's description.
struct TransportError {
  std::string message;
  // The agent was shut down (the session stopped) before any byte of the request was written:
  // the platform has not seen it.
  bool not_sent = false;
  // The agent was shut down while the request was under way: the platform may have seen it.
  bool aborted = false;
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentOptions options);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Blocking; safe to call from several threads at once (the transfers run side by side on the
  // agent's thread). Any reply, whatever its status, is a value; a header value holding CR, LF
  // or NUL is refused before anything is sent.
  tl::expected<HttpReply, TransportError> send(const HttpRequest& request) const;
  // The same with a time limit of its own for the whole request, in place of the agent's.
  tl::expected<HttpReply, TransportError> send(const HttpRequest& request, std::chrono::milliseconds timeout) const;

  // Ends all traffic for good: transfers under way are aborted and their callers answered at
  // once, queued and later requests are refused without anything being sent. Never waits; safe
  // from any thread, more than once.
  void shut_down() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  tl::expected<HttpReply, TransportError> transfer(const HttpRequest& request,
                                                   std::optional<std::chrono::milliseconds> timeout) const;
};

// The failure of a reply with status 400 or above, for the conversion to Error.
HttpFailure status_failure(const HttpReply& reply, const std::string& url);
// "HTTP {status}" plus the URL, or the transport message: the description in diagnostics lines.
std::string describe_status(const HttpReply& reply);

// True when `value` holds no CR, LF or NUL (a value that could split or end a header line).
bool is_safe_header_value(std::string_view value);

}  // namespace tessiv_core::dxtrade
