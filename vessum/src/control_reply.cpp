#include "control_reply.hpp"

#include <nlohmann/json.hpp>

namespace vessum {

bool control_reply_accepted(std::string_view reply) {
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  if (!json.is_discarded() && json.is_object()) {
    if (auto e = json.find("error"); e != json.end()) {
      const bool empty = e->is_null() || (e->is_boolean() && !e->get<bool>()) || (e->is_string() && e->empty());
      if (!empty) return false;
    }
    if (auto ok = json.find("ok"); ok != json.end() && ok->is_boolean() && !ok->get<bool>()) return false;
    if (auto st = json.find("status"); st != json.end() && !(st->is_string() && st->get<std::string>() == "ok")) {
      return false;
    }
  }
  return reply.find("\"ok\"") != std::string_view::npos;
}

}  // namespace vessum
