#pragma once
// The account data of the test TWS read from a JSON file (the form is shown by
// testkit/tws/sample-account.json):
//   {
//     "accounts": ["DU111", "DU222"],                     required, at least one
//     "nextValidId": 1001,                                optional
//     "positions": [ {"account": "DU111", "conId": 265598, "symbol": "AAPL", "position": 100,
//                     "averageCost": 185.5}, ... ],
//     "summary":   [ {"account": "DU111", "tag": "NetLiquidation", "value": "100000",
//                     "currency": "USD"}, ... ],
//     "contracts": [ {"conId": 265598, "symbol": "AAPL", "longName": "Apple Inc.",
//                     "industry": "Technology", "category": "Computers", "minTick": "0.01"}, ... ]
//   }
// Unknown keys are refused so that a misspelt key does not go unnoticed.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "testkit/tws/fake_tws.hpp"

namespace testkit::tws {

// Fills the accounts, next id, positions, summary and contracts of `base` from the JSON text.
tl::expected<Options, std::string> parse_account_file(std::string_view json_text, Options base = {});
tl::expected<Options, std::string> load_account_file(const std::string& path, Options base = {});

}  // namespace testkit::tws
