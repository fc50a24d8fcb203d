#include <spdlog/spdlog.h>

#include "tessiv2/build_info.hpp"
#include "tessiv2/startup.hpp"

namespace tessiv2 {

int run() {
  spdlog::info("Starting tessiv2 v{}", kBuildText);
  fatal("app/src/lib/run.cpp", "running the application failed: the window shell is not built yet");
}

}  // namespace tessiv2
