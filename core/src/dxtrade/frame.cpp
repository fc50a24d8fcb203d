#include "tessiv_core/dxtrade/frame.hpp"

#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "tessiv_core/dxtrade/push_debug.hpp"
#include <platform/text/utf8.hpp>

namespace tessiv_core::dxtrade {

namespace {

constexpr std::size_t kTrackingIdLength = 36;
constexpr std::size_t kMaxLengthDigits = 9;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_tracking_id(std::string_view s) {
  if (s.size() != kTrackingIdLength) return false;
  for (char c : s) {
    const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes of the UTF-8 sequence starting at `i`, or 0 when it is not a valid sequence.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return platform::text::utf8_sequence_length(p + i, p + s.size());
}

// A run of 1..kMaxLengthDigits digits at `pos` followed by "|": the number and where the text
// after the "|" starts.
struct LengthPrefix {
  std::uint32_t units;
  std::size_t text_start;
};

std::optional<LengthPrefix> length_prefix_at(std::string_view frame, std::size_t pos) {
  std::size_t i = pos;
  std::uint32_t value = 0;
  while (i < frame.size() && is_digit(frame[i]) && i - pos < kMaxLengthDigits) {
    value = value * 10 + static_cast<std::uint32_t>(frame[i] - '0');
    ++i;
  }
  if (i == pos || i >= frame.size() || frame[i] != '|') return std::nullopt;
  return LengthPrefix{value, i + 1};
}

// The message cut by the length prefix at `pos`, when that prefix is usable: its length (in
// UTF-16 code units) ends inside the frame on a whole character, and what follows is the end of
// the frame, a "|", or the next length prefix.
struct Chunk {
  std::string_view text;
  std::size_t next;
};

// `budget` bounds the bytes spent on prefixes that turn out unusable, so that a frame full of
// misleading numbers costs linear time; once it is spent, the rest of the frame is split.
std::optional<Chunk> length_delimited_at(std::string_view frame, std::size_t pos, std::size_t& budget) {
  const auto prefix = length_prefix_at(frame, pos);
  if (!prefix) return std::nullopt;
  // Each UTF-16 unit takes at least one byte.
  if (prefix->units > frame.size() - prefix->text_start || prefix->units > budget) return std::nullopt;
  std::size_t i = prefix->text_start;
  std::uint32_t left = prefix->units;
  auto unusable = [&] {
    budget -= std::min(budget, i - prefix->text_start);
    return std::nullopt;
  };
  while (left > 0) {
    if (i >= frame.size()) return unusable();
    const std::size_t len = utf8_sequence_at(frame, i);
    if (len == 0) return unusable();
    const std::uint32_t units = len == 4 ? 2 : 1;
    if (units > left) return unusable();  // would split a surrogate pair
    left -= units;
    i += len;
  }
  const bool boundary = i == frame.size() || frame[i] == '|' || length_prefix_at(frame, i).has_value();
  if (!boundary) return unusable();
  return Chunk{frame.substr(prefix->text_start, i - prefix->text_start), i};
}

class PartReader {
 public:
  explicit PartReader(FrameEnvelopes& out) : out_(out) {}

  void take(std::string_view part) {
    if (part.empty() || all_digits(part)) return;  // empty part, or a length prefix
    if (is_tracking_id(part) && !out_.tracking_id) {
      out_.tracking_id.emplace(part);
      return;
    }
    auto envelope = read_envelope(part);
    if (envelope) {
      add(std::move(*envelope));
      return;
    }
    if (!push_debug_enabled()) return;
    if (part.front() != '{') {
      push_debug_line("[ws] Non-JSON frame part (" + std::to_string(count_chars(part)) +
                      " chars): " + std::string(cut_chars(part, 200)));
    } else {
      push_debug_line("[ws] Failed to parse envelope: " + envelope.error() +
                      " | raw: " + std::string(cut_chars(part, 300)));
    }
  }

  // A measured message: kept whole when it reads as one envelope (then no "|" inside it was a
  // separator); otherwise it is split at every "|" as if it had no length, so a length that
  // counts differently from ours (bytes, or a trailing "|", or several messages) loses nothing
  // the plain split would have found.
  void take_measured(std::string_view text) {
    if (starts_as_json_object(text)) {
      if (auto envelope = read_envelope(text)) {
        add(std::move(*envelope));
        return;
      }
    }
    take_split(text);
  }

  // Text that is not one JSON message is split at every "|", each piece a part.
  void take_split(std::string_view text) {
    while (true) {
      const auto bar = text.find('|');
      take(text.substr(0, bar));
      if (bar == std::string_view::npos) return;
      text.remove_prefix(bar + 1);
    }
  }

 private:
  void add(WsEnvelope envelope) {
    if (push_debug_enabled()) {
      push_debug_line("[ws] Got message type=" + compact_json(nlohmann::json(envelope.type)) +
                      " accountId=" + compact_json(envelope.accountId));
    }
    out_.envelopes.push_back(std::move(envelope));
  }

  static bool starts_as_json_object(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_json_space(text[i])) ++i;
    return i < text.size() && text[i] == '{';
  }

  FrameEnvelopes& out_;
};

}  // namespace

FrameEnvelopes read_frame_envelopes(std::string_view frame) {
  FrameEnvelopes out;
  PartReader reader(out);
  std::size_t budget = 2 * frame.size() + 4096;
  std::size_t pos = 0;
  while (true) {
    if (auto chunk = length_delimited_at(frame, pos, budget)) {
      reader.take_measured(chunk->text);
      pos = chunk->next;
      continue;
    }
    // No usable length here: the part runs to the next "|".
    const auto bar = frame.find('|', pos);
    reader.take(frame.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  return out;
}

}  // namespace tessiv_core::dxtrade
