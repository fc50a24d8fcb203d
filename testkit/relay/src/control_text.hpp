#pragma once
// The client's JSON control messages as the test relay reads them.
#include <optional>
#include <string>
#include <string_view>

namespace testkit::relay::control {

struct Subscribe {
  std::string symbol;
  bool level1 = false;
};

// A "subscribe" / "subscribe_l1" message with a non-empty symbol.
std::optional<Subscribe> subscription(std::string_view text);
// A "subscribe_luld" message.
bool asks_for_bands(std::string_view text);
// The "api_key" of an "auth" message (empty when given as ""); nullopt when it is no auth message.
std::optional<std::string> api_key(std::string_view text);

}  // namespace testkit::relay::control
