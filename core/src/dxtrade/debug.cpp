/*
 * Sends each debug line either into the live DebugCapture, when one is registered, or to stderr
 * when the TESSIV_DEBUG switch is on. Registering a capture also turns debug_enabled on, so
 * captured lines are produced even without the switch.
 */
#include "tessiv_core/dxtrade/debug.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <platform/text/utf8.hpp>

namespace tessiv_core::dxtrade {

namespace {

// Set by the DebugCapture constructor and cleared by its destructor; while it is non-null, every
// line goes into that capture instead of stderr.
std::atomic<DebugCapture*> g_capture{nullptr};

bool read_switch() {
  const char* value = std::getenv("TESSIV_DEBUG");
  // The switch is on whenever the variable is present and its value is valid UTF-8.
  return value != nullptr && platform::text::is_valid_utf8(value);
}

}  // namespace

bool debug_enabled() {
  if (g_capture.load(std::memory_order_acquire) != nullptr) return true;
  // Read once per process, so later changes to the environment have no effect.
  static const bool enabled = read_switch();  // thread-safe one-time initialisation
  return enabled;
}

void debug_line(std::string_view text) {
  if (auto* capture = g_capture.load(std::memory_order_acquire)) {
    capture->lines_.emplace_back(text);
    return;
  }
  if (!debug_enabled()) return;
  std::string line;
  // The text and its newline are built first so that they reach stderr in a single write.
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

DebugCapture::DebugCapture() { g_capture.store(this, std::memory_order_release); }
DebugCapture::~DebugCapture() { g_capture.store(nullptr, std::memory_order_release); }

}  // namespace tessiv_core::dxtrade
