/*
 * Reports, repairs and cuts UTF-8 text, using the strict per-sequence check from the header.
 */
#include "platform/text/utf8.hpp"

namespace platform::text {

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = begin + s.size();
  for (const auto* p = begin; p < end;) {
    const std::size_t n = utf8_sequence_length(p, end);
    // The index is that of the first byte that starts no well-formed sequence: "a\xff" gives byte
    // 1.
    if (n == 0) return "invalid UTF-8 at byte " + std::to_string(p - begin);
    p += n;
  }
  return std::nullopt;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* begin = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = begin + s.size();
  for (const auto* p = begin; p < end;) {
    const std::size_t n = utf8_sequence_length(p, end);
    // Each rejected byte is replaced on its own, so the cut sequence "\xE2\x82" becomes two
    // U+FFFD.
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone and relies on the input being valid; a stray
    // continuation byte counts as one character.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > s.size()) len = s.size() - i;
    i += len;
    --n;
  }
  return s.substr(0, i);
}

}  // namespace platform::text
