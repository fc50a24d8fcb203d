/*
 * Implements the shell interface without any window system. Windows are label entries in a map,
 * emitted events are recorded in a list, and main-thread closures wait in a queue that runs only
 * when drain is called. One mutex guards all of this, and emit notifies a condition variable, so
 * wait_events can block until a predicate over the recorded events holds. Window handles hold the
 * shell weakly and change state through with_window, and call builds an Invocation whose reply
 * fulfils a promise, returning the matching future to read the answer.
 */
#include "platform/shell/memory_shell.hpp"

#include "json_text.hpp"

namespace platform::shell {

class MemoryShell::MemoryWindow : public Window {
 public:
  MemoryWindow(std::weak_ptr<MemoryShell> shell, std::string label)
      : shell_(std::move(shell)), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  std::vector<std::string> webview_labels() const override { return {label_}; }
  Status set_title(std::string title) override {
    return with_window([&](WindowState& w) { w.title = std::move(title); });
  }
  Status close() override {
    return with_window([](WindowState& w) { w.closed = true; });
  }

 private:
  // Locks the shell's mutex and applies f only to a window that exists and is not closed, with f
  // running under the lock. Closed windows stay in the map, marked closed.
  template <class F>
  Status with_window(F&& f) {
    auto shell = shell_.lock();
    if (!shell) return tl::unexpected(std::string("the shell is gone"));
    std::lock_guard lock(shell->mutex_);
    auto it = shell->windows_.find(label_);
    if (it == shell->windows_.end() || it->second.closed) {
      return tl::unexpected("window " + label_ + " no longer exists");
    }
    f(it->second);
    return {};
  }
  std::weak_ptr<MemoryShell> shell_;
  std::string label_;
};

MemoryShell::MemoryShell(std::vector<std::string> window_labels) {
  // Duplicate labels collapse into one entry, because emplace keeps the first.
  for (auto& l : window_labels) windows_.emplace(std::move(l), WindowState{});
}

Status MemoryShell::emit(std::string_view name, std::string payload_json) {
  // The JSON check comes before the fail_emit error, so a non-JSON payload reports that error even
  // while a failure is set. Once fail_emit stores non-empty text, every later emit returns it and
  // records nothing.
  if (!is_json(payload_json)) return tl::unexpected(std::string("event payload is not JSON"));
  {
    std::lock_guard lock(mutex_);
    if (!emit_error_.empty()) return tl::unexpected(emit_error_);
    events_.push_back({std::string(name), std::move(payload_json)});
  }
  event_sent_.notify_all();
  return {};
}

std::shared_ptr<Window> MemoryShell::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.closed) return nullptr;
  return std::make_shared<MemoryWindow>(weak_from_this(), std::string(label));
}

void MemoryShell::run_on_main_thread(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Nothing runs until drain is called.
  queue_.push_back(std::move(fn));
}

// Takes one closure at a time and runs it outside the lock, so closures may post more, which the
// same drain also runs. Returns how many ran.
std::size_t MemoryShell::drain() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++n;
  }
}

std::vector<MemoryShell::Event> MemoryShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool MemoryShell::wait_events(const std::function<bool(const std::vector<Event>&)>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked on entry and after each notify, under the lock. The answer is false
  // when the timeout passes with it still false.
  return event_sent_.wait_for(lock, timeout, [&] { return done(events_); });
}

std::optional<std::string> MemoryShell::title(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // A closed window still reports its last title. Only an unknown label gives nullopt, and a
  // window never titled gives an empty string.
  return it->second.title;
}

bool MemoryShell::closed(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.closed;
}

void MemoryShell::fail_emit(std::string error) {
  std::lock_guard lock(mutex_);
  emit_error_ = std::move(error);
}

// The window label is not checked against windows_. The answer reaches the returned future when
// the reply's callback runs.
MemoryShell::Call MemoryShell::call(std::string command, std::string args_json, std::string window) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Reply reply([promise](bool ok, std::string text) { promise->set_value(Answer{ok, std::move(text)}); });
  return Call{
      Invocation{std::move(command), std::move(args_json), std::move(window), std::move(reply), shared_from_this()},
      std::move(future)};
}

}  // namespace platform::shell
