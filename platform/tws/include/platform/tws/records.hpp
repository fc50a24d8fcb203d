#pragma once
// Plain records of the TWS socket protocol as this client reads and writes them.
//
// One wire layout is supported: server version 176 (kServerVersion). Older servers are refused at
// connect, so every record here is complete for that version. Numbers the server leaves unset
// (an empty field, or the largest double) are std::nullopt where the difference matters to a
// caller, and 0 elsewhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::tws {

// The protocol version this client asks for and requires.
inline constexpr int kServerVersion = 176;

// ---------------------------------------------------------------------------------------------
// What we send

// The identity of an instrument, as requests carry it.
struct ContractSpec {
  std::int32_t contract_id = 0;
  std::string symbol;
  std::string security_type;  // "STK", "OPT", "FUT", ...
  std::string expiry;         // last trade date or contract month
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  bool include_expired = false;
  std::string security_id_type;
  std::string security_id;
  std::string issuer_id;
};

// A stock routed through "SMART" and traded in "USD"; every other member keeps its default.
ContractSpec stock_contract(std::string symbol);

// The members of a new order we let callers set; everything else goes out with the protocol's
// defaults (transmit, no parent, regular hours only, ...).
struct OrderTicket {
  std::string action;  // "BUY", "SELL", "SSHORT", "SLONG"
  double total_quantity = 0.0;
  std::string order_type;  // "MKT", "LMT", "STP", "STP LMT", ...
  std::optional<double> limit_price;
  std::optional<double> aux_price;
  std::string time_in_force;  // "DAY", "GTC", "IOC", ...
  std::string account;
  std::string order_ref;
  bool outside_regular_hours = false;
  bool transmit = true;
  std::int32_t parent_id = 0;
};

// ---------------------------------------------------------------------------------------------
// What TWS sends

// An error, warning or informational message of TWS. `id` is the request or order id it is
// about, -1 for messages about the connection as a whole.
struct Notice {
  std::int32_t id = -1;
  std::int32_t code = 0;
  std::string message;
  std::string advanced_reject_json;
};
// True for TWS's informational codes (2100-2199: farm status and the like): nothing failed.
bool is_informational(std::int32_t code);

// TWS's message that it has reset a market-depth book: the subscriber empties its book, and the
// rows that follow build it anew.
inline constexpr std::int32_t kDepthBookReset = 317;

// True for the codes TWS sends about a market-data request (market data, depth, tick-by-tick)
// while the request goes on: the informational codes, a depth book reset (317), and the notes
// that part of the data is not subscribed (10090, 10091) or that delayed data is shown instead
// (10167). Every other code about such a request ends it at TWS.
bool leaves_market_data_running(std::int32_t code);

// The contract as order, position and execution messages describe it.
struct ContractRef {
  std::int32_t contract_id = 0;
  std::string symbol;
  std::string security_type;
  std::string expiry;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
};

struct OrderStatusRecord {
  std::int32_t order_id = 0;
  std::string status;
  double filled = 0.0;
  double remaining = 0.0;
  double average_fill_price = 0.0;
  std::int64_t perm_id = 0;
  std::int32_t parent_id = 0;
  double last_fill_price = 0.0;
  std::int32_t client_id = 0;
  std::string why_held;
  double market_cap_price = 0.0;
};

struct OpenOrderRecord {
  std::int32_t order_id = 0;
  ContractRef contract;
  std::string action;  // "BUY", "SELL", "SSHORT", "SLONG"
  double total_quantity = 0.0;
  std::string order_type;  // "MKT", "LMT", "STP", "STP LMT", ...
  std::optional<double> limit_price;
  std::optional<double> aux_price;
  std::string time_in_force;  // "DAY", "GTC", "IOC", "GTD", "OPG", "FOK", "DTC", "AUC"
  std::string oca_group;
  std::string account;
  std::string open_close;
  std::int32_t origin = 0;
  std::string order_ref;
  std::int32_t client_id = 0;
  std::int64_t perm_id = 0;
  bool outside_regular_hours = false;
  bool hidden = false;
  std::string good_after_time;
  std::string good_till_date;
  std::int32_t parent_id = 0;
  std::string algo_strategy;
  bool what_if = false;
  // The order state.
  std::string status;
  std::optional<double> commission;
  std::optional<double> min_commission;
  std::optional<double> max_commission;
  std::string commission_currency;
  std::string warning_text;
};

struct OpenOrdersEnd {};

struct ExecutionRecord {
  std::int32_t request_id = -1;
  std::int32_t order_id = 0;
  ContractRef contract;
  std::string execution_id;
  std::string time;
  std::string account;
  std::string exchange;
  std::string side;  // "BOT" or "SLD"
  double shares = 0.0;
  double price = 0.0;
  std::int64_t perm_id = 0;
  std::int32_t client_id = 0;
  std::int32_t liquidation = 0;
  double cumulative_quantity = 0.0;
  double average_price = 0.0;
  std::string order_ref;
  std::string ev_rule;
  std::optional<double> ev_multiplier;
  std::string model_code;
  std::int32_t last_liquidity = 0;
};

struct CommissionRecord {
  std::string execution_id;
  double commission = 0.0;
  std::string currency;
  std::optional<double> realized_pnl;
  std::optional<double> yield;
  std::int32_t yield_redemption_date = 0;
};

struct PositionRecord {
  std::string account;
  ContractRef contract;
  double position = 0.0;
  double average_cost = 0.0;  // 0 when the server sends none
};

struct PositionsEnd {};

// One value of an account summary.
struct AccountValue {
  std::int32_t request_id = 0;
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
};

struct AccountSummaryEnd {
  std::int32_t request_id = 0;
};

struct PnlUpdate {
  std::int32_t request_id = 0;
  double daily = 0.0;
  std::optional<double> unrealized;
  std::optional<double> realized;
};

// One hit of a symbol search.
struct SymbolMatch {
  std::int32_t contract_id = 0;
  std::string symbol;
  std::string security_type;
  std::string primary_exchange;
  std::string currency;
  std::vector<std::string> derivative_security_types;
  std::string description;
  std::string issuer_id;
};

struct SymbolMatches {
  std::int32_t request_id = 0;
  std::vector<SymbolMatch> matches;
};

// One entry of a contract-details answer.
struct ContractInfo {
  std::int32_t request_id = 0;
  ContractRef contract;
  std::string market_name;
  double min_tick = 0.0;
  std::string order_types;
  std::string valid_exchanges;
  std::int32_t price_magnifier = 0;
  std::int32_t underlying_contract_id = 0;
  std::string long_name;
  std::string primary_exchange;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::vector<std::string> trading_hours;  // the ";"-separated entries, empty ones dropped
  std::vector<std::string> liquid_hours;
  std::string ev_rule;
  std::optional<double> ev_multiplier;
  std::vector<std::pair<std::string, std::string>> security_ids;
  std::int32_t aggregation_group = 0;
  std::string underlying_symbol;
  std::string underlying_security_type;
  std::string market_rule_ids;
  std::string real_expiration_date;
  std::string stock_type;
  std::optional<double> min_size;
  std::optional<double> size_increment;
  std::optional<double> suggested_size_increment;
  std::string description;  // not carried by contract details at this version: always empty
};

struct ContractInfoEnd {
  std::int32_t request_id = 0;
};

// A change of one market-depth row. `level2` tells a row that names its market maker.
struct DepthRow {
  std::int32_t request_id = 0;
  std::int32_t position = 0;
  std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
  std::int32_t side = 0;       // 0 ask, 1 bid
  double price = 0.0;
  double size = 0.0;
  bool level2 = false;
  std::string market_maker;
  bool smart_depth = false;
};

// A tick-by-tick trade ("Last" or "AllLast").
struct TradeTick {
  std::int32_t request_id = 0;
  std::string kind;       // "Last" or "AllLast"
  std::int64_t time = 0;  // Unix time, seconds
  double price = 0.0;
  double size = 0.0;
  bool past_limit = false;
  bool unreported = false;
  std::string exchange;
  std::string special_conditions;
};

// A tick-by-tick quote ("BidAsk") or midpoint ("MidPoint").
struct QuoteTick {
  std::int32_t request_id = 0;
  std::string kind;
  std::int64_t time = 0;
  double bid_price = 0.0;
  double ask_price = 0.0;
  double bid_size = 0.0;
  double ask_size = 0.0;
  double mid_point = 0.0;
};

// A market-data tick. Tick types carry TWS's numbers (8 volume, 48 RT volume, ...).
struct MarketTick {
  enum class Kind { Price, Size, String, Generic };
  std::int32_t request_id = 0;
  Kind kind = Kind::Price;
  std::int32_t tick_type = 0;
  double price = 0.0;           // Price and Generic
  std::optional<double> size;   // Size, and Price when the message carries one
  std::string text;             // String
  std::int32_t attributes = 0;  // Price: TWS's attribute bits
};

// Connection-level messages.
struct NextValidId {
  std::int32_t order_id = 0;
};
struct ManagedAccounts {
  std::vector<std::string> accounts;  // TWS's order, empty pieces dropped
};
struct CurrentTime {
  std::int64_t time = 0;
};

// Every message the decoder turns into a record.
using Message =
    std::variant<Notice, NextValidId, ManagedAccounts, CurrentTime, OrderStatusRecord, OpenOrderRecord, OpenOrdersEnd,
                 ExecutionRecord, CommissionRecord, PositionRecord, PositionsEnd, AccountValue, AccountSummaryEnd,
                 PnlUpdate, SymbolMatches, ContractInfo, ContractInfoEnd, DepthRow, TradeTick, QuoteTick, MarketTick>;

// TWS's security-type code as a named kind: "STK" gives "Stock", "OPT" "Option", "FUT" "Future",
// "IND" "Index", "FOP" "FuturesOption", "CASH" "ForexPair", "BAG" "Spread", "WAR" "Warrant",
// "BOND" "Bond", "CMDTY" "Commodity", "NEWS" "News", "FUND" "MutualFund", "CRYPTO" "Crypto",
// "CFD" "CFD"; any other code X gives Other("X").
std::string security_kind_name(std::string_view code);

}  // namespace platform::tws
