/*
 * Decodes MessagePack values from a byte buffer. read_slow turns one format byte and the length or
 * value bytes after it into a Header. be reads big-endian integers, and payload records string,
 * bin and ext bodies as views. skip walks one whole value, nested arrays and maps included,
 * without recursion. format_name names each format byte for messages.
 */
#include "vessum/msgpack_cursor.hpp"

#include <bit>
#include <cstring>

namespace vessum::msgpack {

// Reads sizeof(T) bytes as a big-endian unsigned number, swapping them on little-endian hosts;
// bytes 01 02 read as uint16 give 258. If too few bytes remain, out is left as it was.
template <typename T>
bool Cursor::be(T& out) {
  const std::uint8_t* b;
  if (!take(sizeof(T), b)) return false;
  T v;
  std::memcpy(&v, b, sizeof(T));
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
    if constexpr (sizeof(T) == 2) v = static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(v)));
    if constexpr (sizeof(T) == 4) v = static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
    if constexpr (sizeof(T) == 8) v = static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
  }
  out = v;
  return true;
}

// Records the next n bytes as h.bytes, a view pointing at what take returned, with no copy made
// here.
bool Cursor::payload(std::size_t n, Header& h) {
  const std::uint8_t* b;
  if (!take(n, b)) return false;
  h.bytes = std::string_view(reinterpret_cast<const char*>(b), n);
  return true;
}

bool Cursor::read_slow(Header& h) {
  const std::uint8_t* b;
  if (!take(1, b)) return false;
  const std::uint8_t f = *b;
  h.format = f;
  // The fixed ranges are tested in this order so each byte lands in exactly one. 0x05 is the
  // integer 5, 0xff the integer -1, 0x93 an array of 3, and 0xa5 a 5-byte string.
  if (f <= 0x7f) {
    h.type = Type::UInt;
    h.uint = f;
    return true;
  }
  if (f >= 0xe0) {
    h.type = Type::Int;
    h.sint = static_cast<std::int8_t>(f);
    return true;
  }
  if (f <= 0x8f) {
    h.type = Type::Map;
    h.count = f & 0x0f;
    return true;
  }
  if (f <= 0x9f) {
    h.type = Type::Array;
    h.count = f & 0x0f;
    return true;
  }
  if (f <= 0xbf) {
    h.type = Type::Str;
    return payload(f & 0x1f, h);
  }
  // Scratch values for the length and number fields that follow a format byte.
  std::uint8_t u8;
  std::uint16_t u16;
  std::uint32_t u32;
  std::uint64_t u64;
  switch (f) {
    case 0xc0:
      h.type = Type::Nil;
      return true;
    case 0xc1:
      return fail(ReadError::ReservedByte);
    case 0xc2:
    case 0xc3:
      h.type = Type::Bool;
      h.boolean = f == 0xc3;
      return true;
    case 0xc4:
      h.type = Type::Bin;
      // The length comes first, then that many bytes; running short at either step fails the read.
      return be(u8) && payload(u8, h);
    case 0xc5:
      h.type = Type::Bin;
      return be(u16) && payload(u16, h);
    case 0xc6:
      h.type = Type::Bin;
      return be(u32) && payload(u32, h);
    // Ext carries a length, then one type byte that is taken but not kept in the header, then the
    // data.
    case 0xc7:
      h.type = Type::Ext;
      return be(u8) && take(1, b) && payload(u8, h);
    case 0xc8:
      h.type = Type::Ext;
      return be(u16) && take(1, b) && payload(u16, h);
    case 0xc9:
      h.type = Type::Ext;
      return be(u32) && take(1, b) && payload(u32, h);
    // The 32-bit float is widened to double, so both float formats share h.real.
    case 0xca: {
      h.type = Type::Float;
      if (!be(u32)) return false;
      h.real = static_cast<double>(std::bit_cast<float>(u32));
      return true;
    }
    case 0xcb:
      h.type = Type::Float;
      if (!be(u64)) return false;
      h.real = std::bit_cast<double>(u64);
      return true;
    case 0xcc:
      h.type = Type::UInt;
      if (!be(u8)) return false;
      h.uint = u8;
      return true;
    case 0xcd:
      h.type = Type::UInt;
      if (!be(u16)) return false;
      h.uint = u16;
      return true;
    case 0xce:
      h.type = Type::UInt;
      if (!be(u32)) return false;
      h.uint = u32;
      return true;
    case 0xcf:
      h.type = Type::UInt;
      if (!be(u64)) return false;
      h.uint = u64;
      return true;
    case 0xd0:
      h.type = Type::Int;
      if (!be(u8)) return false;
      // Signed formats reinterpret the unsigned bits; for example, 0xd0 0xff gives -1.
      h.sint = static_cast<std::int8_t>(u8);
      return true;
    case 0xd1:
      h.type = Type::Int;
      if (!be(u16)) return false;
      h.sint = static_cast<std::int16_t>(u16);
      return true;
    case 0xd2:
      h.type = Type::Int;
      if (!be(u32)) return false;
      h.sint = static_cast<std::int32_t>(u32);
      return true;
    case 0xd3:
      h.type = Type::Int;
      if (!be(u64)) return false;
      h.sint = static_cast<std::int64_t>(u64);
      return true;
    // Fixext has no length field: the type byte is followed by 1, 2, 4, 8 or 16 data bytes.
    case 0xd4:
      h.type = Type::Ext;
      return take(1, b) && payload(1, h);
    case 0xd5:
      h.type = Type::Ext;
      return take(1, b) && payload(2, h);
    case 0xd6:
      h.type = Type::Ext;
      return take(1, b) && payload(4, h);
    case 0xd7:
      h.type = Type::Ext;
      return take(1, b) && payload(8, h);
    case 0xd8:
      h.type = Type::Ext;
      return take(1, b) && payload(16, h);
    case 0xd9:
      h.type = Type::Str;
      return be(u8) && payload(u8, h);
    case 0xda:
      h.type = Type::Str;
      return be(u16) && payload(u16, h);
    case 0xdb:
      h.type = Type::Str;
      return be(u32) && payload(u32, h);
    // Arrays and maps only report their count; their elements stay in the buffer for the caller to
    // read next.
    case 0xdc:
      h.type = Type::Array;
      if (!be(u16)) return false;
      h.count = u16;
      return true;
    case 0xdd:
      h.type = Type::Array;
      if (!be(u32)) return false;
      h.count = u32;
      return true;
    case 0xde:
      h.type = Type::Map;
      if (!be(u16)) return false;
      h.count = u16;
      return true;
    case 0xdf:
      h.type = Type::Map;
      if (!be(u32)) return false;
      h.count = u32;
      return true;
    default:
      return fail(ReadError::ReservedByte);  // unreachable: every byte is covered above
  }
}

// Walks one whole value without recursion by counting headers still to read. An array adds its
// count, and a map adds twice its count for keys and values. For [1, {2: 3}], pending goes 1, 2,
// 1, 2, 1, 0. Any failed read stops the walk with false.
bool Cursor::skip() {
  std::uint64_t pending = 1;
  Header h;
  while (pending > 0) {
    if (!read(h)) return false;
    --pending;
    if (h.type == Type::Array)
      pending += h.count;
    else if (h.type == Type::Map)
      pending += 2ull * h.count;
  }
  return true;
}

// Uses the same byte ranges and order as read_slow; the default case is reached only by 0xdf.
std::string_view format_name(std::uint8_t f) {
  if (f <= 0x7f) return "positive fixint";
  if (f >= 0xe0) return "negative fixint";
  if (f <= 0x8f) return "fixmap";
  if (f <= 0x9f) return "fixarray";
  if (f <= 0xbf) return "fixstr";
  switch (f) {
    case 0xc0:
      return "nil";
    case 0xc1:
      return "reserved byte 0xc1";
    case 0xc2:
    case 0xc3:
      return "boolean";
    case 0xc4:
      return "bin 8";
    case 0xc5:
      return "bin 16";
    case 0xc6:
      return "bin 32";
    case 0xc7:
      return "ext 8";
    case 0xc8:
      return "ext 16";
    case 0xc9:
      return "ext 32";
    case 0xca:
      return "float 32";
    case 0xcb:
      return "float 64";
    case 0xcc:
      return "uint 8";
    case 0xcd:
      return "uint 16";
    case 0xce:
      return "uint 32";
    case 0xcf:
      return "uint 64";
    case 0xd0:
      return "int 8";
    case 0xd1:
      return "int 16";
    case 0xd2:
      return "int 32";
    case 0xd3:
      return "int 64";
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return "fixext";
    case 0xd9:
      return "str 8";
    case 0xda:
      return "str 16";
    case 0xdb:
      return "str 32";
    case 0xdc:
      return "array 16";
    case 0xdd:
      return "array 32";
    case 0xde:
      return "map 16";
    default:
      return "map 32";
  }
}

}  // namespace vessum::msgpack
