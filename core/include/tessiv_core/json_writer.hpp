// A streaming JSON text writer: appends compact JSON to a string in one pass, no value tree.
// Floats are written in their shortest form that reads back as the same value (an integral
// float keeps ".0"); a float that is not finite is written as null. Text that is not valid
// UTF-8 has each bad byte replaced by U+FFFD, so writing never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessiv_core {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out), start_(out.size()) {}

  void begin_object() {
    sep();
    out_.push_back('{');
  }
  void end_object() { out_.push_back('}'); }
  void begin_array() {
    sep();
    out_.push_back('[');
  }
  void end_array() { out_.push_back(']'); }
  void key(std::string_view k);

  void null() {
    sep();
    out_.append("null");
  }
  void boolean(bool b) {
    sep();
    out_.append(b ? "true" : "false");
  }
  void integer(std::int64_t v);
  void number(double v);
  void string(std::string_view s);
  // An already serialised JSON value, written as it stands.
  void raw(std::string_view json) {
    sep();
    out_.append(json);
  }

 private:
  void sep() {
    if (out_.size() > start_) {
      const char c = out_.back();
      if (c != '[' && c != '{' && c != ':') out_.push_back(',');
    }
  }
  std::string& out_;
  std::size_t start_;
};

// Appends `v` (finite) in the shortest form that reads back: 100.0, 0.1, 1e16, 1.5e-7.
void append_json_float(std::string& out, double v);
// Appends `s` as a JSON string literal with quotes and escapes.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tessiv_core
