/*
 * Maps ShortLocateStatus to upper-case JSON names and capitalised debug names by indexing two
 * parallel arrays with the enumerator's value. A JSON name is mapped back by linear search.
 */
#include "tessiv_core/types/short_locate.hpp"

#include <array>

namespace tessiv_core {
namespace {
constexpr std::array<std::string_view, 6> kJsonNames = {"PENDING",  "QUOTED",  "ACCEPTED",
                                                        "DECLINED", "EXPIRED", "FAILED"};
constexpr std::array<std::string_view, 6> kDebugNames = {"Pending",  "Quoted",  "Accepted",
                                                         "Declined", "Expired", "Failed"};
}  // namespace

// Assumes the enumerators run from 0 to 5 in the arrays' order.
std::string_view to_json_name(ShortLocateStatus s) { return kJsonNames[static_cast<std::size_t>(s)]; }
std::string_view to_debug_name(ShortLocateStatus s) { return kDebugNames[static_cast<std::size_t>(s)]; }

// The match is exact and case-sensitive, so "Pending" gives nullopt.
std::optional<ShortLocateStatus> short_locate_status_from_json_name(std::string_view name) {
  for (std::size_t i = 0; i < kJsonNames.size(); ++i)
    if (kJsonNames[i] == name) return static_cast<ShortLocateStatus>(i);
  return std::nullopt;
}

}  // namespace tessiv_core
