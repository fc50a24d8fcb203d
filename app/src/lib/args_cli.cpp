// The command line: tessiv2 [-d|--debug], -h/--help.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "tessiv2/startup.hpp"

namespace tessiv2 {

namespace {

// Description text handed to CLI11, which shows it in the --help output.
constexpr const char* kDescription = "Orvane Trader 2 — Combined Trading + L2";

// Prints the message and a short usage hint to stderr and returns 2, the status every rejected
// command line carries back in ParsedArgs.
int usage_error(const std::string& program, const std::string& message) {
  std::cerr << "error: " << message << "\n\nUsage: " << program
            << " [OPTIONS]\n\nFor more information, try '--help'.\n";
  return 2;
}

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& argv) {
  // The program name is the last path component of argv[0], e.g. "/usr/bin/tessiv2" gives
  // "tessiv2"; an empty argv, or a path whose last component is empty such as "dir/", falls back
  // to the fixed name.
  std::string program = argv.empty() ? "tessiv2" : std::filesystem::path(argv.front()).filename().string();
  if (program.empty()) program = "tessiv2";

  // The flag takes no value in any spelling; the parser would accept "--debug=true".
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // Everything after "--" is positional, so a later "--debug=x" is left alone.
    if (argv[i] == "--") break;
    // substr(8) drops the eight characters of "--debug=", so "--debug=true" is reported as 'true'.
    if (argv[i].rfind("--debug=", 0) == 0)
      return {std::nullopt, usage_error(program, "unexpected value '" + argv[i].substr(8) +
                                                     "' for '--debug' found; no more were expected")};
  }

  CLI::App app{kDescription, program};
  Args out;
  app.set_help_flag("-h,--help", "Print help");
  app.add_flag("-d,--debug", out.debug, "Enable debug logging to stderr")->disable_flag_override();
  std::vector<const char*> raw;
  raw.reserve(argv.size());
  for (const auto& a : argv) raw.push_back(a.c_str());
  try {
    // CLI11 wants C strings; the pointers in raw point into argv, which outlives the parse.
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    // A help request prints the help to stdout and yields no Args with status 0, unlike a parse
    // error's 2.
    std::cout << app.help() << std::flush;
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, usage_error(program, e.what())};
  }
  return {out, 0};
}

}  // namespace tessiv2
