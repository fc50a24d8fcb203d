// What the application tells the window shell about itself: identity, the one window "main", the
// page's content security policy, the icon and the embedded page files.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/shell/shell.hpp"

namespace tessiv2::ui {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kContentSecurityPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";
// Set to "1" by the end-to-end tests: lets a WebDriver session drive the window.
inline constexpr const char* kAutomationVariable = "TESSIV2_AUTOMATION";

// Builds the shell settings. The command names the shell passes on (Settings::commands) are left
// empty: the command dispatcher adds its own. An error means the description is unusable (a fatal
// start-up failure).
tl::expected<platform::shell::Settings, std::string> window_shell_settings();

// True for a semantic version "MAJOR.MINOR.PATCH[-pre][+build]".
bool is_semantic_version(std::string_view text);

}  // namespace tessiv2::ui
