#pragma once
// The simulated account data of the test platform: accounts with their figures, positions and
// working orders, and the instruments with a last price. Read from a JSON file whose form the
// example testkit/dxtrade/sample-account.json shows:
//   {
//     "currentAccount": "4711",                       optional; default: the first account
//     "instruments": [ {"id": 1001, "symbol": "AAPL", "description": "Apple Inc.", "type": "STOCK",
//                       "currency": "USD", "precision": 2, "priceIncrement": 0.01,
//                       "quantityIncrement": 1, "lotSize": 1, "price": 190.25,
//                       "open": true, "listed": true, "easyToBorrow": true,
//                       "answerDelayMs": 0}, ... ],
//     "accounts": [ {"id": "4711", "accountCode": "PA-4711", "paperMoney": true, "cashType": "MARGIN",
//                    "currency": "USD", "locked": false,
//                    "metrics": {"equity": 100000, "availableFunds": 80000, ...},
//                    "positions": [ {"symbol": "AAPL", "quantity": 100, "price": 185.5}, ... ],
//                    "orders": [ {"symbol": "AAPL", "side": "BUY", "type": "LIMIT", "quantity": 10,
//                                 "limitPrice": 180, "tif": "DAY"}, ... ] }, ... ]
//   }
// Only "id" of an account and "id", "symbol" and "price" of an instrument are required; unknown
// keys are refused so that a misspelt key does not go unnoticed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace testkit::dxtrade {

struct MarketInstrument {
  std::int64_t id = 0;
  std::string symbol;
  std::string description;
  std::string type = "STOCK";
  std::string currency = "USD";
  int precision = 2;
  double price_increment = 0.01;
  double quantity_increment = 1;
  double lot_size = 1;
  double price = 0;  // the last price: market orders fill at it, quotes are built around it
  bool open = true;  // false: its market is closed; new orders, closes and cancels in it are refused
  // false: left out of the instruments the push stream sends and of symbol suggestions, as a
  // platform sends only the instruments its lists hold; found by its symbol (instrument info) only
  bool listed = true;
  std::optional<bool> easy_to_borrow;  // sent as the instrument's additional field EASY_TO_BORROW
  // The platform's answers to requests about it (orders, closes, cancels, instrument info) come
  // this much later: a slow route.
  std::chrono::milliseconds answer_delay{0};
};

struct MarketPosition {
  std::string symbol;
  double quantity = 0;  // > 0 long, < 0 short
  double price = 0;     // average open price
};

struct MarketOrder {
  std::string symbol;
  std::string side = "BUY";  // "BUY" or "SELL"
  std::string type = "LIMIT";
  double quantity = 0;  // unsigned; the side gives the direction
  std::optional<double> limit_price;
  std::string tif = "DAY";
};

struct MarketAccount {
  std::string id;
  std::string account_code;
  bool paper_money = true;
  std::string cash_type = "MARGIN";
  std::string currency = "USD";
  bool locked = false;  // listed for the login, but a switch to it is refused
  std::vector<std::pair<std::string, double>> metrics;  // account figures by their wire names
  std::vector<MarketPosition> positions;
  std::vector<MarketOrder> orders;
};

struct Market {
  std::vector<MarketAccount> accounts;
  std::optional<std::string> current_account;
  std::vector<MarketInstrument> instruments;
};

// Reads the JSON text; the error names the offending key or value.
tl::expected<Market, std::string> parse_market(std::string_view json_text);
// Reads a file of that form.
tl::expected<Market, std::string> load_market(const std::string& path);

}  // namespace testkit::dxtrade
