/*
 * Upper-cases UTF-8 text without using the process locale. Pure ASCII is mapped byte by byte.
 * Other text first has its broken bytes replaced with U+FFFD, then is upper-cased by ICU with the
 * root locale's full mappings.
 */
#include "platform/text/case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/text/utf8.hpp"

namespace platform::text {

std::string to_upper(std::string_view s) {
  // Plain ASCII needs no tables: keep the common case cheap.
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  const std::string clean = sanitize_utf8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace platform::text
