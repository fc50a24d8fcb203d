/*
 * Reads and writes the config's TOML tree. parse turns toml++ parse errors into text with a line
 * and column. Each read_ function checks one node's type and returns either the value or a message
 * "expected X, found Y", and the table readers chain FieldReader gets for their keys. The write_
 * functions emit sections through a TomlWriter, leave the user name and password out, and keep an
 * empty hotkey list distinct from an absent one.
 */
#include "tessiv_core/config_toml.hpp"

#include <exception>
#include <limits>

namespace tessiv_core::config_toml {

namespace {

// Names a node's TOML type for error messages; a type not listed here gives "nothing".
std::string found(const toml::node& v) {
  switch (v.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

tl::unexpected<std::string> expected(std::string_view what, const toml::node& v) {
  return tl::unexpected("expected " + std::string(what) + ", found " + found(v));
}

// One [[hotkeys]] entry. key and action are required; quantity and price_offset may be absent, and
// through read_f64 they take integers as well as floats.
Read<HotkeyBinding> read_hotkey(const toml::node& v) {
  const toml::table* t = v.as_table();
  if (!t) return expected("a table", v);
  HotkeyBinding h;
  FieldReader r(*t, "hotkeys");
  r.get("key", h.key, read_text)
      .get("action", h.action, read_text)
      .get("quantity", h.quantity, read_f64)
      .get("price_offset", h.price_offset, read_f64)
      .require("key")
      .require("action");
  if (!r.ok()) return tl::unexpected(r.error());
  return h;
}

}  // namespace

Read<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The start of the failing source region supplies the line and column for the message.
    const auto& at = e.source().begin;
    return tl::unexpected(std::string(e.description()) + " at line " + std::to_string(at.line) + ", column " +
                          std::to_string(at.column));
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

Read<std::string> read_text(const toml::node& v) {
  if (const auto* s = v.as_string()) return s->get();
  return expected("a string", v);
}

Read<bool> read_bool(const toml::node& v) {
  if (const auto* b = v.as_boolean()) return b->get();
  return expected("a boolean", v);
}

Read<std::int32_t> read_i32(const toml::node& v) {
  const auto* i = v.as_integer();
  if (!i) return expected("an integer", v);
  std::int64_t x = i->get();
  // The range is checked before narrowing, so 3000000000 is refused rather than wrapped to a
  // negative client id.
  if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max()) {
    return tl::unexpected("integer " + std::to_string(x) + " is out of the 32-bit range");
  }
  return static_cast<std::int32_t>(x);
}

Read<std::uint64_t> read_u64(const toml::node& v) {
  const auto* i = v.as_integer();
  if (!i) return expected("an integer", v);
  // A negative value is refused before the cast, which would otherwise turn -1 into
  // 18446744073709551615.
  if (i->get() < 0) return tl::unexpected("expected an integer of 0 or more, found " + std::to_string(i->get()));
  return static_cast<std::uint64_t>(i->get());
}

Read<double> read_f64(const toml::node& v) {
  if (const auto* f = v.as_floating_point()) return f->get();
  // An integer is widened, so quantity = 2 reads the same as quantity = 2.0.
  if (const auto* i = v.as_integer()) return static_cast<double>(i->get());
  return expected("a number", v);
}

Read<BrokerType> read_broker_type(const toml::node& v) {
  auto s = read_text(v);
  if (!s) return tl::unexpected(s.error());
  if (auto t = parse_broker_type(*s)) return *t;
  // The bad text is quoted in the message, for example: unknown broker type "ib", expected
  // "dxtrade" or "ibkr".
  return tl::unexpected("unknown broker type \"" + *s + "\", expected \"dxtrade\" or \"ibkr\"");
}

Read<BrokerConfig> read_broker(const toml::node& v) {
  const toml::table* t = v.as_table();
  if (!t) return expected("a table", v);
  BrokerConfig b;
  FieldReader r(*t, "broker");
  // Only base_url is required. client_id must fit in 32 bits, and username and password are read
  // only when present.
  r.get("broker_type", b.broker_type, read_broker_type)
      .get("base_url", b.base_url, read_text)
      .get("gateway_address", b.gateway_address, read_text)
      .get("client_id", b.client_id, read_i32)
      .get("username", b.username, read_text)
      .get("password", b.password, read_text)
      .require("base_url");
  if (!r.ok()) return tl::unexpected(r.error());
  return b;
}

Read<AccountConfig> read_account(const toml::node& v) {
  const toml::table* t = v.as_table();
  if (!t) return expected("a table", v);
  AccountConfig a;
  FieldReader r(*t, "account");
  // Neither key is required; an absent key leaves the AccountConfig default in place.
  r.get("id", a.id, read_text).get("allow_live", a.allow_live, read_bool);
  if (!r.ok()) return tl::unexpected(r.error());
  return a;
}

Read<TuiConfig> read_tui(const toml::node& v) {
  const toml::table* t = v.as_table();
  if (!t) return expected("a table", v);
  TuiConfig c;
  FieldReader r(*t, "tui");
  // refresh_ms must be an integer of 0 or more; an absent key keeps the TuiConfig default.
  r.get("refresh_ms", c.refresh_ms, read_u64).get("debug_log", c.debug_log, read_text);
  if (!r.ok()) return tl::unexpected(r.error());
  return c;
}

Read<std::vector<HotkeyBinding>> read_hotkeys(const toml::node& v) {
  const toml::array* a = v.as_array();
  if (!a) return expected("an array", v);
  std::vector<HotkeyBinding> list;
  list.reserve(a->size());
  for (const toml::node& el : *a) {
    auto h = read_hotkey(el);
    // Bindings are counted from 1, and the first bad one stops the read, for example "binding 2:
    // expected a table, found a string".
    if (!h) return tl::unexpected("binding " + std::to_string(list.size() + 1) + ": " + h.error());
    list.push_back(std::move(*h));
  }
  return list;
}

void write_broker(TomlWriter& w, const BrokerConfig& broker) {
  w.table("broker");
  w.text("broker_type", broker_type_name(broker.broker_type));
  w.text("base_url", broker.base_url);
  if (broker.gateway_address) w.text("gateway_address", *broker.gateway_address);
  if (broker.client_id) w.integer("client_id", *broker.client_id);
  // The user name and password live in the credential store, never in a file.
}

void write_account(TomlWriter& w, const AccountConfig& account) {
  w.table("account");
  if (account.id) w.text("id", *account.id);
  // allow_live is always written, even when false, while id is written only when it is set.
  w.boolean("allow_live", account.allow_live);
}

void write_hotkey_entries(TomlWriter& w, const std::vector<HotkeyBinding>& hotkeys) {
  for (const HotkeyBinding& h : hotkeys) {
    // Each binding opens its own [[hotkeys]] entry. An absent quantity or price_offset is left
    // out, so it reads back as absent.
    w.array_table("hotkeys");
    w.text("key", h.key);
    w.text("action", h.action);
    if (h.quantity) w.floating("quantity", *h.quantity);
    if (h.price_offset) w.floating("price_offset", *h.price_offset);
  }
}

void write_empty_hotkeys_root_key(TomlWriter& w, const std::vector<HotkeyBinding>& hotkeys) {
  // An empty list must read back as empty, not as the defaults an absent key gives.
  if (hotkeys.empty()) w.empty_array("hotkeys");
}

}  // namespace tessiv_core::config_toml
