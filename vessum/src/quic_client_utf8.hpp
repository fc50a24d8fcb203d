#pragma once
// UTF-8 check of the relay's control reply.
#include <optional>
#include <string>
#include <string_view>

namespace vessum::quic_client {

// Nothing when `s` is valid UTF-8, else what is wrong and where.
std::optional<std::string> utf8_error(std::string_view s);

}  // namespace vessum::quic_client
