// Troubleshooting lines on standard error, switched on by the environment variable TESSIV_DEBUG.
//
// Each module that writes such lines owns one DebugSwitch, which reads the environment once, on
// first use, and keeps the answer for the rest of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessiv_core {

// The one reader of the environment: true when TESSIV_DEBUG is set to valid UTF-8 text (the
// empty value counts). Reads it anew on every call; modules go through a DebugSwitch.
bool debug_env_enabled();

// Writes `line` and a line feed to standard error in one write.
void debug_line(std::string_view line);

class DebugCapture;

// One module's troubleshooting switch. Safe to use from any thread.
class DebugSwitch {
 public:
  constexpr DebugSwitch() = default;
  DebugSwitch(const DebugSwitch&) = delete;
  DebugSwitch& operator=(const DebugSwitch&) = delete;

  // Decided on the first call (thread-safe one-time read); on while a DebugCapture is attached.
  bool enabled() const;
  // Writes `line` to standard error (or the capture) only when enabled().
  void line(std::string_view line) const;
  // Writes `line` whatever the switch says (lines that are always written).
  void always(std::string_view line) const;

 private:
  friend class DebugCapture;
  mutable std::once_flag once_;
  mutable bool on_ = false;
  std::atomic<DebugCapture*> capture_{nullptr};
};

// For tests: while alive, the switch reads as on and its lines are collected here instead of
// going to standard error. One capture per switch at a time.
class DebugCapture {
 public:
  explicit DebugCapture(DebugSwitch& sw);
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::vector<std::string> lines() const;
  void clear();

 private:
  friend class DebugSwitch;
  void add(std::string_view line);
  DebugSwitch& sw_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Debug notation of values, for the {:?} placeholders of troubleshooting lines: absent as None,
// present as Some(x); text quoted with backslash escapes; floats with at least one digit after
// the point (12.0); lists as [a, b]; maps as {k: v, ...} in iteration order.
std::string debug_repr(std::string_view text);
std::string debug_repr(double v);
std::string debug_repr(std::int64_t v);
std::string debug_repr(bool v);
std::string debug_repr(const std::vector<std::string>& list);
std::string debug_repr(const std::map<std::string, std::string>& map);

template <class T>
std::string debug_repr(const std::optional<T>& v) {
  return v ? "Some(" + debug_repr(*v) + ")" : std::string("None");
}

// Plain display of a float for {} placeholders: 12 shows as 12, 0.5 as 0.5.
std::string display_float(double v);

}  // namespace tessiv_core
