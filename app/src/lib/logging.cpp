// The process-wide logger: one line per record on standard output with timestamp, level, target
// and message.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "tessiv2/startup.hpp"

namespace tessiv2 {

namespace {

// Upper-case level names (INFO, WARN, ERROR ...).
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  // Indexes by the level's numeric value, so the table follows spdlog's order from trace to off;
  // critical is printed as FATAL.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};
    auto name = kNames[static_cast<int>(msg.level)];
    // Padded to five columns so that messages line up.
    dest.append(name.data(), name.data() + name.size());
    // Pads to five columns, e.g. INFO and WARN get one trailing space, ERROR and FATAL none.
    for (auto n = name.size(); n < 5; ++n) dest.push_back(' ');
  }
  // spdlog copies custom flags when it clones a formatter; the flag has no state, so a fresh
  // instance is enough.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

bool colour_wanted() {
  const char* v = std::getenv("NO_COLOR");
  // Colour stays on unless NO_COLOR holds a non-empty value; an empty NO_COLOR counts as unset.
  return v == nullptr || *v == '\0';
}

}  // namespace

bool install_logger() {
  // Colour is forced on or off rather than detected from the terminal.
  auto mode = colour_wanted() ? spdlog::color_mode::always : spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // UTC time with microseconds and a Z, the padded level coloured between %^ and %$, the logger
  // name, then the message.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("tessiv2", sink);
  logger->set_level(spdlog::level::info);
  // Flushing on every info-or-higher record writes each kept line at once, so little is left in
  // the buffer if the process ends abruptly.
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  // Both the logger and the global level are info, so debug and trace records are dropped.
  spdlog::set_level(spdlog::level::info);
  return true;
}

void fatal(std::string_view message, std::source_location where) {
  // Keeps "main" if the name cannot be read; 32 bytes is more than the 16 Linux allows for a
  // thread name.
  char name[32] = "main";
  pthread_getname_np(pthread_self(), name, sizeof name);
  // The source position relative to the tree's top.
  std::string_view file = where.file_name();
  // e.g. "/home/u/repo/app/src/lib/run.cpp" becomes "app/src/lib/run.cpp"; a path without "/app/"
  // is printed whole.
  if (auto at = file.rfind("/app/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  std::cerr << "thread '" << name << "' failed at " << file << ":" << where.line() << ":\n" << message << std::endl;
  // Buffers are flushed by hand because _Exit runs no destructors and no atexit handlers.
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  // Status 101 is the same one the shell-settings failure uses for its immediate exit.
  std::_Exit(101);
}

}  // namespace tessiv2
