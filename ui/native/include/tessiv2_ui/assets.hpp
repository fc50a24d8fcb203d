// The page files, compressed, as compiled into the program.
#pragma once

#include <cstdint>
#include <span>

#include "platform/shell/shell.hpp"

namespace tessiv2::ui {

// "/index.html", "/assets/index-<hash>.js", "/assets/index-<hash>.css".
std::span<const platform::shell::EmbeddedAsset> embedded_assets();

}  // namespace tessiv2::ui
