// Runs the application's commands against the in-memory window shell: the start-up hook builds
// the shared state, calls go through the real command handler and dispatcher, answers are
// awaited with a generous timeout.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <platform/shell/memory_shell.hpp>
#include <tessiv_core/credential_store.hpp>

#include "tessiv2/combined_state.hpp"
#include "tessiv2/config.hpp"
#include "tessiv2/dispatcher.hpp"
#include "tessiv2/shell_binding.hpp"
#include "trading/service.hpp"

namespace tessiv2::testing {

// The answer of one call: ok with a JSON value, or an error text.
struct Answer {
  bool ok = false;
  Json value;
  std::string error;
};

// Market-data stand-in: records every reconnect and answers what the test says.
class RecordingMarket : public MarketDataService {
 public:
  boost::asio::awaitable<tl::expected<void, std::string>> connect_l2_for_symbol(CommandContext,
                                                                                std::string symbol) override {
    std::lock_guard lk(mu_);
    symbols_.push_back(symbol);
    if (failure_.empty()) co_return tl::expected<void, std::string>{};
    co_return tl::unexpected(failure_);
  }
  std::vector<std::string> symbols() const {
    std::lock_guard lk(mu_);
    return symbols_;
  }
  std::string relay_trust_file() const override { return trust_file; }
  std::string trust_file;  // further trust anchors of the relay connections (the test CA)
  void fail_with(std::string text) {
    std::lock_guard lk(mu_);
    failure_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> symbols_;
  std::string failure_;
};

// A scratch home and configuration directory for one test; restores the environment after.
class ScratchHome {
 public:
  ScratchHome() {
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("tessiv2-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "cfg");
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  }
  // Never throws: a file that went away meanwhile, or anything left behind, is reported as a
  // failure of the test (something still wrote into the home after the test had let go of it).
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    if (!ec && !std::filesystem::exists(root_, ec) && !ec) return;
    ADD_FAILURE() << "scratch home " << root_ << " not removed at the end of the test ("
                  << (ec ? ec.message() : "still there") << "); left in it: " << listing(root_);
    std::filesystem::remove_all(root_, ec);  // tidy what is left; the failure is reported
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
  std::filesystem::path config_file() const { return root_ / "cfg" / "tessiv2" / "config.toml"; }
  // Makes every later save fail: the configuration directory cannot be created.
  void block_saves() {
    std::filesystem::create_directories(root_);
    { std::ofstream(root_ / "blocker") << "x"; }
    ::setenv("XDG_CONFIG_HOME", (root_ / "blocker").c_str(), 1);
  }

 private:
  static std::string listing(const std::filesystem::path& dir) {
    std::ostringstream out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      out << " " << it->path().lexically_relative(dir).string();
    if (ec) out << " (listing stopped: " << ec.message() << ")";
    return out.str();
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path root_;
};

class Harness {
 public:
  explicit Harness(config::Tessiv2Config config = {})
      : shell(std::make_shared<platform::shell::MemoryShell>()), market(std::make_shared<RecordingMarket>()) {
    auto hook = startup_hook(std::move(config));
    EXPECT_TRUE(hook(shell).has_value());
    handler = command_handler(std::make_shared<const Dispatcher>(runtime), market, &store);
  }
  // Nothing the state started writes on once the harness is gone: the scratch home (declared
  // before the harness) is removed right after.
  ~Harness() { end_order_logs(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Waits for a connect still under way (it may yet start an order log), then takes any stored
  // order log out, shuts it down and waits for every log this state ever started, a disconnect's
  // too, to close its database. Each wait is bounded; what did not end is a failure of the test.
  void end_order_logs() {
    const auto s = state();
    if (!s) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s->broker_connect_running.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "a broker connect was still under way 30 s after the test; its order log is not waited for";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!trading::flush_order_log(*s, std::chrono::seconds(30)))
      ADD_FAILURE() << "an order log this test started was still writing into the scratch home 30 s after the test";
  }

  std::shared_ptr<CombinedState> state() const { return shell->state<CombinedState>(); }

  // Sends one call as the page would; a name the handler refuses gets the shell's own answer.
  Answer call(const std::string& command, const Json& args = Json::object(), const std::string& window = "main") {
    auto done = std::make_shared<std::promise<Answer>>();
    auto future = done->get_future();
    platform::shell::Invocation inv{command, args.dump(), window,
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
    if (!handler(inv)) return Answer{false, Json(), platform::shell::command_not_found(command)};
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return {};
    }
    return future.get();
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : shell->events()) names.push_back(e.name);
    return names;
  }

  std::shared_ptr<platform::shell::MemoryShell> shell;
  std::shared_ptr<RecordingMarket> market;
  tessiv_core::MemoryCredentialStore store;
  platform::shell::CommandHandler handler;
};

// Runs an awaitable to its end on the runtime (for reading or seeding the shared state).
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  return runtime().block_on(std::move(task));
}

}  // namespace tessiv2::testing
