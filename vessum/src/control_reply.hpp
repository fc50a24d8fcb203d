#pragma once
// The relay's answer to a control request that must be accepted (the QUIC relay's
// authentication line; the tunnel's service request answers in the same manner).
#include <string_view>

namespace vessum {

// An accepting answer contains "ok" (with its quotes). An answer that is a JSON object saying
// plainly that it failed is refused even so.
bool control_reply_accepted(std::string_view reply);

}  // namespace vessum
