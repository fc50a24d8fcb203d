#pragma once
// A small MessagePack writer for test peers: every value is written byte by byte in the exact
// format asked for, so tests can also produce unusual encodings (bin keys, uint 64 for a small
// number, float 32 ...) and broken payloads.
#include <cstdint>
#include <string>
#include <string_view>

namespace testkit::relay {

class MsgpackWriter {
 public:
  // Containers: the caller writes `n` entries (maps: key then value) after the header.
  MsgpackWriter& map(std::uint32_t n);
  MsgpackWriter& array(std::uint32_t n);

  // Picks the shortest format.
  MsgpackWriter& str(std::string_view s);
  MsgpackWriter& bin(std::string_view b);
  MsgpackWriter& uint(std::uint64_t v);
  MsgpackWriter& sint(std::int64_t v);
  MsgpackWriter& f64(double v);
  MsgpackWriter& f32(float v);
  MsgpackWriter& nil();
  MsgpackWriter& boolean(bool v);

  // Exact formats.
  MsgpackWriter& uint8(std::uint8_t v);
  MsgpackWriter& uint16(std::uint16_t v);
  MsgpackWriter& uint32(std::uint32_t v);
  MsgpackWriter& uint64(std::uint64_t v);
  MsgpackWriter& int8(std::int8_t v);
  MsgpackWriter& int64(std::int64_t v);

  // Bytes appended as they stand (truncation, trailing garbage ...).
  MsgpackWriter& raw(std::string_view bytes);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void be(std::uint64_t v, int nbytes);
  std::string out_;
};

}  // namespace testkit::relay
