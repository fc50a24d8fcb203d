/*
 * Shared scaffolding for test peer programs: it reads a `--duration`, takes SIGINT and SIGTERM
 * synchronously, prints flushed status lines and runs one serve cycle. The Program constructor
 * blocks the stop signals, so threads started later inherit the block. `parse()` fills
 * `duration_`. `serve()` then calls the start callback, prints its lines and "ready", and waits
 * for a signal or the duration. Last it calls the stop callback and prints why it stopped.
 */
#include "testkit/program.hpp"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

namespace testkit::program {

// A number with an optional unit, seconds when none is given: "30m" gives n=30 and factor 60000,
// so 1800000 ms. Zero, an unknown unit or a leading sign or space gives nullopt.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::uint64_t factor = 0;
  if (unit.empty() || unit == "s") {
    factor = 1000;
  } else if (unit == "ms") {
    factor = 1;
  } else if (unit == "m") {
    factor = 60'000;
  } else if (unit == "h") {
    factor = 3'600'000;
  }
  constexpr std::uint64_t kMax = 366ULL * 24 * 3'600'000;  // a year is plenty for a test peer
  // Comparing n with kMax / factor rejects too large values before n * factor could overflow.
  if (factor == 0 || n == 0 || n > kMax / factor) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(n * factor));
}

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  // A shell starts background jobs with SIGINT ignored; an ignored signal would never arrive.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  const sigset_t set = stop_set();
  // Leaving the signals blocked keeps them pending until sigtimedwait takes them in
  // `wait_for_stop`.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string wait_for_stop(std::chrono::milliseconds duration) {
  const sigset_t set = stop_set();
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return "duration";
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Splits the remaining time for timespec: 1.5 s gives {1, 500000000}.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT) return "SIGINT";
    if (sig == SIGTERM) return "SIGTERM";
    // EAGAIN means the timeout ran out with no signal.
    if (sig < 0 && errno == EAGAIN) return "duration";
    // EINTR (another signal): wait on for the time left
  }
}

void say(const std::string& line) {
  // One write of the whole line: lines said by two threads at once never mix.
  const std::string whole = line + '\n';
  std::fputs(whole.c_str(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // An unreadable or empty file gives nullopt; the line comes back without its newline.
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

Program::Program(std::string name, const std::string& description)
    : name_(std::move(name)), cli_(std::make_unique<CLI::App>(description, name_)) {
  block_stop_signals();
  cli_->add_option("--duration", duration_text_, "Stop after this long (90s, 30m, 1h)")->capture_default_str();
}

Program::~Program() = default;

CLI::App& Program::cli() { return *cli_; }

std::optional<int> Program::parse(int argc, char** argv) {
  try {
    cli_->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // `exit` prints the help text or the error message.
    return cli_->exit(e) == 0 ? 0 : 2;  // help: 0; any usage error: 2
  }
  const auto d = parse_duration(duration_text_);
  if (!d) return usage_error("--duration: not a duration: " + duration_text_);
  duration_ = *d;
  return std::nullopt;
}

int Program::usage_error(const std::string& what) const {
  std::cerr << name_ << ": " << what << "\n";
  return 2;
}

int Program::serve(const std::function<Serving()>& start) const {
  Serving serving;
  try {
    // An exception from `start` means nothing is serving, so the method returns 1 without printing
    // "ready".
    serving = start();
  } catch (const std::exception& e) {
    std::cerr << name_ << ": cannot serve: " << e.what() << "\n";
    return 1;
  }
  for (const auto& line : serving.lines) say(line);
  say("ready");
  const std::string why = wait_for_stop(duration_);
  // The stop callback is optional.
  if (serving.stop) serving.stop();
  say("stopped: " + why);
  return 0;
}

}  // namespace testkit::program
