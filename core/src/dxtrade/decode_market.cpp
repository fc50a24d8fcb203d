// QUOTE, TRADE, SUMMARY and INSTRUMENTS bodies.
#include "decoders.hpp"
#include "tessiv_core/types/json.hpp"
#include "wire_read.hpp"

namespace tessiv_core::dxtrade::decode {

namespace {

// Reads every element of an array body as an object with `read`, keeping the results that
// `read` gives; one failing element fails the whole body.
template <class F>
std::vector<PriceQuote> read_elements(const json& body, std::string_view record, F&& read) {
  // A non-array body, or any element that is not an object, throws and fails the whole body.
  const auto& elements = wire::as_array(body, "a sequence of " + std::string(record));
  std::vector<PriceQuote> out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    // A `read` that returns nothing drops only that element; for example, a quote without a symbol
    // is skipped.
    if (auto quote = read(wire::as_object(element, "struct " + std::string(record)))) {
      out.push_back(std::move(*quote));
    }
  }
  return out;
}

}  // namespace

Decoded quotes(const json& body) {
  auto list = read_elements(body, "QuoteWire", [](const json::object_t& o) -> std::optional<PriceQuote> {
    auto symbol = wire::opt_text(o, "symbol");
    PriceQuote q;
    q.bid = wire::opt_number(o, "bid");
    q.ask = wire::opt_number(o, "ask");
    // The quote's mark price is stored as its last price.
    q.last = wire::opt_number(o, "markPrice");
    q.timestamp = wire::opt_integer(o, "date");
    // Reading every field before this check means a wrongly typed field fails the body even when
    // the symbol is missing.
    if (!symbol) return std::nullopt;  // read in full first: a bad field fails the body anyway
    q.symbol = std::move(*symbol);
    return q;
  });
  return DxTradeMessage::Quotes{std::move(list)};
}

Decoded trades(const json& body) {
  auto list = read_elements(body, "TradeWire", [](const json::object_t& o) -> std::optional<PriceQuote> {
    auto symbol = wire::opt_text(o, "symbol");
    PriceQuote q;
    q.last = wire::opt_number(o, "last");
    // These fields are read only for their type checks, and their values are discarded.
    wire::opt_integer(o, "volume");
    wire::opt_integer(o, "quantity");
    q.timestamp = wire::opt_integer(o, "time");
    wire::opt_integer(o, "lastDirection");
    if (!symbol) return std::nullopt;
    q.symbol = std::move(*symbol);
    return q;
  });
  return DxTradeMessage::Trades{std::move(list)};
}

Decoded summaries(const json& body) {
  // Every element is type-checked and then dropped, so a summary message never carries quotes, and
  // a bad element still fails the body.
  read_elements(body, "SummaryWire", [](const json::object_t& o) -> std::optional<PriceQuote> {
    wire::opt_text(o, "symbol");
    for (const char* key : {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose"}) wire::opt_number(o, key);
    wire::opt_integer(o, "openInterest");
    wire::opt_integer(o, "quantity");
    return std::nullopt;
  });
  return DxTradeMessage::Summaries{};
}

Decoded instruments(const json& body) {
  // Checking the shape first gives a non-array body this type's own message instead of the
  // converter's.
  wire::as_array(body, "a sequence of Instrument");
  auto list = list_from_json_value<Instrument>(body);
  if (!list) wire::fail(list.error().text());
  return DxTradeMessage::Instruments{std::move(*list)};
}

}  // namespace tessiv_core::dxtrade::decode
