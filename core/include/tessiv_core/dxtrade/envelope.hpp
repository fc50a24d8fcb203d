// One push message of the DXtrade stream as the platform sends it, and the JSON text helpers the
// push decoding shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace tessiv_core::dxtrade {

struct DxTradeMessage;

struct WsEnvelope {
  std::string type;
  nlohmann::json accountId;  // kept as sent; null when missing
  nlohmann::json body;       // kept as sent; null when missing

  // Decodes the body by message type. Never fails: a type it does not know, or a body that does
  // not fit its type, gives DxTradeMessage::Unknown with this envelope's type and body.
  DxTradeMessage into_message() &&;
};

// Deepest nesting of arrays and objects an envelope may hold. Deeper text is refused before it
// is built, so that copying, writing or freeing a message never recurses without bound.
inline constexpr int kMaxEnvelopeDepth = 256;

// Reads one envelope from the JSON text of one frame part: exactly one JSON object (white space
// around it allowed); "type" a JSON string and required; "type", "accountId" and "body" each at
// most once; other keys skipped. Keys repeated inside the body keep their last value.
// The error is the reader's message text.
tl::expected<WsEnvelope, std::string> read_envelope(std::string_view text);

// Any JSON value as text: null -> empty; a string -> itself; an integer -> its decimal digits;
// another number -> its shortest round-trip form with a trailing .0 when integral; true, false,
// arrays and objects -> their compact JSON text (object keys in ascending byte order).
std::string value_to_string(const nlohmann::json& value);

// Compact JSON text of `value`; the empty text if it cannot be written.
std::string compact_json(const nlohmann::json& value);

// The first `n` characters of `text` (never cutting a UTF-8 sequence), and the number of
// characters of `text`.
std::string_view cut_chars(std::string_view text, std::size_t n);
std::size_t count_chars(std::string_view text);

}  // namespace tessiv_core::dxtrade
