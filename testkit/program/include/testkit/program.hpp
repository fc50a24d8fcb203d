#pragma once
// What the test peers' programs (tessiv-test-*) share: they serve until Ctrl+C (SIGINT), SIGTERM
// or the end of their duration, whichever comes first.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testkit::program {

// Reads "90", "90s", "500ms", "5m" or "1h" (a bare number counts seconds); nullopt otherwise or
// for zero.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

// Blocks SIGINT and SIGTERM in this thread and in every thread started after it, so that
// wait_for_stop receives them. Call first thing in main.
void block_stop_signals();

// Waits for SIGINT or SIGTERM, at most `duration`; answers the signal's name, or "duration" when
// the time ran out.
std::string wait_for_stop(std::chrono::milliseconds duration);

// Writes one line to standard output and flushes it (tests and scripts read these lines).
void say(const std::string& line);

}  // namespace testkit::program
