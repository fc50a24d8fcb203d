// Tradable instruments, last known prices and symbol-search hits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tessiv_core {

struct Instrument {
  std::optional<std::string> id;  // string or number on the wire; PositionKey::instrument_id refers to it
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currency_precision;
  std::optional<std::int32_t> precision;
  std::optional<double> pips_size;
  std::optional<double> quantity_increment;
  std::optional<std::int32_t> quantity_precision;
  std::optional<double> price_increment;
  std::optional<double> lot_size;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> trading_hours;
  std::optional<std::map<std::string, std::string>> additional_fields;

  bool operator==(const Instrument&) const = default;
};

struct PriceQuote {
  std::string symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> timestamp;

  bool operator==(const PriceQuote&) const = default;
};

// One hit of a symbol search (no JSON form).
struct SymbolSuggest {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> instrument_type;

  bool operator==(const SymbolSuggest&) const = default;
};

}  // namespace tessiv_core
