#pragma once
// The relay's answer to a control request that must be accepted (the QUIC relay's
// authentication line; the tunnel's service request answers in the same manner).
#include <string_view>

namespace vessum {

// The words an accepting answer contains, quotes included.
inline constexpr std::string_view kOkToken = "\"ok\"";                // authentication
inline constexpr std::string_view kConnectedToken = "\"connected\"";  // tunnel service request

// An accepting answer contains `token` (with its quotes). An answer that is a JSON object saying
// plainly that it failed is refused even so.
bool control_reply_accepted(std::string_view reply, std::string_view token = kOkToken);

}  // namespace vessum
