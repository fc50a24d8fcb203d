#include "platform/text/unicode_case.hpp"

#include <cstdint>
#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform::text {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root locale's case map: no Turkish dotted i, no Lithuanian dot rules.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &err));
    if (U_FAILURE(err)) m.reset();
    return m;
  }();
  return map.get();
}

// The code point starting at byte `i`, and the index after it; a negative code point for bytes
// that are not well formed.
UChar32 next_code_point(std::string_view s, std::int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::int32_t begin = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (begin < n) {
    std::int32_t next = begin;
    const UChar32 c = next_code_point(s, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // From the front to find where the last non-blank character ends (UTF-8 cannot be walked back
  // reliably when it holds broken bytes).
  std::int32_t end = begin;
  for (std::int32_t i = begin; i < n;) {
    const UChar32 c = next_code_point(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_upper_unicode(std::string_view s) {
  if (s.empty()) return {};
  UCaseMap* map = root_case_map();
  if (map == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::string(s);
  // Upper-casing grows UTF-8 text by at most a factor of three; one retry covers any surprise.
  std::string out(s.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t len = ucasemap_utf8ToUpper(map, out.data(), static_cast<std::int32_t>(out.size()), s.data(),
                                                  static_cast<std::int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(s);
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return std::string(s);
}

}  // namespace platform::text
