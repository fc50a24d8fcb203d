/*
 * Turns the page's JSON settings objects into records and back. Each decoder opens the object with
 * Fields::of under the payload's name, then reads fields one by one through TESSIV_READ. That
 * macro returns the first failure, so an error names only the first bad field. The writers do the
 * reverse with the same keys, turning empty optionals and non-finite numbers into null.
 */
#include "config_cmds/payloads.hpp"

#include <cmath>

namespace tessiv2::args {

namespace {

// Runs the field reads in order and stops at the first failure.
#define TESSIV_READ(target, expr)                          \
  do {                                                     \
    auto r_ = (expr);                                      \
    if (!r_) return tl::unexpected(std::move(r_.error())); \
    target = std::move(*r_);                               \
  } while (0)

}  // namespace

// broker_type and gateway_address are optional and filled in after the reads. A missing
// broker_type becomes "dxtrade" and a missing gateway_address an empty string, which save_config
// stores as no address. The password is read as a Secret and only its text is kept.
Read<config_cmds::ConfigPayload> Decoder<config_cmds::ConfigPayload>::read(const Json& v) {
  auto f = Fields::of(v, "ConfigPayload");
  if (!f) return tl::unexpected(std::move(f.error()));
  config_cmds::ConfigPayload p;
  std::optional<std::string> broker_type, gateway_address;
  TESSIV_READ(broker_type, f->optional<std::string>("broker_type"));
  TESSIV_READ(p.base_url, f->required<std::string>("base_url"));
  TESSIV_READ(p.username, f->required<std::string>("username"));
  Secret password;
  TESSIV_READ(password, f->required<Secret>("password"));
  p.password = std::move(password.text);
  TESSIV_READ(gateway_address, f->optional<std::string>("gateway_address"));
  TESSIV_READ(p.client_id, f->optional<std::int32_t>("client_id"));
  TESSIV_READ(p.account_id, f->required<std::string>("account_id"));
  TESSIV_READ(p.allow_live, f->required<bool>("allow_live"));
  TESSIV_READ(p.theme, f->optional<std::string>("theme"));
  p.broker_type = broker_type.value_or("dxtrade");
  p.gateway_address = gateway_address.value_or("");
  return p;
}

// All four fields are required: a missing default_tif fails the whole read even when the other
// three are present.
Read<config::OrderConfig> Decoder<config::OrderConfig>::read(const Json& v) {
  auto f = Fields::of(v, "OrderSettingsPayload");
  if (!f) return tl::unexpected(std::move(f.error()));
  config::OrderConfig o;
  TESSIV_READ(o.default_order_type, f->required<std::string>("default_order_type"));
  TESSIV_READ(o.default_quantity, f->required<double>("default_quantity"));
  TESSIV_READ(o.default_tif, f->required<std::string>("default_tif"));
  TESSIV_READ(o.default_price_offset, f->required<double>("default_price_offset"));
  return o;
}

// key and action must be present; quantity and price_offset may be left out and then stay empty.
Read<tessiv_core::HotkeyBinding> Decoder<tessiv_core::HotkeyBinding>::read(const Json& v) {
  auto f = Fields::of(v, "HotkeyBinding");
  if (!f) return tl::unexpected(std::move(f.error()));
  tessiv_core::HotkeyBinding h;
  TESSIV_READ(h.key, f->required<std::string>("key"));
  TESSIV_READ(h.action, f->required<std::string>("action"));
  TESSIV_READ(h.quantity, f->optional<double>("quantity"));
  TESSIV_READ(h.price_offset, f->optional<double>("price_offset"));
  return h;
}

#undef TESSIV_READ

}  // namespace tessiv2::args

namespace tessiv2::config_cmds {

// JSON has no NaN or infinity. For example, NaN or 1.0/0.0 becomes null, while 2.5 stays 2.5.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(); }
Json optional_number(const std::optional<double>& v) { return v ? number_or_null(*v) : Json(); }
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json order_settings_json(const config::OrderConfig& o) {
  Json j = Json::object();
  j["default_order_type"] = o.default_order_type;
  j["default_quantity"] = number_or_null(o.default_quantity);
  j["default_tif"] = o.default_tif;
  j["default_price_offset"] = number_or_null(o.default_price_offset);
  return j;
}

// Keeps the order of the bindings and writes the keys that Decoder<HotkeyBinding> reads. An empty
// list gives [].
Json hotkeys_json(const std::vector<tessiv_core::HotkeyBinding>& hotkeys) {
  Json list = Json::array();
  for (const auto& h : hotkeys) {
    Json j = Json::object();
    j["key"] = h.key;
    j["action"] = h.action;
    j["quantity"] = optional_number(h.quantity);
    j["price_offset"] = optional_number(h.price_offset);
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace tessiv2::config_cmds
