// JSON forms of the broker records.
//
// Reading (Order, OrderLeg, Position, PositionKey, Instrument, AccountMetrics): a missing key or
// null gives an absent field, unlisted keys are skipped, a value of the wrong JSON type fails the
// record and the list holding it. Read from JSON text, a listed key that occurs twice in one
// object fails the record; read from a value tree, the tree's (last) value is taken.
//
// Writing (every record but SymbolSuggest): every key in declared order, null for absent values
// and for floats that are not finite. The value form (nlohmann::json) keeps object keys sorted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessiv_core/error.hpp"
#include "tessiv_core/json_writer.hpp"
#include "tessiv_core/types/account.hpp"
#include "tessiv_core/types/instrument.hpp"
#include "tessiv_core/types/order.hpp"
#include "tessiv_core/types/short_locate.hpp"

namespace tessiv_core {

// T is one of Order, OrderLeg, Position, PositionKey, Instrument, AccountMetrics.
template <class T>
Result<T> from_json_text(std::string_view text);
template <class T>
Result<T> from_json_value(const nlohmann::json& value);
template <class T>
Result<std::vector<T>> list_from_json_text(std::string_view text);
template <class T>
Result<std::vector<T>> list_from_json_value(const nlohmann::json& value);

// Writing, for Order, OrderLeg, Position, PositionKey, Instrument, Account, AccountMetrics,
// PriceQuote, ShortLocateRequest, ShortLocateQuote.
void write_json(JsonWriter& w, const Order& v);
void write_json(JsonWriter& w, const OrderLeg& v);
void write_json(JsonWriter& w, const Position& v);
void write_json(JsonWriter& w, const PositionKey& v);
void write_json(JsonWriter& w, const Instrument& v);
void write_json(JsonWriter& w, const Account& v);
void write_json(JsonWriter& w, const AccountMetrics& v);
void write_json(JsonWriter& w, const PriceQuote& v);
void write_json(JsonWriter& w, const ShortLocateRequest& v);
void write_json(JsonWriter& w, const ShortLocateQuote& v);

template <class T>
std::string to_json_text(const T& v) {
  std::string out;
  JsonWriter w(out);
  write_json(w, v);
  return out;
}

nlohmann::json to_json_value(const Order& v);
nlohmann::json to_json_value(const OrderLeg& v);
nlohmann::json to_json_value(const Position& v);
nlohmann::json to_json_value(const PositionKey& v);
nlohmann::json to_json_value(const Instrument& v);
nlohmann::json to_json_value(const Account& v);
nlohmann::json to_json_value(const AccountMetrics& v);
nlohmann::json to_json_value(const PriceQuote& v);
nlohmann::json to_json_value(const ShortLocateRequest& v);
nlohmann::json to_json_value(const ShortLocateQuote& v);

}  // namespace tessiv_core
