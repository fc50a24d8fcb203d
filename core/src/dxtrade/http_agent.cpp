#include "http_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

// Every libcurl call of an agent runs on the agent's own thread, which drives all transfers on
// one multi handle: libcurl supports sharing its connection cache (and, in current versions, its
// cookies) between concurrent threads neither through a share handle nor otherwise. The multi
// handle keeps the connection pool and the name cache; the share handle gives every transfer the
// one cookie store and the TLS session cache. Callers hand a transfer over and wait for its end.
struct HttpAgent::Impl {
  struct Job {
    // Set by the caller before the hand-over; read by the agent's thread.
    std::string url;
    std::string method;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> timeout;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // The agent's thread's while the transfer runs.
    std::unique_ptr<CURL, EasyDeleter> easy;
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Handed back under `mu`; the agent's thread never touches the job after that.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<tl::expected<HttpReply, TransportError>> result;
  };

  HttpAgentOptions options;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::mutex mu;
  std::deque<Job*> incoming;  // each waited for by its caller, who owns it
  bool stopping = false;
  bool shut = false;  // shut_down(): nothing more is sent
  std::thread thread;

  void run();
  CURLcode start(Job& job);
  TransportError failure(const Job& job, CURLcode rc) const;
  static void hand_back(Job& job, tl::expected<HttpReply, TransportError> result);
};

HttpAgent::HttpAgent(HttpAgentOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->multi = curl_multi_init();
  // The pool: up to 100 idle connections in all.
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 100L);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpAgent::~HttpAgent() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
  curl_share_cleanup(impl_->share);
}

// The caller may destroy the job as soon as `mu` is released: notified while it is held.
void HttpAgent::Impl::hand_back(Job& job, tl::expected<HttpReply, TransportError> result) {
  std::lock_guard lock(job.mu);
  job.result = std::move(result);
  job.done = true;
  job.cv.notify_all();
}

TransportError HttpAgent::Impl::failure(const Job& job, CURLcode rc) const {
  std::string msg;
  if (job.t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    msg = "reply body exceeds the limit of " + std::to_string(options.max_body_bytes) + " bytes";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    msg = job.errbuf[0] ? job.errbuf : "operation timed out";
  } else {
    msg = job.errbuf[0] ? job.errbuf : curl_easy_strerror(rc);
  }
  return TransportError{"error sending request for url (" + job.url + "): " + msg};
}

// Builds the job's transfer and adds it to the multi handle (the agent's thread).
CURLcode HttpAgent::Impl::start(Job& job) {
  const auto& opt = options;
  job.easy.reset(curl_easy_init());
  if (!job.easy) return CURLE_OUT_OF_MEMORY;
  CURL* c = job.easy.get();
  job.t.max_body = opt.max_body_bytes;
  const bool https = iequals(std::string_view(job.url).substr(0, 8), "https://");

  curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, job.errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never from https down to http: the session's cookies would travel in clear text.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  // HTTP/1.1 only, also where the platform offers HTTP/2: the requests' header names and order
  // are part of what the platform sees.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_USERAGENT, opt.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(job.timeout.value_or(opt.total_timeout).count()));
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
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, job.headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &job.t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &job.t);
  curl_easy_setopt(c, CURLOPT_PRIVATE, &job);

  if (job.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (job.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, job.method.c_str());
  }
  if (job.method == "POST" || job.method == "PUT") {  // an empty body is sent as Content-Length: 0
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.body ? job.body->size() : 0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, job.body ? job.body->c_str() : "");
  }
  const CURLMcode added = curl_multi_add_handle(multi, c);
  return added == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT;
}

void HttpAgent::Impl::run() {
  std::vector<Job*> running;
  const auto finish = [&](CURL* easy, tl::expected<HttpReply, TransportError> result) {
    curl_multi_remove_handle(multi, easy);
    const auto it = std::find_if(running.begin(), running.end(), [easy](const Job* j) { return j->easy.get() == easy; });
    if (it == running.end()) return;
    Job* job = *it;
    running.erase(it);
    job->easy.reset();
    hand_back(*job, std::move(result));
  };
  const auto shut_down_text = [](const Job& job) {
    return "error sending request for url (" + job.url + "): the broker session has ended";
  };
  for (;;) {
    std::deque<Job*> fresh;
    bool shut_now = false;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      fresh.swap(incoming);
      shut_now = shut;
    }
    if (shut_now) {
      // Nothing queued is started; what runs is aborted. A transfer that has not written any
      // of its request yet was not sent.
      for (Job* job : fresh) {
        hand_back(*job, tl::unexpected(TransportError{shut_down_text(*job), true, false}));
      }
      while (!running.empty()) {
        Job* job = running.back();
        curl_off_t request_bytes = 0;
        long header_bytes = 0;
        curl_easy_getinfo(job->easy.get(), CURLINFO_SIZE_UPLOAD_T, &request_bytes);
        curl_easy_getinfo(job->easy.get(), CURLINFO_REQUEST_SIZE, &header_bytes);
        const bool written = request_bytes > 0 || header_bytes > 0;
        finish(job->easy.get(), tl::unexpected(TransportError{shut_down_text(*job), !written, written}));
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      continue;
    }
    for (Job* job : fresh) {
      if (const CURLcode rc = start(*job); rc != CURLE_OK) {
        job->easy.reset();
        hand_back(*job, tl::unexpected(TransportError{"error sending request for url (" + job->url +
                                                      "): cannot start the transfer: " + curl_easy_strerror(rc)}));
        continue;
      }
      running.push_back(job);
    }
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      const CURLcode rc = m->data.result;
      char* own = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &own);
      auto* job = reinterpret_cast<Job*>(own);
      if (job == nullptr) continue;
      if (rc != CURLE_OK) {
        finish(easy, tl::unexpected(failure(*job, rc)));
        continue;
      }
      HttpReply reply = std::move(job->t.reply);
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
      char* final_url = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &final_url);
      reply.url = final_url ? final_url : job->url;
      finish(easy, std::move(reply));
    }
    // Wakes for socket activity, libcurl's own timers, or a hand-over or stop (curl_multi_wakeup).
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Stopping: nothing may be waiting still (the agent goes only with its last user), but no
  // caller is left hanging either way.
  while (!running.empty()) {
    CURL* easy = running.back()->easy.get();
    finish(easy, tl::unexpected(TransportError{"error sending request for url (" + running.back()->url +
                                               "): the session's HTTP client was shut down"}));
  }
  std::lock_guard lock(mu);
  for (Job* job : incoming) {
    hand_back(*job, tl::unexpected(TransportError{"error sending request for url (" + job->url +
                                                  "): the session's HTTP client was shut down"}));
  }
  incoming.clear();
}

tl::expected<HttpReply, TransportError> HttpAgent::send(const HttpRequest& request) const {
  return transfer(request, std::nullopt);
}

tl::expected<HttpReply, TransportError> HttpAgent::send(const HttpRequest& request,
                                                        std::chrono::milliseconds timeout) const {
  return transfer(request, timeout);
}

tl::expected<HttpReply, TransportError> HttpAgent::transfer(const HttpRequest& request,
                                                            std::optional<std::chrono::milliseconds> timeout) const {
  auto job = std::make_unique<Impl::Job>();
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
  job->headers.reset(raw);
  job->url = request.url;
  job->method = request.method;
  job->body = request.body;
  job->timeout = timeout;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shut) {
      return tl::unexpected(
          TransportError{"error sending request for url (" + request.url + "): the broker session has ended", true});
    }
    impl_->incoming.push_back(job.get());
  }
  curl_multi_wakeup(impl_->multi);
  std::unique_lock lock(job->mu);
  job->cv.wait(lock, [&] { return job->done; });
  return std::move(*job->result);
}

void HttpAgent::shut_down() const noexcept {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shut = true;
  }
  curl_multi_wakeup(impl_->multi);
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
