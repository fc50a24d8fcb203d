// Accounts of a login and their figures.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessiv_core {

// A login's account. Only id is required; every other field stays absent when it is not known.
struct Account {
  std::string id;
  std::optional<std::string> account_code;
  std::optional<bool> paper_money;  // true for a simulated account
  std::optional<std::string> cash_type;
  std::optional<std::vector<std::string>> trade_asset_types;
  std::optional<std::string> currency;

  // Memberwise equality: two accounts are equal only when every field matches, including which
  // fields are absent.
  bool operator==(const Account&) const = default;
};

// Money figures of one account. Each figure is optional, so a value that was never reported stays
// distinct from a reported 0.0.
struct AccountMetrics {
  std::optional<double> available_funds;
  std::optional<double> open_pl;
  std::optional<double> equity;
  std::optional<double> initial_margin;
  std::optional<double> maintenance_margin;
  std::optional<double> net_liquidation;
  std::optional<double> cash_without_loan;
  std::optional<double> stock_buying_power;
  std::optional<double> settled_funds;
  std::optional<double> day_closed_pl;
  std::optional<double> day_net_pl;
  std::optional<double> day_open_pl;

  bool operator==(const AccountMetrics&) const = default;
};

}  // namespace tessiv_core
