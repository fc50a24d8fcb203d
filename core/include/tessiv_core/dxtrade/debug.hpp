// Troubleshooting switch of the DXtrade session (login, REST operations, push stream set-up).
#pragma once

#include <string_view>

#include "tessiv_core/debug.hpp"

namespace tessiv_core::dxtrade {

// The session's own switch (TESSIV_DEBUG, read once); tests attach a DebugCapture to it.
DebugSwitch& session_debug();

// True when troubleshooting lines of the session are written to standard error.
inline bool debug_enabled() { return session_debug().enabled(); }

}  // namespace tessiv_core::dxtrade
