// The market-data events' payloads as JSON text.
#include "l2_tasks/json_text.hpp"
#include "tessiv2/l2_tasks.hpp"

namespace tessiv2::l2_tasks {

namespace jt = json_text;

namespace {

// Writes one book side as an array of objects, with each level's exchanges as [name, size] pairs,
// e.g. [{"price":10.5,"total_size":300,"exchanges":[["A",200],["B",100]]}]. A comma goes before
// each element whose previous character is not the opening bracket.
void levels(std::string& out, const std::vector<vessum::book::AggregatedLevel>& side) {
  out += '[';
  for (const auto& level : side) {
    if (out.back() != '[') out += ',';
    out += '{';
    jt::field(out, "price", level.price);
    jt::field(out, "total_size", level.total_size);
    // The last character here is the end of the previous value, not '{', so key() puts a comma
    // after total_size.
    jt::key(out, "exchanges");
    out += '[';
    for (const auto& [name, size] : level.exchanges) {
      if (out.back() != '[') out += ',';
      out += '[';
      jt::value(out, name);
      out += ',';
      jt::value(out, size);
      out += ']';
    }
    out += "]}";
  }
  out += ']';
}

}  // namespace

std::string to_json(const L2ConnectionStatusPayload& p) {
  std::string out = "{";
  jt::field(out, "connected", p.connected);
  jt::field(out, "symbol", p.symbol);
  jt::field(out, "protocol", p.protocol);
  // `level` is left out completely when it is absent, while an absent symbol is written as null.
  if (p.level) jt::field(out, "level", *p.level);
  out += '}';
  return out;
}

std::string to_json(const LuldConnectionStatusPayload& p) {
  std::string out = "{";
  jt::field(out, "connected", p.connected);
  out += '}';
  return out;
}

std::string to_json(const DepthUpdatePayload& p) {
  std::string out;
  // Reserves an estimate of 256 bytes for the scalar fields plus 96 per level, so that most books
  // are written without reallocating; a longer result just grows.
  out.reserve(256 + 96 * (p.bids.size() + p.asks.size()));
  out += '{';
  jt::key(out, "bids");
  levels(out, p.bids);
  jt::key(out, "asks");
  levels(out, p.asks);
  jt::field(out, "spread", p.spread);
  jt::field(out, "best_bid", p.best_bid);
  jt::field(out, "best_ask", p.best_ask);
  jt::field(out, "update_count", p.update_count);
  jt::field(out, "pressure", p.stats.pressure);
  jt::field(out, "pressure_z", p.stats.pressure_z);
  jt::field(out, "cum100", p.stats.cum100);
  jt::field(out, "cum20", p.stats.cum20);
  jt::field(out, "cum5", p.stats.cum5);
  jt::field(out, "upticks", p.stats.upticks);
  jt::field(out, "downticks", p.stats.downticks);
  jt::field(out, "total_volume", p.total_volume);
  jt::field(out, "vwap", p.vwap);
  jt::field(out, "symbol", p.symbol);
  out += '}';
  return out;
}

std::string to_json(const TradeUpdatePayload& p) {
  std::string out = "{";
  jt::field(out, "time", p.time);
  jt::field(out, "price", p.price);
  jt::field(out, "size", p.size);
  jt::field(out, "exchange", p.exchange);
  out += '}';
  return out;
}

std::string to_json(const LuldUpdatePayload& p) {
  std::string out = "{";
  jt::field(out, "symbol", p.symbol);
  jt::field(out, "limit_up", p.limit_up);
  jt::field(out, "limit_down", p.limit_down);
  // An absent indicator is written as null; luld_background always sends it absent.
  jt::field(out, "indicator", p.indicator);
  out += '}';
  return out;
}

std::string to_json(const vessum::CompanyInfo& p) {
  std::string out = "{";
  jt::field(out, "long_name", p.long_name);
  jt::field(out, "industry", p.industry);
  jt::field(out, "category", p.category);
  out += '}';
  return out;
}

// Returns a bare JSON string rather than an object: the status event's payload is just the quoted
// text.
std::string status_json(const std::string& text) {
  std::string out;
  jt::append_string(out, text);
  return out;
}

}  // namespace tessiv2::l2_tasks
