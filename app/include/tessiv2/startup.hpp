// Process entry: command line, logger, and the run of the window shell.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <platform/shell/shell.hpp>

namespace tessiv2 {

struct Args {
  bool debug = false;
};

// The outcome of reading the command line: the arguments, or the exit status with the text
// already written (help on standard output: 0; a usage error on standard error: 2).
struct ParsedArgs {
  std::optional<Args> args;
  int exit_status = 0;
};

ParsedArgs parse_args(const std::vector<std::string>& argv);

// Installs the process-wide logger on standard output (INFO and above; colour unless NO_COLOR is
// set to a non-empty value, whether or not standard output is a terminal).
bool install_logger();

// Reports a fatal start-up failure (thread, source position, message) on standard error and ends
// the process with status 101.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Loads the configuration, logs the start message, builds the window shell from the settings
// that `make_settings` gives (called on a thread with an 8 MiB stack) and runs its event loop
// until the last window closes. Does not return.
[[noreturn]] void run(const std::function<platform::shell::Settings()>& make_settings);

}  // namespace tessiv2
