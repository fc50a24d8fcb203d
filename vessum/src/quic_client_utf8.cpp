/*
 * Checks bytes for well-formed UTF-8 and, at the first fault, returns text naming the fault and
 * the index where its sequence starts. It returns nothing when every sequence is valid.
 */
#include "quic_client_utf8.hpp"

#include <cstdint>

namespace vessum::quic_client {

std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t len = 0;
    // The narrowed second-byte ranges refuse overlong forms (lead E0 or F0), surrogates (ED) and
    // values past U+10FFFF (F4); C0, C1 and F5 to FF never lead.
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const auto c = static_cast<std::uint8_t>(s[i + k]);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
      if (!ok) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace vessum::quic_client
