// Field tables of the broker records: each record lists its fields once, in declared order, as
// (JSON key, member, field kind). Readers and writers walk these tables.
#pragma once

#include "tessiv_core/types/account.hpp"
#include "tessiv_core/types/instrument.hpp"
#include "tessiv_core/types/order.hpp"
#include "tessiv_core/types/short_locate.hpp"

namespace tessiv_core::fields {

// Field kinds.
struct Text {};      // optional text
// Write only: Reader has no read overload for this kind, nor for ReqInt, ReqNum, TextList or
// Status, which is why json_read.cpp instantiates readers only for records whose tables use none
// of them.
struct ReqText {};   // text, always present (write only)
struct Int {};       // optional signed 64-bit
struct ReqInt {};    // signed 64-bit (write only)
struct SmallInt {};  // optional signed 32-bit
// A JSON value of any other type fails the read with a type error. In the value-tree form a
// non-finite double is written as null.
struct Num {};       // optional float, strict on reading
struct ReqNum {};    // float (write only)
struct Flag {};      // optional boolean
// On reading, the value is stored as its compact dump with repeated-key marks removed. The text
// form writes that text back verbatim; the value form reparses it and gives null if it does not
// parse.
struct Any {};       // optional JSON value kept as compact text
struct TextList {};  // optional list of text (write only)
struct TextMap {};   // optional map text -> text
// Reading never fails: whatever string_or_number returns for the value, or for its absence, is
// stored.
struct StrOrNum {};  // optional text read by string_or_number
struct Lenient {};   // optional float read by nan_as_none
// Chooses between one record and a list of records by the member's type, std::optional<R> or
// std::optional<std::vector<R>>. R must have its own Table.
struct Nested {};    // optional nested record or list of records
struct Status {};    // ShortLocateStatus (write only)

// Marks a field that is read but never written.
inline constexpr bool kReadOnly = false;

// Declared but never defined. Each record type gets a specialization with a `name`, used in type
// errors, and a `visit` that calls f(key, member, kind) once per field. Read-only fields pass
// kReadOnly as a fourth argument, so every f must accept three or four arguments.
template <class T>
struct Table;

template <>
struct Table<OrderLeg> {
  static constexpr const char* name = "OrderLeg";
  // R is a template parameter so the same list serves a const record in the writers and a mutable
  // one in the readers.
  template <class R, class F>
  static void visit(R& r, F&& f) {
    f("instrument", r.instrument, Text{});
    f("positionEffect", r.position_effect, Text{});
    // Leg prices and quantities are Lenient, so a malformed value here never fails the read of the
    // whole order.
    f("price", r.price, Lenient{});
    f("legRatio", r.leg_ratio, Lenient{});
    f("quantity", r.quantity, Lenient{});
    f("filledQuantity", r.filled_quantity, Lenient{});
    f("remainingQuantity", r.remaining_quantity, Lenient{});
    f("averagePrice", r.average_price, Lenient{});
  }
};

template <>
struct Table<Order> {
  static constexpr const char* name = "Order";
  template <class R, class F>
  static void visit(R& r, F&& f) {
    f("account", r.account, Text{});
    // Order and chain ids go through StrOrNum, so reading them never fails, whatever JSON type the
    // broker sends.
    f("orderId", r.order_id, StrOrNum{});
    f("orderCode", r.order_code, Text{});
    f("version", r.version, Int{});
    f("clientOrderId", r.client_order_id, Text{});
    f("actionCode", r.action_code, Text{});
    f("legCount", r.leg_count, Int{});
    f("type", r.type, Text{});
    f("instrument", r.instrument, Text{});
    f("status", r.status, Text{});
    f("finalStatus", r.final_status, Flag{});
    f("side", r.side, Text{});
    f("tif", r.tif, Text{});
    // Read with the OrderLeg table. An error inside a leg carries a path such as
    // `legs[1].instrument`.
    f("legs", r.legs, Nested{});
    f("issueTime", r.issue_time, Text{});
    f("transactionTime", r.transaction_time, Text{});
    f("orderChainId", r.order_chain_id, StrOrNum{});
    f("quantity", r.quantity, Lenient{});
    f("limitPrice", r.limit_price, Lenient{});
    f("averagePrice", r.average_price, Lenient{});
    f("filledQuantity", r.filled_quantity, Lenient{});
    f("remainingQuantity", r.remaining_quantity, Lenient{});
    f("timeInForce", r.time_in_force, Text{});
    // These four keys are read but skipped by both writers, which return early when the fourth
    // argument is false. They still count when repeated keys are checked.
    f("instruments", r.instruments, Any{}, kReadOnly);
    f("createdTime", r.created_time, Int{}, kReadOnly);
    f("modifiedTime", r.modified_time, Int{}, kReadOnly);
    f("lastFillTime", r.last_fill_time, Int{}, kReadOnly);
  }
};

template <>
struct Table<PositionKey> {
  static constexpr const char* name = "PositionKey";
  template <class R, class F>
  static void visit(R& r, F&& f) {
    f("instrumentId", r.instrument_id, StrOrNum{});
    f("positionCode", r.position_code, Text{});
  }
};

template <>
struct Table<Position> {
  static constexpr const char* name = "Position";
  template <class R, class F>
  static void visit(R& r, F&& f) {
    f("uid", r.uid, Text{});
    f("accountId", r.account_id, Text{});
    f("positionKey", r.position_key, Nested{});
    // Unlike the order quantities, position numbers are strict. A string fails the read, for
    // example `quantity: invalid type: string "5", expected f64`.
    f("quantity", r.quantity, Num{});
    f("cost", r.cost, Num{});
    f("costBasis", r.cost_basis, Num{});
    f("openCost", r.open_cost, Num{});
    f("marginRate", r.margin_rate, Num{});
    f("time", r.time, Int{});
    f("modifiedTime", r.modified_time, Int{});
    f("userLogin", r.user_login, Text{});
    // Kept as raw JSON text of any shape. Writing it back needs no knowledge of its structure.
    f("takeProfit", r.take_profit, Any{});
    f("stopLoss", r.stop_loss, Any{});
    f("symbol", r.symbol, Text{});
  }
};

template <>
struct Table<Instrument> {
  static constexpr const char* name = "Instrument";
  template <class R, class F>
  static void visit(R& r, F&& f) {
    // The instrument id follows the same StrOrNum rule as order ids.
    f("id", r.id, StrOrNum{});
    f("symbol", r.symbol, Text{});
    f("description", r.description, Text{});
    f("type", r.type, Text{});
    f("subtype", r.subtype, Text{});
    f("currency", r.currency, Text{});
    // A value outside the signed 32-bit range fails with "invalid value ... expected i32" rather
    // than being truncated.
    f("currencyPrecision", r.currency_precision, SmallInt{});
    f("precision", r.precision, SmallInt{});
    f("pipsSize", r.pips_size, Num{});
    f("quantityIncrement", r.quantity_increment, Num{});
    f("quantityPrecision", r.quantity_precision, SmallInt{});
    f("priceIncrement", r.price_increment, Num{});
    f("lotSize", r.lot_size, Num{});
    f("multiplier", r.multiplier, Num{});
    f("open", r.open, Flag{});
    f("tradingHours", r.trading_hours, Text{});
    // Every value in the object must be a string. A non-string value fails with a path such as
    // `additionalFields.x`.
    f("additionalFields", r.additional_fields, TextMap{});
  }
};

template <>
struct Table<Account> {
  static constexpr const char* name = "Account";
  template <class R, class F>
  static void visit(R& r, F&& f) {
    // A plain std::string, always written as a string and never as null.
    f("id", r.id, ReqText{});
    f("accountCode", r.account_code, Text{});
    f("paperMoney", r.paper_money, Flag{});
    f("cashType", r.cash_type, Text{});
    // Written as an array of strings, or null when absent.
    f("tradeAssetTypes", r.trade_asset_types, TextList{});
    f("currency", r.currency, Text{});
  }
};

template <>
struct Table<AccountMetrics> {
  static constexpr const char* name = "AccountMetrics";
  template <class R, class F>
  static void visit(R& r, F&& f) {
    f("availableFunds", r.available_funds, Num{});
    f("openPl", r.open_pl, Num{});
    f("equity", r.equity, Num{});
    f("initialMargin", r.initial_margin, Num{});
    f("maintenanceMargin", r.maintenance_margin, Num{});
    f("netLiquidation", r.net_liquidation, Num{});
    f("cashWithoutLoan", r.cash_without_loan, Num{});
    f("stockBuyingPower", r.stock_buying_power, Num{});
    f("settledFunds", r.settled_funds, Num{});
    f("dayClosedPl", r.day_closed_pl, Num{});
    f("dayNetPl", r.day_net_pl, Num{});
    f("dayOpenPl", r.day_open_pl, Num{});
  }
};

template <>
struct Table<PriceQuote> {
  static constexpr const char* name = "PriceQuote";
  template <class R, class F>
  static void visit(R& r, F&& f) {
    // Required symbol: this record is only ever written.
    f("symbol", r.symbol, ReqText{});
    f("bid", r.bid, Num{});
    f("ask", r.ask, Num{});
    f("last", r.last, Num{});
    f("timestamp", r.timestamp, Int{});
  }
};

template <>
struct Table<ShortLocateQuote> {
  static constexpr const char* name = "ShortLocateQuote";
  template <class R, class F>
  static void visit(R& r, F&& f) {
    // Every field is required, so the text form of a quote never contains null.
    f("availableQuantity", r.available_quantity, ReqInt{});
    f("ratePerShare", r.rate_per_share, ReqNum{});
    f("totalCost", r.total_cost, ReqNum{});
    f("expiresAt", r.expires_at, ReqText{});
  }
};

template <>
struct Table<ShortLocateRequest> {
  static constexpr const char* name = "ShortLocateRequest";
  template <class R, class F>
  static void visit(R& r, F&& f) {
    f("id", r.id, ReqText{});
    f("symbol", r.symbol, ReqText{});
    f("requestedQuantity", r.requested_quantity, ReqInt{});
    f("destination", r.destination, ReqText{});
    // Written as the status's upper-case JSON name.
    f("status", r.status, Status{});
    // A single nested ShortLocateQuote, or null.
    f("quote", r.quote, Nested{});
    f("createdAt", r.created_at, ReqText{});
  }
};

}  // namespace tessiv_core::fields
