// tessiv2: read the command line, install the logger, run the application.
#include <cstdlib>
#include <string>
#include <vector>

#include "tessiv2/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> argv_text(argv, argv + argc);
  auto parsed = tessiv2::parse_args(argv_text);
  if (!parsed.args) return parsed.exit_status;
  // Troubleshooting lines of every module follow this switch; an inherited value stays.
  if (parsed.args->debug) setenv("TESSIV_DEBUG", "1", 1);
  if (!tessiv2::install_logger()) tessiv2::fatal(__FILE__ ":" + std::to_string(__LINE__), "Unable to install global subscriber");
  return tessiv2::run();
}
