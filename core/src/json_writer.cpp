/*
 * Appends JSON tokens to the output buffer. Each key and value first calls sep() to place any
 * separator, and a key is followed by a colon so that its value comes next.
 */
#include "tessiv_core/json_writer.hpp"

#include <platform/text/json_text.hpp>

namespace tessiv_core {

namespace json = platform::text::json;

void JsonWriter::key(std::string_view k) {
  sep();
  json::append_string(out_, k);
  out_.push_back(':');
}

void JsonWriter::integer(std::int64_t v) {
  sep();
  json::append_integer(out_, v);
}

void JsonWriter::number(double v) {
  sep();
  json::append_float(out_, v);
}

void JsonWriter::string(std::string_view s) {
  sep();
  json::append_string(out_, s);
}

}  // namespace tessiv_core
