// JSON forms of the settings records as the page sends and receives them.
#pragma once

#include <vector>

#include "lib/args.hpp"
#include "tessiv2/config_cmds.hpp"

namespace tessiv2::args {

template <>
struct Decoder<config_cmds::ConfigPayload> {
  static Read<config_cmds::ConfigPayload> read(const Json& v);
};
template <>
struct Decoder<config::OrderConfig> {
  static Read<config::OrderConfig> read(const Json& v);
};
template <>
struct Decoder<tessiv_core::HotkeyBinding> {
  static Read<tessiv_core::HotkeyBinding> read(const Json& v);
};

}  // namespace tessiv2::args

namespace tessiv2::config_cmds {

// A number as JSON; one that is not finite as null.
Json number_or_null(double v);
Json optional_number(const std::optional<double>& v);
Json optional_text(const std::optional<std::string>& v);

Json order_settings_json(const config::OrderConfig& o);
Json hotkeys_json(const std::vector<tessiv_core::HotkeyBinding>& hotkeys);

}  // namespace tessiv2::config_cmds
