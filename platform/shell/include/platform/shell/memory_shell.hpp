// An AppHandle without any window system, for headless tests: events, titles and closes are
// recorded; queued closures run when the test calls drain().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>

#include "platform/shell/shell.hpp"

namespace platform::shell {

class MemoryShell : public AppHandle, public std::enable_shared_from_this<MemoryShell> {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };
  // One answer a call got: ok with JSON text, or !ok with the error text.
  struct Answer {
    bool ok = false;
    std::string text;
  };

  // Windows that exist from the start, by label.
  explicit MemoryShell(std::vector<std::string> window_labels = {"main"});

  Status emit(std::string_view name, std::string payload_json) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  void run_on_main_thread(std::function<void()> fn) override;

  // Runs the queued closures in order; answers how many ran.
  std::size_t drain();

  std::vector<Event> events() const;
  // Waits until `done` holds for the events sent so far (checked at once and after every event);
  // false when `timeout` passed first.
  bool wait_events(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds timeout) const;
  std::optional<std::string> title(std::string_view label) const;
  bool closed(std::string_view label) const;
  // Makes emit fail with `error` (empty: succeed again).
  void fail_emit(std::string error);

  // An invocation as a page would send it, and the future of its answer (set from any thread).
  struct Call {
    Invocation invocation;
    std::future<Answer> answer;
  };
  Call call(std::string command, std::string args_json = "{}", std::string window = "main");

 private:
  struct WindowState {
    std::string title;
    bool closed = false;
  };
  class MemoryWindow;

  mutable std::mutex mutex_;
  mutable std::condition_variable event_sent_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::vector<Event> events_;
  std::deque<std::function<void()>> queue_;
  std::string emit_error_;
};

}  // namespace platform::shell
