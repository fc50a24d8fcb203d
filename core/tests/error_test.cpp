/*
 * Checks the display text of core errors: the prefix each constructor puts before its message, the
 * three forms of the live account guard, and how from_http_failure turns a recorded HTTP failure
 * into an HTTP error text.
 */
#include <gtest/gtest.h>

#include "tessiv_core/error.hpp"

using tessiv_core::Error;
using tessiv_core::HttpFailure;

TEST(CoreError, DisplayTexts) {
  struct Row {
    Error e;
    const char* text;
  };
  // The guard text always says "not a paper account" and shows the flag as Some(false), None or
  // Some(true), even when the flag is true.
  const Row rows[] = {
      {Error::config("no file"), "config error: no file"},
      {Error::login("bad password"), "login failed: bad password"},
      {Error::http("timeout"), "HTTP error: timeout"},
      {Error::websocket("closed"), "WebSocket error: closed"},
      {Error::json("unexpected end"), "JSON error: unexpected end"},
      {Error::io(std::make_error_code(std::errc::no_such_file_or_directory)), "IO error: No such file or directory"},
      {Error::live_account_guard("77", false),
       "live account guard: account 77 is not a paper account (paperMoney=Some(false)). "
       "Set allow_live = true to trade on live accounts."},
      {Error::live_account_guard("A1", std::nullopt),
       "live account guard: account A1 is not a paper account (paperMoney=None). "
       "Set allow_live = true to trade on live accounts."},
      {Error::live_account_guard("A1", true),
       "live account guard: account A1 is not a paper account (paperMoney=Some(true)). "
       "Set allow_live = true to trade on live accounts."},
  };
  for (const auto& r : rows) EXPECT_EQ(r.e.to_string(), r.text);
}

TEST(CoreError, FromHttpFailure) {
  struct Row {
    HttpFailure f;
    const char* text;
  };
  // The fields are, in order: status, URL, body, a flag and a message. With a status the text
  // reads "HTTP <status> from <url>: <body>". A body that is not valid UTF-8, or a false flag,
  // leaves the body text empty. Without a status only the message follows the prefix.
  const Row rows[] = {
      {{401, "https://h/api/x", "denied", true, ""}, "HTTP error: HTTP 401 from https://h/api/x: denied"},
      {{500, "https://h/a", "", true, ""}, "HTTP error: HTTP 500 from https://h/a: "},
      {{502, "https://h/a", std::string("\xff\xfe bad", 6), true, ""}, "HTTP error: HTTP 502 from https://h/a: "},
      {{503, "https://h/a", "lost", false, ""}, "HTTP error: HTTP 503 from https://h/a: "},
      {{std::nullopt, "", "", true, "Couldn't connect to server"}, "HTTP error: Couldn't connect to server"},
  };
  for (const auto& r : rows) EXPECT_EQ(tessiv_core::from_http_failure(r.f).to_string(), r.text);
}
