/*
 * Reads one frame part as a JSON envelope object with a string `type` and optional `accountId` and
 * `body`. Nesting that is too deep and duplicate `type`, `accountId` or `body` keys are refused
 * from inside the parser's callback. Text that does not start with an object is refused before
 * parsing. The file also holds the text helpers used by the debug lines: compact JSON, identifier
 * text, and counting and cutting by UTF-8 character.
 */
#include "tessiv_core/dxtrade/envelope.hpp"

#include "tessiv_core/types/convert.hpp"
#include <platform/text/utf8.hpp>

namespace tessiv_core::dxtrade {

namespace {

using json = nlohmann::json;

// Stops the reader from inside its callback; caught in read_envelope.
struct EnvelopeRefused {
  // The text that read_envelope returns as its error.
  std::string message;
};

// Every numeric JSON type falls to the default and is reported as "number".
const char* json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::binary:
      return "binary";
    case json::value_t::discarded:
      return "discarded";
    default:
      return "number";
  }
}

}  // namespace

tl::expected<WsEnvelope, std::string> read_envelope(std::string_view text) {
  bool seen_type = false, seen_account = false, seen_body = false;
  auto guard = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // At the start of each object or array, `depth` counts the containers already open, so the
        // first container that would exceed the limit is refused.
        if (depth >= kMaxEnvelopeDepth) {
          throw EnvelopeRefused{"nesting deeper than " + std::to_string(kMaxEnvelopeDepth) + " levels"};
        }
        break;
      case json::parse_event_t::key:
        // Only keys of the root object are checked (depth 1). Nested keys and other duplicate
        // top-level keys are not refused here.
        if (depth == 1 && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          bool* seen = key == "type"        ? &seen_type
                       : key == "accountId" ? &seen_account
                       : key == "body"      ? &seen_body
                                            : nullptr;
          if (seen != nullptr) {
            if (*seen) throw EnvelopeRefused{"duplicate field `" + key + "`"};
            *seen = true;
          }
        }
        break;
      default:
        break;
    }
    return true;
  };

  // Only an object can be an envelope; anything else is refused without running the reader.
  std::size_t first = 0;
  while (first < text.size() &&
         (text[first] == ' ' || text[first] == '\t' || text[first] == '\n' || text[first] == '\r')) {
    ++first;
  }
  // Empty or all-whitespace text is refused here as well.
  if (first == text.size() || text[first] != '{') {
    return tl::unexpected(std::string("expected an envelope object"));
  }

  json root;
  try {
    // Malformed text is common on a noisy stream: read without exceptions first, and again with
    // them only to fetch the reader's message.
    root = json::parse(text.begin(), text.end(), guard, false);
    if (root.is_discarded()) {
      // The callback runs again from the start during the second parse, so the flags must be
      // cleared; otherwise the first key would look like a duplicate.
      seen_type = seen_account = seen_body = false;
      root = json::parse(text.begin(), text.end(), guard);
    }
  } catch (const EnvelopeRefused& refused) {
    return tl::unexpected(refused.message);
  } catch (const json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }

  if (!root.is_object()) {
    return tl::unexpected(std::string("invalid type: ") + json_type_name(root) + ", expected an envelope object");
  }
  // Only `type` is required. `accountId` and `body` may be of any JSON type and are moved out of
  // the parsed root rather than copied.
  auto& fields = root.get_ref<json::object_t&>();
  auto type_it = fields.find("type");
  if (type_it == fields.end()) return tl::unexpected(std::string("missing field `type`"));
  if (!type_it->second.is_string()) {
    return tl::unexpected(std::string("invalid type: ") + json_type_name(type_it->second) +
                          " for field `type`, expected a string");
  }
  WsEnvelope envelope;
  envelope.type = std::move(type_it->second.get_ref<std::string&>());
  if (auto it = fields.find("accountId"); it != fields.end()) envelope.accountId = std::move(it->second);
  if (auto it = fields.find("body"); it != fields.end()) envelope.body = std::move(it->second);
  return envelope;
}

std::string compact_json(const json& value) {
  try {
    // The strict handler throws on invalid UTF-8 inside strings; such a value is logged as empty
    // text.
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return {};
  }
}

std::string value_to_string(const json& value) {
  // The same text the broker records give an identifier that arrives as any JSON value.
  return string_or_number(&value).value_or(std::string());
}

// `n` counts characters, not bytes, and the result is cut on whole characters only.
std::string_view cut_chars(std::string_view text, std::size_t n) { return platform::text::utf8_prefix(text, n); }

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each character counts
    // once; the two bytes of "é" count as 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace tessiv_core::dxtrade
