// The executable's command line and start-up exits, run as a child process.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "test_paths.hpp"

namespace {

// status is the child's exit code, or -1 when it did not exit normally, for example when it was
// killed by a signal. out and err hold what it wrote to stdout and stderr.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file in 4096-byte chunks. A file that cannot be opened reads as empty, so a
// missing capture looks the same as no output.
std::string slurp(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
    std::fclose(f);
  }
  return text;
}

// Runs the executable with `args` under `env_prefix` (an `env` command line), no display.
Outcome run_app(const std::string& args, const std::string& env_prefix = "") {
  // Test processes may run side by side: every run gets files of its own.
  static int runs = 0;
  const std::string dir = ::testing::TempDir();
  // The process id plus a per-process counter keeps names apart: process 4242's second run uses
  // the tag "4242-1".
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(runs++);
  const std::string out = dir + "/cli_out-" + tag + ".txt", err = dir + "/cli_err-" + tag + ".txt";
  // Removing DISPLAY and WAYLAND_DISPLAY leaves the program without a display, and pointing HOME
  // and XDG_CONFIG_HOME into the temporary directory keeps the user's real configuration out of
  // reach. Only the executable path is quoted, so args and env_prefix split into separate shell
  // words.
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME=" + dir + "/cfg HOME=" + dir + " " +
                          env_prefix + " '" TESSIV2_EXECUTABLE "' " + args + " >" + out + " 2>" + err + " </dev/null";
  int raw = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = slurp(out);
  o.err = slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return o;
}

// Help exits 0 and prints to stdout alone, while unknown options, a value given to the debug flag,
// and stray arguments exit 2. Every error names the bad argument and points to --help on stderr,
// and in no case is the start message logged.
TEST(CommandLine, HelpAndUsageErrorsEndBeforeAnythingIsLogged) {
  struct Case {
    const char* args;
    int status;
    const char* err_holds;
  } cases[] = {
      {"--help", 0, ""},
      {"-h", 0, ""},
      {"--verbose", 2, "--verbose"},
      {"--debug=1", 2, "--debug"},
      {"--debug=true", 2, "--debug"},
      {"extra", 2, "extra"},
      {"--debug extra", 2, "extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto o = run_app(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out.find("Starting tessiv2"), std::string::npos);
    EXPECT_EQ(o.err.find("Starting tessiv2"), std::string::npos);
    if (c.status == 0) {
      EXPECT_NE(o.out.find("Orvane Trader 2 — Combined Trading + L2"), std::string::npos) << o.out;
      EXPECT_NE(o.out.find("Enable debug logging to stderr"), std::string::npos);
      EXPECT_NE(o.out.find("Print help"), std::string::npos);
      EXPECT_TRUE(o.err.empty()) << o.err;
    } else {
      EXPECT_NE(o.err.find(c.err_holds), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("--help"), std::string::npos) << o.err;
      EXPECT_TRUE(o.out.empty()) << o.out;
    }
  }
}

// With no display, plain, -d and --debug runs all log the start message to stdout first, and then
// the test expects exit status 101 with a failure message on stderr.
TEST(CommandLine, WithoutDisplayStartUpFailsWith101AfterTheStartMessage) {
  for (const char* args : {"", "-d", "--debug"}) {
    SCOPED_TRACE(args);
    auto o = run_app(args);
    EXPECT_EQ(o.status, 101);
    EXPECT_NE(o.out.find("Starting tessiv2 v0.1.1154 (5815e764)"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("running the application failed"), std::string::npos) << o.err;
  }
}

TEST(CommandLine, LogLinesCarryColourUnlessNoColorIsNonEmpty) {
  struct Case {
    const char* env;
    bool colour;
  } cases[] = {{"", true}, {"NO_COLOR=", true}, {"NO_COLOR=1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    auto o = run_app("", c.env);
    // Only the first line of stdout, the start message, is checked.
    auto line = o.out.substr(0, o.out.find('\n'));
    EXPECT_NE(line.find("INFO"), std::string::npos) << line;
    EXPECT_NE(line.find("tessiv2"), std::string::npos) << line;
    // '\x1b' begins a terminal colour sequence. An empty NO_COLOR still gives colour; only a
    // non-empty value turns it off.
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.colour) << line;
  }
}

}  // namespace
