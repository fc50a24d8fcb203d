// The market-data service against the test relay: the real command handler, dispatcher and
// market-data service over an in-memory window shell whose events can be waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>

#include <testkit/relay/envelopes.hpp>
#include <testkit/relay/quic_relay.hpp>
#include <testkit/relay/ws_relay.hpp>
#include <testkit/tls/test_ca.hpp>

#include "harness.hpp"
#include "tessiv2/l2_cmds.hpp"

namespace tessiv2::testing {

using namespace std::chrono_literals;
namespace tr = testkit::relay;
namespace env = testkit::relay::env;

// Records events like MemoryShell and wakes the test thread on each one.
class WatchedShell : public platform::shell::MemoryShell {
 public:
  platform::shell::Status emit(std::string_view name, std::string payload_json) override {
    auto r = MemoryShell::emit(name, std::move(payload_json));
    {
      std::lock_guard lk(mu_);
      ++count_;
    }
    cv_.notify_all();
    return r;
  }
  // Payloads of the named event, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload_json);
    return out;
  }
  // The last payload of the named event ("" when there is none).
  std::string last(std::string_view name) const {
    const auto all = payloads(name);
    return all.empty() ? std::string() : all.back();
  }
  // Waits until the named event has been sent `n` times; false on time-out (a safety net only).
  bool wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds timeout = 20s) {
    return wait([&] { return payloads(name).size() >= n; }, timeout);
  }
  // Waits until some payload of the named event satisfies `pred`; answers it.
  std::optional<Json> wait_payload(std::string_view name, const std::function<bool(const Json&)>& pred,
                                   std::chrono::milliseconds timeout = 20s) {
    std::optional<Json> found;
    wait(
        [&] {
          for (const auto& p : payloads(name)) {
            auto j = Json::parse(p);
            if (pred(j)) {
              found = std::move(j);
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      lk.unlock();
      const bool ok = pred();
      lk.lock();
      return ok;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The relay settings of a configuration pointing at a test relay.
inline config::Tessiv2Config relay_config(const std::string& protocol, const std::string& url, bool luld = false) {
  config::Tessiv2Config c;
  c.l2.protocol = protocol;
  if (protocol == "quic") {
    c.l2.quic_url = url;
  } else {
    c.l2.remote = url;
  }
  c.l2.luld_enabled = luld;
  return c;
}

// A port of 127.0.0.1 kept for a relay started later: bound, so that nothing else is given it, but
// served by nothing (a TCP connect is refused, a QUIC client's packets go unanswered).
class ReservedPort {
 public:
  explicit ReservedPort(bool udp) : udp_(udp), fd_(::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const int on = 1;
    if (fd_ < 0 || (!udp && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no port to reserve";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  std::uint16_t port() const { return port_; }
  // Called right before a relay binds the port. A TCP port stays kept meanwhile (a listener with
  // the address reuse option binds beside a socket that does not listen); a UDP one is let go.
  void hand_over() {
    if (!udp_ || fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool udp_;
  int fd_;
  std::uint16_t port_ = 0;
};

class MarketHarness {
 public:
  explicit MarketHarness(config::Tessiv2Config config, std::string extra_ca_file = {})
      : shell(std::make_shared<WatchedShell>()), market(l2_cmds::make_market_data_service({std::move(extra_ca_file)})) {
    auto hook = startup_hook(std::move(config));
    EXPECT_TRUE(hook(shell).has_value());
    handler = command_handler(std::make_shared<const Dispatcher>(runtime), market, &store);
  }
  std::shared_ptr<CombinedState> state() const { return shell->state<CombinedState>(); }

  // Starts a call; its answer arrives on the returned future.
  std::future<Answer> start(const std::string& command, const Json& args = Json::object()) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto future = done->get_future();
    platform::shell::Invocation inv{command, args.dump(), "main",
                                    platform::shell::Reply([done](bool ok, std::string text) {
                                      Answer a;
                                      a.ok = ok;
                                      if (ok) {
                                        a.value = Json::parse(text);
                                      } else {
                                        a.error = std::move(text);
                                      }
                                      done->set_value(std::move(a));
                                    }),
                                    shell};
    EXPECT_TRUE(handler(inv)) << command;
    return future;
  }
  Answer call(const std::string& command, const Json& args = Json::object()) {
    auto f = start(command, args);
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return {};
    }
    return f.get();
  }
  std::optional<std::string> title() const { return shell->title("main"); }

  // Which stored task handles hold a task still running: depth, trades, rtvolume, info, status, luld.
  std::vector<bool> task_handles() {
    auto s = state();
    return block_on([](std::shared_ptr<CombinedState> s) -> boost::asio::awaitable<std::vector<bool>> {
      std::vector<bool> out;
      for (auto* f :
           {&s->depth_task, &s->trades_task, &s->rtvolume_task, &s->info_task, &s->status_task, &s->luld_task}) {
        auto h = co_await f->lock();
        out.push_back(h->has_value() && !(*h)->is_finished());
      }
      co_return out;
    }(s));
  }
  // Whether the level-1 feed's connection task runs.
  bool link_task_running() {
    return block_on([](std::shared_ptr<CombinedState> s) -> boost::asio::awaitable<bool> {
      auto h = co_await s->link_task.lock();
      co_return h->has_value() && !(*h)->is_finished();
    }(state()));
  }
  // Whether no task handle of a feed is kept (relay client, consumers, limit bands, connection).
  bool no_feed_handles() {
    return block_on([](std::shared_ptr<CombinedState> s) -> boost::asio::awaitable<bool> {
      bool none = true;
      for (auto* f : {&s->l2_feed_task, &s->depth_task, &s->trades_task, &s->rtvolume_task, &s->info_task,
                      &s->status_task, &s->luld_task, &s->link_task}) {
        auto h = co_await f->lock();
        none = none && !h->has_value();
      }
      co_return none;
    }(state()));
  }

  std::shared_ptr<WatchedShell> shell;
  std::shared_ptr<MarketDataService> market;
  tessiv_core::MemoryCredentialStore store;
  platform::shell::CommandHandler handler;
};

}  // namespace tessiv2::testing
