// tessiv2: read the command line, install the logger, run the application.
#include <cstdlib>
#include <string>
#include <vector>

#include "tessiv2/build_info.hpp"
#include "tessiv2/startup.hpp"

namespace {

platform::shell::Settings window_shell_settings() {
  platform::shell::Settings s;
  s.product_name = "tessiv2";
  s.version = "0.1.1154";
  s.identifier = "com.tessiv2.app";
  platform::shell::WindowSettings main;
  main.label = std::string(tessiv2::kMainWindowLabel);
  main.title = "tessiv2";
  main.page = "/index.html";
  main.width = 1400;
  main.height = 800;
  main.min_width = 1100;
  main.min_height = 600;
  s.windows.push_back(main);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> argv_text(argv, argv + argc);
  auto parsed = tessiv2::parse_args(argv_text);
  if (!parsed.args) return parsed.exit_status;
  // Troubleshooting lines of every module follow this switch; an inherited value stays.
  if (parsed.args->debug) setenv("TESSIV_DEBUG", "1", 1);
  if (!tessiv2::install_logger()) tessiv2::fatal(__FILE__, "Unable to install global subscriber");
  tessiv2::run(window_shell_settings);
}
