#include "http_agent.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include <platform/text/ascii.hpp>

namespace tessiv_core::dxtrade {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (platform::text::ascii_lower(a[i]) != platform::text::ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  HttpReply reply;
  std::size_t max_body = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->reply.body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // makes the transfer fail
  }
  t->reply.body.append(data, n);
  return n;
}

// Keeps the headers of the latest reply only: a status line starts a new list, so after
// redirects (or an interim 100 reply) only the final reply's headers remain.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->reply.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->reply.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

bool is_safe_header_value(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::vector<std::string> HttpReply::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

struct HttpAgent::Impl {
  HttpAgentOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpAgent::HttpAgent(HttpAgentOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpAgent::~HttpAgent() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

tl::expected<HttpReply, TransportError> HttpAgent::send(const HttpRequest& request) const {
  const auto& opt = impl_->options;
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (!is_safe_header_value(value) || !is_safe_header_value(name)) {
      curl_slist_free_all(raw);
      return tl::unexpected(TransportError{"refused to send header " + name + ": its value holds CR, LF or NUL"});
    }
    // curl drops a header written "Name:" with nothing after it; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return tl::unexpected(TransportError{"cannot create an HTTP request handle"});
  CURL* c = easy.get();
  Transfer t;
  t.max_body = opt.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const bool https = request.url.starts_with("https://");

  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never from https down to http: the session's cookies would travel in clear text.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, opt.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(opt.low_speed_window.count() / 1000)));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, opt.max_redirects);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (opt.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, opt.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");       // the agent's own cookie engine, starting empty
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // decode what the reply says it is encoded with
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  const std::string_view method = request.method;
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method);
  }
  if (method == "POST" || method == "PUT") {  // an empty body is sent as Content-Length: 0
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string msg;
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      msg = "reply body exceeds the limit of " + std::to_string(opt.max_body_bytes) + " bytes";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      msg = "operation timed out";
      if (errbuf[0]) msg = errbuf;
    } else {
      msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    }
    return tl::unexpected(TransportError{"error sending request for url (" + request.url + "): " + msg});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
  char* final_url = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
  t.reply.url = final_url ? final_url : request.url;
  return std::move(t.reply);
}

HttpFailure status_failure(const HttpReply& reply, const std::string& url) {
  HttpFailure f;
  f.status = reply.status;
  f.url = url;
  f.body = reply.body;
  return f;
}

std::string describe_status(const HttpReply& reply) {
  return "HTTP status " + std::to_string(reply.status) + " for url (" + reply.url + ")";
}

}  // namespace tessiv_core::dxtrade
