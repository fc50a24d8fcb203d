// Troubleshooting switch and lines of the DXtrade push decoding ("[ws] " lines).
#pragma once

#include <string_view>

#include "tessiv_core/debug.hpp"

namespace tessiv_core::dxtrade {

// The push decoding's own switch (TESSIV_DEBUG, read once); tests attach a DebugCapture to it.
DebugSwitch& push_debug();

inline bool push_debug_enabled() { return push_debug().enabled(); }
// Writes `text` and a line break to standard error as one write, only when the switch is on.
inline void push_debug_line(std::string_view text) { push_debug().line(text); }

}  // namespace tessiv_core::dxtrade
