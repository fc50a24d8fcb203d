// decode_envelope: the relay's MessagePack envelope read straight off the payload bytes.

#include "platform/text/utf8.hpp"
#include "vessum/l2_types.hpp"
#include "vessum/msgpack_cursor.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vessum::l2_types {

namespace {

using msgpack::Header;
using msgpack::Type;
using M = L2Message;

// The index here is the wire "type" number and the case order of decode_kind, e.g. "snapshot" or 4
// selects Snapshot, so both must change together.
constexpr std::array<std::string_view, 7> kind_names = {"depth",    "trade",        "rt_volume", "contract_info",
                                                        "snapshot", "depth_status", "luld"};

// Error-message form of a header: the format name, followed by the value for integers.
std::string describe(const Header& h) {
  std::string s(msgpack::format_name(h.format));
  if (h.type == Type::Int)
    s += " " + std::to_string(h.sint);
  else if (h.type == Type::UInt)
    s += " " + std::to_string(h.uint);
  return s;
}

// Key names are short: a plain byte loop beats a library call here.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}
// Text-like covers both str and bin, so a name sent as bin matches too.
bool is_name(const Header& h, std::string_view name) { return h.is_text_like() && same(h.bytes, name); }

// An unsigned key or "type" number: only positive fixint, uint 8 and uint 64 count.
bool is_index_form(const Header& h) {
  // Positive fixint covers 0 to 127. Any other integer form, uint 16, uint 32 or a negative value,
  // is rejected as a key in map_fields and as a "type" in kind_index.
  return h.type == Type::UInt &&
         (h.is_positive_fixint() || h.format == msgpack::fmt_byte::uint8 || h.format == msgpack::fmt_byte::uint64);
}

class Decoder;

template <typename K>
struct Fields;

// Reads an envelope in place through one cursor. Every reader returns false after storing the
// error text, and each caller returns at once, so error holds the first failure and nothing is
// read after it.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> payload) : c_(payload) {}

  std::string error;

  // Always returns false, so a caller can write return fail(...).
  bool fail(std::string msg) {
    error = std::move(msg);
    return false;
  }

  bool read(Header& h, std::string_view what) {
    if (c_.read(h)) [[likely]]
      return true;
    return read_error(what);
  }
  bool skip(std::string_view what) {
    if (c_.skip()) [[likely]]
      return true;
    return read_error(what);
  }
  // Only a reserved byte is told apart; every other cursor failure is reported as truncation.
  [[gnu::noinline, gnu::cold]] bool read_error(std::string_view what) {
    if (c_.error() == msgpack::ReadError::ReservedByte) return fail(std::string(what) + ": reserved format byte 0xc1");
    return fail(std::string(what) + ": truncated payload");
  }
  // A key may itself be an array or a map: read its header, then skip what it holds.
  bool read_key(Header& h) {
    // Reading a container's header leaves its contents unread, so the cursor goes back and skips
    // the whole key. h still holds the array or map header: decode's first scan steps over such a
    // key, while map_fields rejects it as an unexpected key type.
    auto start = c_.position();
    if (!read(h, "key")) return false;
    if (h.type == Type::Array || h.type == Type::Map) {
      c_.seek(start);
      return skip("key");
    }
    return true;
  }

  bool text(std::string& out, std::string_view field) {
    Header h;
    if (!read(h, field)) return false;
    return text_value(h, out, field);
  }
  bool text_value(const Header& h, std::string& out, std::string_view field) {
    if (!h.is_text_like()) return fail(field_msg(field, "expected str or bin", h));
    // str and bin are both taken, but the bytes must be valid UTF-8 or the field fails.
    if (!platform::text::is_valid_utf8(h.bytes)) return fail("\"" + std::string(field) + "\": invalid UTF-8");
    out.assign(h.bytes);
    return true;
  }
  // Nil clears the field; any other value must pass the same text checks as a required field.
  bool optional_text(std::optional<std::string>& out, std::string_view field) {
    Header h;
    if (!read(h, field)) return false;
    if (h.type == Type::Nil) {
      out.reset();
      return true;
    }
    out.emplace();
    return text_value(h, *out, field);
  }
  template <typename I>
  bool integer(I& out, std::string_view field) {
    Header h;
    if (!read(h, field)) return false;
    if (h.type == Type::UInt) {
      if (h.uint > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return fail(field_msg(field, "value out of range", h));
      out = static_cast<I>(h.uint);
      return true;
    }
    if (h.type == Type::Int) {
      if (h.sint < std::numeric_limits<I>::min() || h.sint > std::numeric_limits<I>::max())
        return fail(field_msg(field, "value out of range", h));
      out = static_cast<I>(h.sint);
      return true;
    }
    return fail(field_msg(field, "expected an integer", h));
  }
  // Integers of either sign are widened to double, so the wire may send a whole price as an
  // integer.
  bool real(double& out, std::string_view field) {
    Header h;
    if (!read(h, field)) return false;
    switch (h.type) {
      case Type::Float:
        out = h.real;
        return true;
      case Type::UInt:
        out = static_cast<double>(h.uint);
        return true;
      case Type::Int:
        out = static_cast<double>(h.sint);
        return true;
      default:
        return fail(field_msg(field, "expected a number", h));
    }
  }
  bool rows(std::vector<SnapshotEntry>& out, std::string_view field);

  enum class Mode {
    Row,           // a snapshot row map: every name is matched against the row's keys
    EnvelopeRest,  // the envelope after its "type": "seq" is taken here, a second "type" is an error
    EnvelopeAll,   // the whole envelope again: "seq" and "type" were taken already
  };
  // Reads `count` entries of a map into `out`, then checks the required keys.
  template <typename K>
  bool map_fields(K& out, std::uint32_t count, Mode mode);
  bool take_seq();
  bool kind_index(std::size_t& kind);

  bool decode(L2Envelope& env);

 private:
  static std::string field_msg(std::string_view field, std::string_view problem, const Header& h) {
    return "\"" + std::string(field) + "\": " + std::string(problem) + ", found " + describe(h);
  }
  template <typename K>
  bool kind(L2Message& msg, std::uint32_t count, Mode mode) {
    auto& k = msg.kind.emplace<K>();
    return map_fields(k, count, mode);
  }
  bool decode_kind(std::size_t kind, L2Message& msg, std::uint32_t count, Mode mode);

  // have_seq_ and seq_ outlive a single pass, so "seq" is taken only once even when the envelope
  // is walked twice.
  msgpack::Cursor c_;
  bool have_seq_ = false;
  std::uint64_t seq_ = 0;
};

// Bit i of required stands for names[i], and i is also the integer key form, e.g. key 4 means
// "price". 0b0111111 makes every field but "exchange" required.
template <>
struct Fields<M::Depth> {
  static constexpr std::array<std::string_view, 7> names = {"symbol", "position", "operation", "side",
                                                            "price",  "size",     "exchange"};
  static constexpr std::uint32_t required = 0b0111111;
  static bool set(Decoder& d, M::Depth& v, std::size_t i) {
    switch (i) {
      case 0:
        return d.text(v.symbol, "symbol");
      case 1:
        return d.integer(v.position, "position");
      case 2:
        return d.integer(v.operation, "operation");
      case 3:
        return d.text(v.side, "side");
      case 4:
        return d.real(v.price, "price");
      case 5:
        return d.integer(v.size, "size");
      default:
        return d.text(v.exchange, "exchange");
    }
  }
};

template <>
struct Fields<M::Trade> {
  // "exchange" is the only optional trade field.
  static constexpr std::array<std::string_view, 5> names = {"symbol", "time", "price", "size", "exchange"};
  static constexpr std::uint32_t required = 0b01111;
  static bool set(Decoder& d, M::Trade& v, std::size_t i) {
    switch (i) {
      case 0:
        return d.text(v.symbol, "symbol");
      case 1:
        return d.text(v.time, "time");
      case 2:
        return d.real(v.price, "price");
      case 3:
        return d.integer(v.size, "size");
      default:
        return d.text(v.exchange, "exchange");
    }
  }
};

template <>
struct Fields<M::RtVolume> {
  static constexpr std::array<std::string_view, 3> names = {"symbol", "total_volume", "vwap"};
  static constexpr std::uint32_t required = 0b111;
  static bool set(Decoder& d, M::RtVolume& v, std::size_t i) {
    switch (i) {
      case 0:
        return d.text(v.symbol, "symbol");
      case 1:
        return d.real(v.total_volume, "total_volume");
      default:
        return d.real(v.vwap, "vwap");
    }
  }
};

template <>
struct Fields<M::ContractInfo> {
  static constexpr std::array<std::string_view, 4> names = {"symbol", "long_name", "industry", "category"};
  static constexpr std::uint32_t required = 0b1111;
  static bool set(Decoder& d, M::ContractInfo& v, std::size_t i) {
    switch (i) {
      case 0:
        return d.text(v.symbol, "symbol");
      case 1:
        return d.text(v.long_name, "long_name");
      case 2:
        return d.text(v.industry, "industry");
      default:
        return d.text(v.category, "category");
    }
  }
};

template <>
struct Fields<M::Snapshot> {
  static constexpr std::array<std::string_view, 3> names = {"symbol", "bids", "asks"};
  static constexpr std::uint32_t required = 0b111;
  static bool set(Decoder& d, M::Snapshot& v, std::size_t i) {
    switch (i) {
      case 0:
        return d.text(v.symbol, "symbol");
      case 1:
        return d.rows(v.bids, "bids");
      default:
        return d.rows(v.asks, "asks");
    }
  }
};

template <>
struct Fields<M::DepthStatus> {
  static constexpr std::array<std::string_view, 2> names = {"symbol", "message"};
  static constexpr std::uint32_t required = 0b11;
  static bool set(Decoder& d, M::DepthStatus& v, std::size_t i) {
    return i == 0 ? d.text(v.symbol, "symbol") : d.text(v.message, "message");
  }
};

template <>
struct Fields<M::Luld> {
  // "indicator" is optional and may also be nil; the other three fields are required.
  static constexpr std::array<std::string_view, 4> names = {"symbol", "limit_up", "limit_down", "indicator"};
  static constexpr std::uint32_t required = 0b0111;
  static bool set(Decoder& d, M::Luld& v, std::size_t i) {
    switch (i) {
      case 0:
        return d.text(v.symbol, "symbol");
      case 1:
        return d.real(v.limit_up, "limit_up");
      case 2:
        return d.real(v.limit_down, "limit_down");
      default:
        return d.optional_text(v.indicator, "indicator");
    }
  }
};

template <>
struct Fields<SnapshotEntry> {
  // Names here also give the element order of an array row. A 4-element row leaves "exchange", the
  // one optional field, at its default.
  static constexpr std::array<std::string_view, 5> names = {"position", "side", "price", "size", "exchange"};
  static constexpr std::uint32_t required = 0b01111;
  static bool set(Decoder& d, SnapshotEntry& v, std::size_t i) {
    switch (i) {
      case 0:
        return d.integer(v.position, "position");
      case 1:
        return d.text(v.side, "side");
      case 2:
        return d.real(v.price, "price");
      case 3:
        return d.integer(v.size, "size");
      default:
        return d.text(v.exchange, "exchange");
    }
  }
};

// Each key is matched by name or by integer index, and both forms count toward seen. For example,
// "price" and 4 in one Depth map fail as a repeated "price". The bitmask limits a record to 32
// names.
template <typename K>
bool Decoder::map_fields(K& out, std::uint32_t count, Mode mode) {
  using F = Fields<K>;
  constexpr std::size_t n = F::names.size();
  std::uint32_t seen = 0;
  for (std::uint32_t e = 0; e < count; ++e) {
    Header key;
    if (!read_key(key)) return false;
    std::size_t idx = n;
    if (key.is_text_like()) {
      // In the envelope modes, "seq" and "type" are checked before the record's own names. In Row
      // mode they are ordinary unknown keys and are skipped.
      if (mode != Mode::Row) {
        if (same(key.bytes, "seq")) {
          if (mode == Mode::EnvelopeRest) {
            if (!take_seq()) return false;
          } else if (!skip("seq")) {
            return false;
          }
          continue;
        }
        if (same(key.bytes, "type")) {
          // In EnvelopeRest the "type" key was already consumed to choose the record, so a second
          // one is a repeat.
          if (mode == Mode::EnvelopeRest) return fail("repeated key \"type\"");
          if (!skip("type")) return false;
          continue;
        }
      }
      for (std::size_t i = 0; i < n; ++i)
        if (same(key.bytes, F::names[i])) {
          idx = i;
          break;
        }
    } else if (is_index_form(key)) {
      // An index at or beyond the name count is treated like an unknown name and skipped with its
      // value.
      if (key.uint < n) idx = static_cast<std::size_t>(key.uint);
    } else {
      return fail("unexpected key type: " + describe(key));
    }
    if (idx == n) {  // a name this record does not have: skipped with its value
      if (!skip("value of an unknown key")) return false;
      continue;
    }
    if (seen & (1u << idx)) return fail("repeated key \"" + std::string(F::names[idx]) + "\"");
    seen |= 1u << idx;
    if (!F::set(*this, out, idx)) return false;
  }
  // Required keys are checked only after every entry is read, so key order within the map never
  // matters.
  for (std::size_t i = 0; i < n; ++i)
    if ((F::required & (1u << i)) && !(seen & (1u << i)))
      return fail("missing key \"" + std::string(F::names[i]) + "\"");
  return true;
}

// A map row is matched by its keys. An array row must have 4 or 5 elements in the names' order.
// Any other row type, or any bad row, fails the whole field.
bool Decoder::rows(std::vector<SnapshotEntry>& out, std::string_view field) {
  Header h;
  if (!read(h, field)) return false;
  if (h.type != Type::Array) return fail(field_msg(field, "expected an array", h));
  out.clear();
  for (std::uint32_t r = 0; r < h.count; ++r) {
    Header row;
    if (!read(row, "snapshot row")) return false;
    SnapshotEntry& e = out.emplace_back();
    if (row.type == Type::Map) {
      if (!map_fields(e, row.count, Mode::Row)) return false;
    } else if (row.type == Type::Array) {
      if (row.count < 4 || row.count > 5)
        return fail("snapshot row: array of " + std::to_string(row.count) + " elements, expected 4 or 5");
      for (std::size_t i = 0; i < row.count; ++i)
        if (!Fields<SnapshotEntry>::set(*this, e, i)) return false;
    } else {
      return fail(field_msg("snapshot row", "expected a map or an array", row));
    }
  }
  return true;
}

// A second "seq" fails even when the first one was taken in the other pass, since have_seq_ is set
// before its value is read.
bool Decoder::take_seq() {
  if (have_seq_) return fail("repeated key \"seq\"");
  have_seq_ = true;
  Header v;
  if (!read(v, "seq")) return false;
  if (!v.non_negative_integer(seq_)) return fail(field_msg("seq", "expected a non-negative integer", v));
  return true;
}

// Reads the "type" value at the cursor.
bool Decoder::kind_index(std::size_t& kind) {
  Header t;
  if (!read(t, "type")) return false;
  if (t.is_text_like()) {
    for (std::size_t i = 0; i < kind_names.size(); ++i)
      if (same(t.bytes, kind_names[i])) {
        kind = i;
        return true;
      }
    return fail("unknown message type \"" + std::string(t.bytes) + "\"");
  }
  if (is_index_form(t)) {
    if (t.uint >= kind_names.size()) return fail("unknown message type number " + std::to_string(t.uint));
    kind = static_cast<std::size_t>(t.uint);
    return true;
  }
  return fail(field_msg("type", "expected a type name", t));
}

// kind_index yields only indexes below 7, so the default case is index 6, "luld".
bool Decoder::decode_kind(std::size_t kind, L2Message& msg, std::uint32_t count, Mode mode) {
  switch (kind) {
    case 0:
      return this->kind<M::Depth>(msg, count, mode);
    case 1:
      return this->kind<M::Trade>(msg, count, mode);
    case 2:
      return this->kind<M::RtVolume>(msg, count, mode);
    case 3:
      return this->kind<M::ContractInfo>(msg, count, mode);
    case 4:
      return this->kind<M::Snapshot>(msg, count, mode);
    case 5:
      return this->kind<M::DepthStatus>(msg, count, mode);
    default:
      return this->kind<M::Luld>(msg, count, mode);
  }
}

// In the usual layout, "type" comes after only "seq" keys, and the rest of the map is decoded in
// one pass. For example, in {seq, type, symbol, time, price} "type" is entry 1, so 5 - 1 - 1 = 3
// entries remain. Otherwise the first scan finds "seq" and where the "type" value sits. The kind
// is then read there, and the whole map is read again in EnvelopeAll mode.
bool Decoder::decode(L2Envelope& env) {
  Header m;
  if (!read(m, "envelope")) return false;
  if (m.type != Type::Map) return fail(field_msg("envelope", "expected a map", m));
  // Start of the first entry, so the slow path can walk the map again from here.
  const auto* entries = c_.position();

  // "seq" and "type" first. When "type" comes before every other key but "seq" (the usual
  // layout), the rest of the map is decoded in the same pass.
  const std::uint8_t* type_at = nullptr;
  bool only_seq_before = true;
  for (std::uint32_t e = 0; e < m.count; ++e) {
    Header key;
    if (!read_key(key)) return false;
    if (is_name(key, "seq")) {
      if (!take_seq()) return false;
    } else if (is_name(key, "type")) {
      if (type_at) return fail("repeated key \"type\"");
      type_at = c_.position();
      if (only_seq_before) {
        std::size_t kind = 0;
        if (!kind_index(kind) || !decode_kind(kind, env.message, m.count - e - 1, Mode::EnvelopeRest)) return false;
        // "seq" may come after "type", so it is checked only once the rest has been read.
        if (!have_seq_) return fail("missing key \"seq\"");
        env.seq = seq_;
        return true;
      }
      if (!skip("type")) return false;
    } else {
      // Any other key before "type" rules out the one-pass path; its value is skipped for now.
      only_seq_before = false;
      if (!skip("value")) return false;
    }
  }
  if (!have_seq_) return fail("missing key \"seq\"");
  if (!type_at) return fail("missing key \"type\"");
  env.seq = seq_;

  // Returns to the recorded "type" value to choose the record kind, then goes back to the first
  // entry to fill it.
  c_.seek(type_at);
  std::size_t kind = 0;
  if (!kind_index(kind)) return false;
  c_.seek(entries);
  return decode_kind(kind, env.message, m.count, Mode::EnvelopeAll);
}

}  // namespace

// On failure, the text from the first failing read becomes the DecodeError.
tl::expected<L2Envelope, DecodeError> decode_envelope(std::span<const std::uint8_t> payload) {
  Decoder d(payload);
  L2Envelope env;
  if (!d.decode(env)) return tl::unexpected(DecodeError{std::move(d.error)});
  return env;
}

}  // namespace vessum::l2_types
