/*
 * Builds the window shell's settings, checking the package version first. is_semantic_version
 * splits off the build and pre-release parts, then checks each through dotted_identifiers and the
 * numeric core through numeric_identifier. window_shell_settings returns an error on a bad version
 * before it fills in identity, window, page files, icon and the automation flag.
 */
#include "tessiv2_ui/window_settings.hpp"

#include <cstdlib>
#include <cstring>

#include "tessiv2_ui/assets.hpp"
#include "tessiv2_ui/icon.hpp"

namespace tessiv2::ui {
namespace {

constexpr const char* kPackageVersion = "0.9.0";

// A numeric part has only digits and no leading zero unless it is a single 0: "0" and "10" pass,
// while "01" and "" fail.
bool numeric_identifier(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool dotted_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    // Only pre-release parts apply the leading-zero rule, and only to parts made entirely of
    // digits, so "rc.01" fails but "01a" passes.
    if (numeric_rule && all_digits && !numeric_identifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_semantic_version(std::string_view text) {
  std::string_view core = text, pre, build;
  // The build part is split off at the first '+' before looking for '-', because build identifiers
  // may hold hyphens. In "1.2.3-rc.1+b-7", build is "b-7", pre is "rc.1" and core is "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!dotted_identifiers(build, false)) return false;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!dotted_identifiers(pre, true)) return false;
  }
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = core.find('.', start);
    if (!numeric_identifier(core.substr(start, dot == core.npos ? core.npos : dot - start))) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

tl::expected<platform::shell::Settings, std::string> window_shell_settings() {
  if (!is_semantic_version(kPackageVersion)) {
    return tl::unexpected("the package version " + std::string(kPackageVersion) + " is not a semantic version");
  }
  platform::shell::Settings s;
  s.product_name = "tessiv2";
  s.version = kPackageVersion;
  s.identifier = "com.orvane.tessiv2";
  s.scheme = "tessiv2";
  s.content_security_policy = std::string(kContentSecurityPolicy);
  s.windows.push_back(platform::shell::WindowSettings{
      .label = std::string(kMainWindow),
      .title = "tessiv2",
      .page = "/index.html",
      .width = 1400,
      .height = 800,
      .min_width = 1100,
      .min_height = 600,
  });
  auto assets = embedded_assets();
  s.assets.assign(assets.begin(), assets.end());
  s.icon = platform::shell::Icon{32, 32, icon_rgba(32)};
  const char* automation = std::getenv(kAutomationVariable);
  // Only the exact value "1" turns automation on; an unset variable or any other text leaves it
  // off.
  s.automation = automation != nullptr && std::strcmp(automation, "1") == 0;
  return s;
}

}  // namespace tessiv2::ui
