// The one UTF-8 toolbox of the tree: strict validation (inline: it sits on decode hot paths),
// the first bytes that break it, character-counted prefixes and replacement of broken bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Length of the well-formed sequence starting at `p` (1-4), or 0 when the bytes there do not
// start one (no overlongs, no surrogates, nothing above U+10FFFF, not cut by `end`).
inline std::size_t utf8_sequence_length(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t c = *p;
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if ((p[i] & 0xc0) != 0x80) return 0;
  return n;
}

// True when `s` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Nothing when `s` is well-formed UTF-8, else what is wrong and at which byte index.
std::optional<std::string> utf8_error(std::string_view s);

// The first `n` characters (code points) of valid UTF-8 text `s`; the whole text when shorter.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// `s` with every byte that does not belong to a well-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

}  // namespace platform::text
