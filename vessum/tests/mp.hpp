/*
 * Each method appends to `b` and returns `*this`, so a payload is built by chaining calls. The
 * encoders write a type byte with `raw`, then a length or value with `be`.
 */
#pragma once
// Builds MessagePack payloads byte by byte, so a test chooses each value's exact format.

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace vessum_test {

struct Mp {
  std::vector<std::uint8_t> b;

  Mp& raw(std::initializer_list<std::uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  // Writes the low `n` bytes of `v`, most significant first; for example, v=0x1234 and n=2 append
  // 0x12, 0x34.
  Mp& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A count below 16 fits the fixmap's low nibble (3 gives 0x83); otherwise a two-byte count
  // follows 0xde.
  Mp& map(std::uint32_t n) { return n < 16 ? raw({std::uint8_t(0x80 | n)}) : raw({0xde}).be(n, 2); }
  Mp& map16(std::uint32_t n) { return raw({0xde}).be(n, 2); }
  Mp& map32(std::uint32_t n) { return raw({0xdf}).be(n, 4); }
  Mp& arr(std::uint32_t n) { return n < 16 ? raw({std::uint8_t(0x90 | n)}) : raw({0xdc}).be(n, 2); }
  Mp& str(std::string_view s) {
    // Lengths 0 to 31 go in the fixstr header byte; longer strings get 0xd9 and a one-byte length.
    if (s.size() < 32)
      raw({std::uint8_t(0xa0 | s.size())});
    else
      raw({0xd9}).be(s.size(), 1);
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Mp& bin(std::string_view s) {
    raw({0xc4}).be(s.size(), 1);
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Mp& fix(std::uint8_t v) { return raw({v}); }  // positive fixint (v < 128)
  Mp& u8(std::uint8_t v) { return raw({0xcc}).be(v, 1); }
  Mp& u16(std::uint16_t v) { return raw({0xcd}).be(v, 2); }
  Mp& u32(std::uint32_t v) { return raw({0xce}).be(v, 4); }
  Mp& u64(std::uint64_t v) { return raw({0xcf}).be(v, 8); }
  // The unsigned cast makes `be` write two's-complement bytes, so -1 gives 0xd0 0xff.
  Mp& i8(std::int8_t v) { return raw({0xd0}).be(std::uint8_t(v), 1); }
  Mp& i16(std::int16_t v) { return raw({0xd1}).be(std::uint16_t(v), 2); }
  Mp& i64(std::int64_t v) { return raw({0xd3}).be(std::uint64_t(v), 8); }
  Mp& f32(float v) { return raw({0xca}).be(std::bit_cast<std::uint32_t>(v), 4); }
  Mp& f64(double v) { return raw({0xcb}).be(std::bit_cast<std::uint64_t>(v), 8); }
  Mp& nil() { return raw({0xc0}); }
  Mp& boolean(bool v) { return raw({std::uint8_t(v ? 0xc3 : 0xc2)}); }
  Mp& kv(std::string_view k) { return str(k); }
};

}  // namespace vessum_test
