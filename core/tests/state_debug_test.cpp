// The "[state] " troubleshooting lines, checked in a fresh process started with TESSIV_DEBUG set
// to the empty value (the switch is read once per process).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tessiv_core/state.hpp"

using namespace tessiv_core;
using E = BrokerEvent;

namespace {

// The account has only an id and a true flag; every other field is absent.
Account account(const std::string& id) {
  return Account{id, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt};
}

// Drives one state through event kinds that write debug lines. Orders and positions for A arrive
// while no account is current, so they are buffered; the later AccountsUpdated that makes A
// current reports applying them.
void apply_sequence() {
  AppState s;
  Position p;
  p.uid = "p1";
  p.position_key = PositionKey{"7", "PC"};
  s.apply(E::PositionsUpdated{"A", {p}});
  s.apply(E::OrdersUpdated{"A", {Order{}, Order{}}});
  Instrument aapl;
  aapl.id = "7";
  aapl.symbol = "AAPL";
  aapl.additional_fields = std::map<std::string, std::string>{{"borrow", "EASY"}, {"note", "say \"hi\""}};
  s.apply(E::InstrumentsUpdated{{aapl, Instrument{}}});
  AccountMetrics m;
  m.equity = 100.0;
  m.open_pl = -0.5;
  // Metrics for B arrive while no account is current, and the line reports matches=true because
  // is_current_account accepts any id then.
  s.apply(E::MetricsUpdated{m, "B"});
  s.apply(E::AccountsUpdated{account("A"), {account("A"), account("B")}});
  s.apply(E::AccountSwitched{"B"});
  // Z is not in the account list, so the switch is refused and the current account stays B.
  s.apply(E::AccountSwitched{"Z"});
  s.apply(E::PriceUpdated{PriceQuote{"AAPL", 1.5, std::nullopt, 12.0, std::nullopt}});
  s.apply(E::ShortLocateDestinations{{"LOC1", "LOC2"}});
  s.apply(
      E::ShortLocateUpdated{ShortLocateRequest{"L1", "GME", 10, "LOC1", ShortLocateStatus::Quoted, std::nullopt, "t"}});
  // Idle writes no line; the expected text ends with the short-locate line.
  s.apply(E::Idle{});
}

const char* const kExpected =
    "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"borrow\": \"EASY\", \"note\": \"say "
    "\\\"hi\\\"\"})\n"
    "[state] INSTRUMENT sym=None additionalFields=None\n"
    "[state] ACCOUNT_METRICS accountId=\"B\" current=None matches=true\n"
    "[state] Metrics values: equity=Some(100.0) bp=None openPl=Some(-0.5) dayRpl=None\n"
    "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
    "[state] Account changed \xE2\x80\x94 metrics_cached=false\n"
    "[state] Applying 1 buffered positions for account A\n"
    "[state] Applying 2 buffered orders for account A\n"
    "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
    "[state] Switched to account B, same=false, metrics_cached=true\n"
    "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=Z\n"
    "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n"
    "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.5) ask=None last=Some(12.0)\n"
    "[state] SHORT_LOCATE_DESTINATIONS: [\"LOC1\", \"LOC2\"]\n"
    "[state] SHORT_LOCATE_UPDATE: id=L1 symbol=GME status=Quoted\n";

// Runs the sequence with standard error sent to a file; exits 0 when the lines match.
[[noreturn]] void run_child(const char* expected) {
  // mkstemp fills in the X's with a unique name and opens the file; standard error is duplicated
  // first so it can be restored before the file is read.
  char path[] = "/tmp/tessiv_state_debug_XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  // Flushing before the redirect keeps earlier output out of the file; flushing after the sequence
  // puts all of its lines in the file before reading.
  std::fflush(stderr);
  dup2(fd, 2);
  apply_sequence();
  std::fflush(stderr);
  dup2(saved, 2);
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  unlink(path);
  // On a mismatch, the received text goes to the restored standard error and the exit code 1 fails
  // EXPECT_EXIT.
  if (ss.str() != expected) {
    std::fprintf(stderr, "got:\n%s", ss.str().c_str());
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace

TEST(StateDebugLines, WrittenWhenSwitchSetEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child re-executes: a fresh switch
  // The variable is set before EXPECT_EXIT so the re-executed child inherits it, and it is removed
  // afterward so later tests run without it.
  setenv("TESSIV_DEBUG", "", 1);
  EXPECT_EXIT(run_child(kExpected), testing::ExitedWithCode(0), "");
  unsetenv("TESSIV_DEBUG");
}

TEST(StateDebugLines, SilentWhenSwitchUnset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsetenv("TESSIV_DEBUG");
  // With the variable absent, the child must write nothing at all.
  EXPECT_EXIT(run_child(""), testing::ExitedWithCode(0), "");
}
