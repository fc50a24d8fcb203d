#pragma once
// What the test peers' programs (tessiv-test-*) share: the command line's common part (--help,
// --duration, usage errors with exit status 2), the start with its "ready" line, and the stop on
// Ctrl+C (SIGINT), SIGTERM or the end of their duration, whichever comes first.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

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

// Writes one line to standard output and flushes it (tests and scripts read these lines); lines
// said by several threads never mix.
void say(const std::string& line);

// The first line of a file (a secret kept out of the process list); nullopt when it cannot be read.
std::optional<std::string> first_line(const std::string& path);

// One test peer's program. Exit statuses: 0 after --help or a stop, 1 when the peer cannot
// serve, 2 on a usage error. Standard output, one flushed line each: the peer's own lines (its
// addresses), "ready", and at the end "stopped: SIGINT | SIGTERM | duration".
//
//   testkit::program::Program p("tessiv-test-x", "The test X: ...");  // blocks the stop signals
//   p.cli().add_option(...);
//   if (auto status = p.parse(argc, argv)) return *status;
//   ... checks: return p.usage_error("--x: ...");
//   return p.serve([&] { ...start (throws when it cannot)...; return Serving{{"url: ..."}, [&] { stop(); }}; });
class Program {
 public:
  Program(std::string name, const std::string& description);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The command line, to which the program adds its own options; --duration is already there.
  CLI::App& cli();

  // Parses the command line and checks --duration. nullopt: go on; otherwise the exit status
  // (0 after --help, 2 after a usage error, which is printed).
  std::optional<int> parse(int argc, char** argv);
  std::chrono::milliseconds duration() const { return duration_; }

  // Prints "<name>: <what>" on standard error and answers 2.
  int usage_error(const std::string& what) const;

  struct Serving {
    std::vector<std::string> lines;  // printed before "ready"
    std::function<void()> stop;      // run once the program is asked to stop
  };
  // Starts the peer through `start` (an exception: "<name>: cannot serve: ..." and status 1),
  // prints its lines and "ready", waits for a stop, stops the peer and prints "stopped: <why>".
  int serve(const std::function<Serving()>& start) const;

 private:
  std::string name_;
  std::unique_ptr<CLI::App> cli_;
  std::string duration_text_ = "1h";
  std::chrono::milliseconds duration_{};
};

}  // namespace testkit::program
