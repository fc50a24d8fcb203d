// Troubleshooting switch and lines of the DXtrade push decoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessiv_core::dxtrade {

// True when TESSIV_DEBUG is present with a valid UTF-8 value (the empty value counts). Decided on
// the first call and kept for the life of the process; safe to call from any thread.
bool debug_enabled();

// Writes `text` and a line break to standard error as one write, only when debug_enabled().
void debug_line(std::string_view text);

// For tests: while alive, the switch reads as on and troubleshooting lines are collected here
// instead of going to standard error. One capture at a time; not for concurrent use.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  friend void debug_line(std::string_view text);
  std::vector<std::string> lines_;
};

}  // namespace tessiv_core::dxtrade
