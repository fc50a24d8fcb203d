#pragma once
// Reads the NUL-terminated fields of one message in order. Every read checks what it reads; the
// first failure sticks (later reads give defaults) and is reported once at the end, so decoders
// read straight through without a branch per field.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform::tws::wire::detail {

class FieldReader {
 public:
  explicit FieldReader(std::string_view payload) : p_(payload.data()), end_(payload.data() + payload.size()) {}

  bool ok() const { return failure_ == nullptr; }
  const char* failure() const { return failure_; }
  std::size_t index() const { return index_; }
  bool at_end() const { return p_ >= end_; }

  // Fields left (counted, so count checks need no allocation).
  std::size_t remaining() const {
    std::size_t n = 0;
    for (const char* q = p_; q < end_; ++q) n += (*q == '\0');
    return n;
  }

  std::string_view view() {
    if (failure_) return {};
    const void* nul = std::memchr(p_, '\0', static_cast<std::size_t>(end_ - p_));
    if (!nul) return fail("a field is missing"), std::string_view{};
    const char* e = static_cast<const char*>(nul);
    std::string_view v(p_, static_cast<std::size_t>(e - p_));
    p_ = e + 1;
    ++index_;
    return v;
  }
  std::string text() { return std::string(view()); }
  void skip(std::size_t n = 1) {
    for (std::size_t i = 0; i < n && ok(); ++i) view();
  }

  // Integers: the empty field reads as 0.
  std::int64_t int64() {
    auto v = view();
    if (v.empty() || failure_) return 0;
    std::int64_t out = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return fail("an integer field is malformed"), 0;
    return out;
  }
  std::int32_t int32() {
    auto v = int64();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return fail("an integer field is out of range"), 0;
    }
    return static_cast<std::int32_t>(v);
  }
  bool boolean() { return int64() != 0; }

  // Numbers: the empty field and the largest double both mean unset.
  std::optional<double> optional_number() {
    auto v = view();
    if (v.empty() || failure_) return std::nullopt;
    double out = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    if (r.ec == std::errc::result_out_of_range) return std::nullopt;
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return fail("a number field is malformed"), std::nullopt;
    if (out >= std::numeric_limits<double>::max() || out <= -std::numeric_limits<double>::max()) return std::nullopt;
    return out;
  }
  double number() { return optional_number().value_or(0.0); }

  // A count of items that take at least `fields_each` fields: bounded by the fields left.
  std::size_t count(std::size_t fields_each) {
    auto n = int64();
    if (!ok()) return 0;
    if (n < 0) return fail("a count is negative"), 0;
    if (fields_each > 0 && static_cast<std::uint64_t>(n) > remaining() / fields_each) {
      return fail("a count exceeds the fields left"), 0;
    }
    return static_cast<std::size_t>(n);
  }

  void fail(const char* why) {
    if (!failure_) failure_ = why;
  }

 private:
  const char* p_;
  const char* end_;
  std::size_t index_ = 0;
  const char* failure_ = nullptr;
};

}  // namespace platform::tws::wire::detail
