// Unicode-aware trimming and upper-casing of UTF-8 text, independent of the process locale.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// `s` without its leading and trailing characters of the Unicode White_Space property (blanks,
// tabs, line breaks, no-break and ideographic spaces ...). Bytes that are not well-formed UTF-8
// are never trimmed.
std::string_view trim_unicode_space(std::string_view s);

// `s` upper-cased by the full, language-neutral Unicode mapping: one character may become
// several ("ß" becomes "SS"). Bytes that are not well-formed UTF-8 pass through unchanged.
std::string to_upper_unicode(std::string_view s);

}  // namespace platform::text
