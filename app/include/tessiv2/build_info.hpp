// The version users see: start message, window title and the answer of get_version.
#pragma once

#include <string_view>

namespace tessiv2 {

inline constexpr std::string_view kBuildText = "0.1.1154 (5815e764)";
inline constexpr std::string_view kWindowTitle = "tessiv2 v0.1.1154 (5815e764)";
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace tessiv2
