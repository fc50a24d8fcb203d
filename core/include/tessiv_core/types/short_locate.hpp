// Short-locate requests and their offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessiv_core {

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "PENDING", "QUOTED", ... as written to JSON.
std::string_view to_json_name(ShortLocateStatus s);
// "Pending", "Quoted", ... as shown in troubleshooting lines.
std::string_view to_debug_name(ShortLocateStatus s);
// The status named by its JSON text; absent for any other text.
std::optional<ShortLocateStatus> short_locate_status_from_json_name(std::string_view name);

struct ShortLocateQuote {
  std::int64_t available_quantity = 0;
  double rate_per_share = 0.0;
  double total_cost = 0.0;
  std::string expires_at;

  bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::int64_t requested_quantity = 0;
  std::string destination;
  ShortLocateStatus status = ShortLocateStatus::Pending;
  std::optional<ShortLocateQuote> quote;  // the offer, once there is one
  std::string created_at;

  bool operator==(const ShortLocateRequest&) const = default;
};

}  // namespace tessiv_core
