#include "control_reply.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/text/ascii.hpp"

namespace vessum {

namespace {

// A JSON object that says plainly that the request failed: "ok": false, an "error" that is true
// or a non-empty string, or a "status" naming a failure. Anything else (other members, other
// types, other statuses) says nothing either way.
bool says_failed(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  if (auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) return true;
  if (auto e = reply.find("error"); e != reply.end()) {
    if (e->is_boolean() && e->get<bool>()) return true;
    if (e->is_string() && !e->get_ref<const std::string&>().empty()) return true;
  }
  if (auto st = reply.find("status"); st != reply.end() && st->is_string()) {
    std::string status = st->get<std::string>();
    for (auto& c : status) c = platform::text::ascii_lower(c);
    static constexpr std::array<std::string_view, 5> kFailures = {"error", "failed", "denied", "unauthorized",
                                                                  "refused"};
    for (auto failure : kFailures) {
      if (status == failure) return true;
    }
  }
  return false;
}

}  // namespace

bool control_reply_accepted(std::string_view reply, std::string_view token) {
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  if (!json.is_discarded() && says_failed(json)) return false;
  return reply.find(token) != std::string_view::npos;
}

}  // namespace vessum
