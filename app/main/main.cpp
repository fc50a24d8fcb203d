// tessiv2: read the command line, install the logger, run the application.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessiv2_ui/window_settings.hpp>

#include "tessiv2/startup.hpp"

namespace {

platform::shell::Settings window_shell_settings() {
  auto settings = tessiv2::ui::window_shell_settings();
  if (!settings) throw std::runtime_error(settings.error());
  return std::move(*settings);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> argv_text(argv, argv + argc);
  auto parsed = tessiv2::parse_args(argv_text);
  if (!parsed.args) return parsed.exit_status;
  // Troubleshooting lines of every module follow this switch; an inherited value stays.
  if (parsed.args->debug) setenv("TESSIV_DEBUG", "1", 1);
  if (!tessiv2::install_logger()) tessiv2::fatal("Unable to install global subscriber");
  tessiv2::run(window_shell_settings);
}
