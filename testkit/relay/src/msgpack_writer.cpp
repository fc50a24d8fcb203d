/*
 * Appends MessagePack values to the out_ buffer, with each method picking the smallest format its
 * value fits and returning the writer so calls chain. Multi-byte lengths and numbers go out
 * big-endian through be. map(n) and array(n) write only a header with the count, so the caller
 * must follow them with n pairs or n values.
 */
#include "testkit/relay/msgpack_writer.hpp"

#include <bit>
#include <cstring>

namespace testkit::relay {

// Writes the low nbytes bytes of v, most significant first: be(0x1234, 2) appends 0x12 0x34.
void MsgpackWriter::be(std::uint64_t v, int nbytes) {
  for (int i = nbytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

MsgpackWriter& MsgpackWriter::map(std::uint32_t n) {
  // Counts up to 15 fit in the fixmap byte itself (map(7) is 0x87); larger ones use map16 or
  // map32.
  if (n < 16) {
    out_.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xde));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdf));
    be(n, 4);
  }
  return *this;
}

MsgpackWriter& MsgpackWriter::array(std::uint32_t n) {
  if (n < 16) {
    out_.push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xdc));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdd));
    be(n, 4);
  }
  return *this;
}

MsgpackWriter& MsgpackWriter::str(std::string_view s) {
  const auto n = s.size();
  // Up to 31 bytes, the length sits in the fixstr byte: "seq" becomes 0xa3 followed by its three
  // letters.
  if (n < 32) {
    out_.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xd9));
    be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xda));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdb));
    be(n, 4);
  }
  out_.append(s);
  return *this;
}

MsgpackWriter& MsgpackWriter::bin(std::string_view b) {
  const auto n = b.size();
  // bin has no fixed form, so even an empty blob takes the two-byte bin8 header.
  if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xc4));
    be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xc5));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xc6));
    be(n, 4);
  }
  out_.append(b);
  return *this;
}

MsgpackWriter& MsgpackWriter::uint(std::uint64_t v) {
  // Values 0 to 127 are the byte itself; 200 becomes 0xcc 0xc8.
  if (v < 128) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  if (v <= 0xff) return uint8(static_cast<std::uint8_t>(v));
  if (v <= 0xffff) return uint16(static_cast<std::uint16_t>(v));
  if (v <= 0xffffffff) return uint32(static_cast<std::uint32_t>(v));
  return uint64(v);
}

MsgpackWriter& MsgpackWriter::sint(std::int64_t v) {
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  // Values -32 to -1 are the byte itself (-5 is 0xfb), and values down to -128 are int8 (-100 is
  // 0xd0 0x9c). Anything lower takes the nine-byte int64.
  if (v >= -32) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  if (v >= -128) return int8(static_cast<std::int8_t>(v));
  return int64(v);
}

// Always nine bytes, holding the bits of v, with no narrowing to f32.
MsgpackWriter& MsgpackWriter::f64(double v) {
  out_.push_back(static_cast<char>(0xcb));
  be(std::bit_cast<std::uint64_t>(v), 8);
  return *this;
}

MsgpackWriter& MsgpackWriter::f32(float v) {
  out_.push_back(static_cast<char>(0xca));
  be(std::bit_cast<std::uint32_t>(v), 4);
  return *this;
}

MsgpackWriter& MsgpackWriter::nil() {
  out_.push_back(static_cast<char>(0xc0));
  return *this;
}

MsgpackWriter& MsgpackWriter::boolean(bool v) {
  out_.push_back(static_cast<char>(v ? 0xc3 : 0xc2));
  return *this;
}

MsgpackWriter& MsgpackWriter::uint8(std::uint8_t v) {
  out_.push_back(static_cast<char>(0xcc));
  be(v, 1);
  return *this;
}
MsgpackWriter& MsgpackWriter::uint16(std::uint16_t v) {
  out_.push_back(static_cast<char>(0xcd));
  be(v, 2);
  return *this;
}
MsgpackWriter& MsgpackWriter::uint32(std::uint32_t v) {
  out_.push_back(static_cast<char>(0xce));
  be(v, 4);
  return *this;
}
MsgpackWriter& MsgpackWriter::uint64(std::uint64_t v) {
  out_.push_back(static_cast<char>(0xcf));
  be(v, 8);
  return *this;
}
MsgpackWriter& MsgpackWriter::int8(std::int8_t v) {
  out_.push_back(static_cast<char>(0xd0));
  be(static_cast<std::uint8_t>(v), 1);
  return *this;
}
MsgpackWriter& MsgpackWriter::int64(std::int64_t v) {
  out_.push_back(static_cast<char>(0xd3));
  be(static_cast<std::uint64_t>(v), 8);
  return *this;
}

MsgpackWriter& MsgpackWriter::raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

}  // namespace testkit::relay
