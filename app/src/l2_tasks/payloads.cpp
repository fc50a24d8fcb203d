// The market-data events' payloads as JSON text.
#include "l2_tasks/json_text.hpp"
#include "tessiv2/l2_tasks.hpp"

namespace tessiv2::l2_tasks {

namespace jt = json_text;

namespace {

void levels(std::string& out, const std::vector<vessum::book::AggregatedLevel>& side) {
  out += '[';
  bool first = true;
  for (const auto& level : side) {
    if (!first) out += ',';
    first = false;
    out += "{\"price\":";
    jt::number(out, level.price);
    out += ",\"total_size\":";
    jt::integer(out, level.total_size);
    out += ",\"exchanges\":[";
    bool first_ex = true;
    for (const auto& [name, size] : level.exchanges) {
      if (!first_ex) out += ',';
      first_ex = false;
      out += '[';
      jt::string(out, name);
      out += ',';
      jt::integer(out, size);
      out += ']';
    }
    out += "]}";
  }
  out += ']';
}

}  // namespace

std::string to_json(const L2ConnectionStatusPayload& p) {
  std::string out = "{";
  jt::key(out, "connected");
  out += p.connected ? "true" : "false";
  jt::key(out, "symbol");
  jt::optional_string(out, p.symbol);
  jt::key(out, "protocol");
  jt::optional_string(out, p.protocol);
  if (p.level) {
    jt::key(out, "level");
    jt::string(out, *p.level);
  }
  out += '}';
  return out;
}

std::string to_json(const LuldConnectionStatusPayload& p) {
  return p.connected ? R"({"connected":true})" : R"({"connected":false})";
}

std::string to_json(const DepthUpdatePayload& p) {
  std::string out;
  out.reserve(256 + 96 * (p.bids.size() + p.asks.size()));
  out += '{';
  jt::key(out, "bids");
  levels(out, p.bids);
  jt::key(out, "asks");
  levels(out, p.asks);
  jt::key(out, "spread");
  jt::optional_number(out, p.spread);
  jt::key(out, "best_bid");
  jt::optional_number(out, p.best_bid);
  jt::key(out, "best_ask");
  jt::optional_number(out, p.best_ask);
  jt::key(out, "update_count");
  jt::unsigned_integer(out, p.update_count);
  jt::key(out, "pressure");
  jt::number(out, p.stats.pressure);
  jt::key(out, "pressure_z");
  jt::optional_number(out, p.stats.pressure_z);
  jt::key(out, "cum100");
  jt::number(out, p.stats.cum100);
  jt::key(out, "cum20");
  jt::number(out, p.stats.cum20);
  jt::key(out, "cum5");
  jt::number(out, p.stats.cum5);
  jt::key(out, "upticks");
  jt::unsigned_integer(out, p.stats.upticks);
  jt::key(out, "downticks");
  jt::unsigned_integer(out, p.stats.downticks);
  jt::key(out, "total_volume");
  jt::number(out, p.total_volume);
  jt::key(out, "vwap");
  jt::number(out, p.vwap);
  out += '}';
  return out;
}

std::string to_json(const TradeUpdatePayload& p) {
  std::string out = "{";
  jt::key(out, "time");
  jt::string(out, p.time);
  jt::key(out, "price");
  jt::number(out, p.price);
  jt::key(out, "size");
  jt::integer(out, p.size);
  jt::key(out, "exchange");
  jt::string(out, p.exchange);
  out += '}';
  return out;
}

std::string to_json(const LuldUpdatePayload& p) {
  std::string out = "{";
  jt::key(out, "symbol");
  jt::string(out, p.symbol);
  jt::key(out, "limit_up");
  jt::number(out, p.limit_up);
  jt::key(out, "limit_down");
  jt::number(out, p.limit_down);
  jt::key(out, "indicator");
  jt::optional_string(out, p.indicator);
  out += '}';
  return out;
}

std::string to_json(const vessum::CompanyInfo& p) {
  std::string out = "{";
  jt::key(out, "long_name");
  jt::string(out, p.long_name);
  jt::key(out, "industry");
  jt::string(out, p.industry);
  jt::key(out, "category");
  jt::string(out, p.category);
  out += '}';
  return out;
}

std::string status_json(const std::string& text) {
  std::string out;
  jt::string(out, text);
  return out;
}

}  // namespace tessiv2::l2_tasks
