/*
 * Checks that a byte string is well-formed UTF-8, one sequence at a time: the lead byte sets how
 * many continuation bytes follow, and the leads E0, ED, F0 and F4 narrow the allowed range of the
 * second byte.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace vessum::detail {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) {
    auto p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        std::uint8_t lo = 0x80, hi = 0xbf; // allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf) n = 1;
        else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // The lead byte plus n continuation bytes must fit before end; for example, a lone C3 as
        // the last byte gives end - p == 1 <= 1 and is rejected.
        if (end - p <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= n; ++i)
            if ((p[i] & 0xc0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

} // namespace vessum::detail
