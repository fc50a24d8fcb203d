// A DXtrade test platform with the credentials, trust anchor and scaled-down timings a connect
// needs; shared by the DXtrade session tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tessiv_core/credential_store.hpp"
#include "tessiv_core/dxtrade/session.hpp"
#include "testkit/dxtrade/platform.hpp"
#include "testkit/tls/test_ca.hpp"

namespace dxtest {

namespace tk = testkit::dxtrade;
using namespace std::chrono_literals;

// id is inserted unquoted, so an id such as 4711 becomes a JSON number; the account code is PA-
// followed by the id.
inline std::string account_json(const std::string& id, bool paper) {
  return R"({"id":)" + id + R"(,"accountCode":"PA-)" + id + R"(","paperMoney":)" + (paper ? "true" : "false") +
         R"(,"cashType":"MARGIN","currency":"USD"})";
}

// One ACCOUNTS message with `current` current and both accounts available.
inline std::string accounts_message(const std::string& current, bool paper = true) {
  // The available accounts are always 4711 and 4712, both paper, whatever current is; only the
  // current account takes the paper flag.
  return tk::atmosphere_message(R"({"type":"ACCOUNTS","body":{"currentAccount":)" + account_json(current, paper) +
                                R"(,"availableAccounts":[)" + account_json("4711", true) + "," +
                                account_json("4712", true) + "]}}");
}

inline std::string metrics_message(const std::string& account, double equity) {
  // account is inserted raw like an id, and std::to_string writes equity with six decimals, so
  // 1000.5 becomes 1000.500000.
  return tk::atmosphere_message(R"({"type":"ACCOUNT_METRICS","accountId":)" + account +
                                R"(,"body":{"allMetrics":{"equity":)" + std::to_string(equity) + "}}}");
}

inline std::string quote_message(const std::string& symbol, double bid, double ask) {
  return tk::atmosphere_message(R"({"type":"QUOTE","body":[{"symbol":")" + symbol + R"(","bid":)" +
                                std::to_string(bid) + R"(,"ask":)" + std::to_string(ask) + "}]}");
}

// The usual initial burst: accounts, then figures of the current account.
inline tk::PushScript initial_burst(const std::string& current = "4711", bool paper = true) {
  // One push script holding a single frame with both messages, so the accounts and the metrics
  // arrive together.
  return {true, {tk::PushStep::frame(accounts_message(current, paper) + metrics_message(current, 1000.5))}};
}

class DxTradeTest : public ::testing::Test {
 protected:
  // ca is initialised before the body runs because options.ca_file takes its certificate path; the
  // credentials are stored under the tessiv service, and the push, switch and HTTP timings are
  // shortened.
  DxTradeTest() : ca(testkit::tls::TestCa::make()) {
    store.put("tessiv", "username", "trader");
    store.put("tessiv", "password", "s3cret");
    options.credentials = &store;
    options.ca_file = ca.ca().cert.string();
    options.push.collect_read_timeout = 300ms;
    options.push.collect_window = 3s;
    options.push.window_after_accounts = 150ms;
    options.push.stream_read_timeout = 100ms;
    options.push.open_timeout = 10s;
    options.switch_pause = 5ms;
    options.http_total_timeout = 20s;
  }

  tk::Platform& start(tk::PlatformOptions o = {}) {
    // A platform started without scripts gets the usual initial burst.
    if (o.push_scripts.empty()) o.push_scripts = {initial_burst()};
    platform = std::make_unique<tk::Platform>(std::move(o), ca);
    // Two slashes are appended, so connects in these tests use a base URL ending in slashes.
    config.broker.base_url = platform->base_url() + "//";
    return *platform;
  }

  tessiv_core::Result<tessiv_core::BrokerSession> connect() { return tessiv_core::dxtrade::connect(config, options); }

  // A connected session, failing the test otherwise.
  tessiv_core::BrokerSession connected() {
    auto s = connect();
    if (!s) ADD_FAILURE() << s.error().to_string();
    return std::move(*s);
  }

  testkit::tls::TestCa ca;
  tessiv_core::MemoryCredentialStore store;
  tessiv_core::dxtrade::ConnectOptions options;
  tessiv_core::Config config;
  // Declared last, so it is destroyed before ca, which it was built with.
  std::unique_ptr<tk::Platform> platform;
};

}  // namespace dxtest
