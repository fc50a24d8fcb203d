// A streaming JSON text writer for the trading records: objects, arrays and their separators
// around the tree's one JSON text writer (platform/text/json_text.hpp), whose rules it keeps:
// floats in their shortest round-trip form with a decimal point on whole values (100.0), a float
// that is not finite as null, bytes that are not UTF-8 replaced by U+FFFD.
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

}  // namespace tessiv_core
