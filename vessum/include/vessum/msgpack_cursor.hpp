#pragma once
// A zero-copy MessagePack reader: a cursor over the payload bytes that reads one value header
// at a time. Strings and binaries come back as views into the payload; arrays and maps come back
// as their element counts, the elements following in the stream. The exact format byte of each
// value is kept, because some of our rules depend on it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vessum::msgpack {

enum class Type : std::uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Array, Map, Ext };

// Format bytes that matter to callers (the rest are ranges: fixint, fixstr, ...).
namespace fmt_byte {
inline constexpr std::uint8_t uint8 = 0xcc, uint16 = 0xcd, uint32 = 0xce, uint64 = 0xcf;
inline constexpr std::uint8_t float32 = 0xca, float64 = 0xcb;
}  // namespace fmt_byte

struct Header {
  std::uint8_t format = 0;  // the first byte of the value
  Type type = Type::Nil;
  bool boolean = false;
  std::uint64_t uint = 0;   // Type::UInt (also the non-negative value of any integer)
  std::int64_t sint = 0;    // Type::Int (negative fixint, int 8..64)
  double real = 0.0;        // Type::Float (float 32 widened)
  std::uint32_t count = 0;  // Array: elements, Map: entries
  std::string_view bytes;   // Str, Bin, Ext payload

  bool is_positive_fixint() const { return format <= 0x7f; }
  // Integer of either kind with a value >= 0.
  bool non_negative_integer(std::uint64_t& out) const {
    if (type == Type::UInt) {
      out = uint;
      return true;
    }
    if (type == Type::Int && sint >= 0) {
      out = static_cast<std::uint64_t>(sint);
      return true;
    }
    return false;
  }
  bool is_text_like() const { return type == Type::Str || type == Type::Bin; }
};

enum class ReadError : std::uint8_t { None, Truncated, ReservedByte };

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  Cursor(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  // Reads the next value's header (and the payload of str/bin/ext). False on an error.
  // The one-byte forms that dominate small records are read inline.
  bool read(Header& h) {
    if (p_ != end_) {
      const std::uint8_t f = *p_;
      if (f <= 0x7f) {
        ++p_;
        h.format = f;
        h.type = Type::UInt;
        h.uint = f;
        return true;
      }
      if ((f & 0xe0) == 0xa0) {
        const std::size_t n = f & 0x1f;
        if (static_cast<std::size_t>(end_ - p_) > n) {
          h.format = f;
          h.type = Type::Str;
          h.bytes = std::string_view(reinterpret_cast<const char*>(p_ + 1), n);
          p_ += n + 1;
          return true;
        }
      }
    }
    return read_slow(h);
  }
  // Skips the next value whole, nested arrays and maps included (no recursion).
  bool skip();

  const std::uint8_t* position() const { return p_; }
  void seek(const std::uint8_t* p) { p_ = p; }
  bool at_end() const { return p_ == end_; }
  ReadError error() const { return error_; }

 private:
  bool read_slow(Header& h);
  bool fail(ReadError e) {
    error_ = e;
    return false;
  }
  bool take(std::size_t n, const std::uint8_t*& out) {
    if (static_cast<std::size_t>(end_ - p_) < n) return fail(ReadError::Truncated);
    out = p_;
    p_ += n;
    return true;
  }
  template <typename T>
  bool be(T& out);
  bool payload(std::size_t n, Header& h);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  ReadError error_ = ReadError::None;
};

// Human-readable name of a header's format, for error texts ("uint 16", "fixmap", ...).
std::string_view format_name(std::uint8_t format);

}  // namespace vessum::msgpack
