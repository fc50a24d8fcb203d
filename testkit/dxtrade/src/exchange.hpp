#pragma once
// The trading side of the test platform when it serves a simulated market: accounts, positions,
// orders and instruments kept as a platform keeps them, the REST operations that change them, and
// the push messages those changes send (complete lists per account, as the platform sends them).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/dxtrade/market.hpp"

namespace testkit::dxtrade {

// Push messages for the streams of one login. An empty account: for every stream of the login.
struct Push {
  std::string account;
  std::string frame;  // one or more length-prefixed messages
};

struct Answer {
  int status = 200;
  std::string body = "{}";
  std::vector<Push> pushes;
  std::chrono::milliseconds delay{0};  // the answer goes out this much later (the pushes at once)
};

class Exchange {
 public:
  explicit Exchange(Market market);

  bool knows_account(const std::string& id) const;
  // A switch to a locked account is refused with this answer; nullopt for any other account.
  std::optional<Answer> switch_refusal(const std::string& id) const;
  std::vector<std::string> account_ids() const;
  std::string first_account() const;  // the file's current account, else its first one

  // What a new push stream of a login on `account` receives after the tracking id: the accounts,
  // the account's figures, the instruments, its positions and its orders.
  std::string opening_frame(const std::string& account) const;
  // What the streams of a login receive after it moved to `account`.
  std::string switched_frame(const std::string& account) const;
  // The account's figures, sent every second as the platform keeps them current.
  std::string metrics_frame(const std::string& account) const;

  Answer place_order(const std::string& body);
  Answer cancel_order(const std::string& account, const std::string& chain_id);
  Answer close_position(const std::string& body, const std::string& login_account);
  Answer suggest(const std::string& text) const;
  Answer instrument_info(const std::string& symbol) const;
  Answer subscribe_quotes(const std::string& body) const;
  // Short locates: a request is quoted at once (offered in full at a cent a share, for a minute);
  // accepting or declining a quoted one ends it. Destinations "LOCA" and "LOCB".
  Answer issue_locate(const std::string& account, const std::string& symbol, const std::string& quantity);
  Answer accept_locate(const std::string& account, const std::string& locate_id);
  Answer decline_locate(const std::string& account, const std::string& locate_id);

 private:
  struct OrderState {
    std::int64_t id = 0;
    std::int64_t version = 1;
    std::string client_order_id;
    std::string symbol;
    std::string side;
    std::string type;
    std::string tif;
    std::string position_effect = "OPENING";
    double quantity = 0;  // unsigned
    std::optional<double> limit_price;
    double filled = 0;
    std::optional<double> average_price;
    std::string status = "WORKING";
    bool final = false;
    std::int64_t created_ms = 0;
    std::int64_t modified_ms = 0;
    std::optional<std::int64_t> last_fill_ms;
  };
  struct PositionState {
    std::string code;
    std::string symbol;
    double quantity = 0;
    double price = 0;  // average open price
    std::int64_t opened_ms = 0;
    std::int64_t modified_ms = 0;
  };
  struct LocateState {
    std::int64_t id = 0;
    std::string symbol;
    std::int64_t quantity = 0;
    std::string state = "LOCATE_OFFER_RECEIVED";  // then LOCATE_OFFER_ACCEPTED or declined
    bool declined = false;
    std::int64_t created_ms = 0;
    std::int64_t expires_ms = 0;
  };
  struct AccountState {
    MarketAccount info;
    std::vector<PositionState> positions;
    std::vector<OrderState> orders;
    std::vector<LocateState> locates;
  };

  const MarketInstrument* instrument(const std::string& symbol) const;
  // The refusal of a trade in a closed market, or nullopt; and the answer delayed as the
  // instrument's route answers.
  static std::optional<Answer> closed_market(const MarketInstrument* i);
  static Answer routed(const MarketInstrument* i, Answer a);
  AccountState* account(const std::string& id);
  const AccountState* account(const std::string& id) const;
  // Enters an order, fills it when it is marketable, and answers with the pushes it caused.
  Answer enter(AccountState& acc, OrderState order);
  void fill(AccountState& acc, OrderState& order, double price, std::int64_t now);

  std::string accounts_message(const std::string& current) const;
  std::string metrics_message(const AccountState& acc) const;
  std::string instruments_message() const;
  std::string positions_message(const AccountState& acc) const;
  std::string orders_message(const AccountState& acc) const;
  std::string locates_message(const AccountState& acc) const;
  static std::string destinations_message();

  mutable std::mutex mu_;
  std::vector<MarketInstrument> instruments_;
  std::vector<AccountState> accounts_;
  std::string first_account_;
  std::int64_t next_order_id_ = 700001;
  std::int64_t next_position_ = 1;
  std::int64_t next_locate_id_ = 9001;
};

}  // namespace testkit::dxtrade
