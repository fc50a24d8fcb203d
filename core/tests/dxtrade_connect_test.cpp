// Login, session set-up and the push stream against the test platform over real TLS sockets.
#include <nlohmann/json.hpp>

#include "dxtrade_fixture.hpp"
#include "tessiv_core/dxtrade/debug.hpp"
#include "tessiv_core/dxtrade/push_debug.hpp"
#include "tessiv_core/dxtrade/push_stream.hpp"
#include "tessiv_core/snapshot.hpp"

using namespace dxtest;
namespace dx = tessiv_core::dxtrade;
using tessiv_core::Error;

namespace {

template <class List>
std::vector<std::string> names(const List& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(h.first);
  return out;
}

// The recorded headers without those the HTTP client adds on its own and without the Cookie
// lines: libcurl writes every Cookie line (its own store's, then ours) right after User-Agent.
testkit::dxtrade::Headers own_headers(const testkit::dxtrade::RecordedRequest& r) {
  testkit::dxtrade::Headers out;
  for (const auto& h : r.headers) {
    if (h.first == "Host" || h.first == "User-Agent" || h.first == "Content-Length" || h.first == "Cookie") continue;
    out.push_back(h);
  }
  return out;
}

// The jar's Cookie line: the last one.
std::string jar_cookie(const testkit::dxtrade::RecordedRequest& r) {
  const auto all = r.header_values("Cookie");
  return all.empty() ? "<none>" : all.back();
}

}  // namespace

// The whole road: page, login, push stream, account switch; then live frames through the
// streamer into AppState and the page's snapshot text.
TEST_F(DxTradeTest, ConnectThenEventsReachTheSnapshot) {
  tk::PlatformOptions o;
  o.push_scripts = {{true,
                     {tk::PushStep::frame(accounts_message("4711") + metrics_message("4711", 1000.5)),
                      tk::PushStep::wait(400ms), tk::PushStep::frame(quote_message("AAPL", 189.4, 189.5)),
                      tk::PushStep::frame(metrics_message("4711", 2000.25))}}};
  auto& p = start(o);
  auto session = connected();
  EXPECT_EQ(session.state.status(), "Connected");
  EXPECT_TRUE(session.state.connected());
  ASSERT_TRUE(session.state.current_account_id());
  EXPECT_EQ(*session.state.current_account_id(), "4711");
  auto* handle = dynamic_cast<dx::DxTradeHandle*>(session.handle.get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->base_url(), p.base_url());
  EXPECT_EQ(handle->csrf_token(), "csrf-7f3a9c1e");
  EXPECT_EQ(handle->tracking_id(), "9b1f6c2e-4d3a-4f5b-8c7d-0e1f2a3b4c5d");
  EXPECT_EQ(handle->account_id(), std::optional<std::string>("4711"));

  // Page load: the navigation headers in order, no Cookie.
  const auto page = p.requests("GET", "/");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_FALSE(page[0].header("Cookie"));
  EXPECT_EQ(own_headers(page[0]), dx::navigation_headers());
  EXPECT_EQ(page[0].header("User-Agent"), std::optional<std::string>(dx::kUserAgent));

  // Login: 14 headers, the jar's cookie, the sorted body.
  const auto login = p.requests("POST", "/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, R"({"password":"s3cret","username":"trader"})");
  const auto login_headers = own_headers(login[0]);

  EXPECT_EQ(names(login_headers),
            (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                      "X-Requested-With", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                      "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer"}));
  EXPECT_EQ(login[0].header("Referer"), std::optional<std::string>(p.base_url() + "/"));
  EXPECT_EQ(jar_cookie(login[0]).rfind("JSESSIONID=", 0), 0u);

  // Push upgrade: the fixed query, the session cookies, the Origin with its scheme, no user agent.
  const auto upgrade = p.requests("GET", "/client/connector");
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0].query,
            "X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
            "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"
            "&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false");
  EXPECT_EQ(upgrade[0].header("Host"), std::optional<std::string>("127.0.0.1:" + std::to_string(p.port())));
  EXPECT_EQ(upgrade[0].header("Origin"), std::optional<std::string>(p.base_url()));
  EXPECT_NE(upgrade[0].header("Cookie")->find("DXTSESSION="), std::string::npos);
  // Exactly the upgrade's header table: no user agent, "Connection" written "Upgrade".
  auto upgrade_headers = upgrade[0].headers;
  std::sort(upgrade_headers.begin(), upgrade_headers.end());
  ASSERT_EQ(names(upgrade_headers), (std::vector<std::string>{"Connection", "Cookie", "Host", "Origin",
                                                              "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_EQ(upgrade_headers[0].second, "Upgrade");
  EXPECT_EQ(upgrade_headers[4].second.size(), 24u);
  EXPECT_EQ(upgrade_headers[5].second, "13");
  EXPECT_EQ(upgrade_headers[6].second, "websocket");

  // The switch to the current account is still posted: 15 headers, no tracking id, no reopen.
  const auto sw = p.requests("POST", "/api/accounts/switch");
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(sw[0].query, "accountId=4711");
  EXPECT_EQ(sw[0].header("X-CSRF-Token"), std::optional<std::string>("csrf-7f3a9c1e"));
  EXPECT_FALSE(sw[0].header("X-Atmosphere-tracking-id"));
  EXPECT_EQ(own_headers(sw[0]).size(), 14u);
  EXPECT_NE(jar_cookie(sw[0]).find("DXTSESSION="), std::string::npos);
  EXPECT_EQ(p.push_connections(), 1u);
  EXPECT_NE(handle->cookies().cookies().count("DXTACCOUNT"), 0u);

  // Live frames in order, Idle on quiet reads; each folded into the state.
  auto stream = std::move(*session.streamer).start();
  ASSERT_TRUE(stream);
  tessiv_core::AppState state = std::move(session.state);
  std::vector<std::size_t> kinds;
  bool saw_idle = false;
  while (kinds.size() < 2) {
    auto ev = stream->events.recv_timeout(10s);
    ASSERT_TRUE(ev) << "no event";
    if (std::holds_alternative<tessiv_core::BrokerEvent::Idle>(ev->value)) {
      saw_idle = true;
      continue;
    }
    kinds.push_back(ev->value.index());
    state.apply(std::move(*ev));
  }
  if (!saw_idle) {  // nothing more is scripted: the next read times out
    auto ev = stream->events.recv_timeout(10s);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(std::holds_alternative<tessiv_core::BrokerEvent::Idle>(ev->value));
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{6, 2}));  // PriceUpdated, then MetricsUpdated

  const auto snapshot = nlohmann::json::parse(tessiv_core::snapshot_text(state));
  EXPECT_EQ(snapshot["status"], "Connected");
  EXPECT_EQ(snapshot["connected"], true);
  EXPECT_EQ(snapshot["current_account"]["id"], "4711");
  EXPECT_EQ(snapshot["metrics"]["equity"], 2000.25);
  EXPECT_EQ(snapshot["prices"]["AAPL"]["bid"], 189.4);
  EXPECT_EQ(snapshot["accounts"].size(), 2u);

  // Dropping the receiver ends the reader at its next send, with a close frame without a code.
  stream->events = tessiv_core::make_event_channel().second;
  ASSERT_TRUE(p.wait_push_close(0, 10s));
  EXPECT_EQ(p.push_close_payload(0), std::optional<std::size_t>(0));
  stream->feeder.join();
}

// Over TLS the session asks for HTTP/1.1 alone, so its header names and order reach the platform
// as written; the push stream's TLS offers no protocol.
TEST_F(DxTradeTest, OnlyHttp11IsOffered) {
  auto& p = start();
  auto session = connected();
  const auto all = p.requests();
  ASSERT_GE(all.size(), 4u);
  for (const auto& r : all) {
    SCOPED_TRACE(r.method + " " + r.path);
    if (r.path == "/client/connector") {
      EXPECT_TRUE(r.alpn_offered.empty());
    } else {
      EXPECT_EQ(r.alpn_offered, (std::vector<std::string>{"http/1.1"}));
    }
  }
}

// Schemes are case-insensitive: "HTTPS://" is https, and the headers carry the scheme as a
// browser writes it.
TEST_F(DxTradeTest, SchemeInAnyLetterCase) {
  auto& p = start();
  config.broker.base_url = "HTTPS://127.0.0.1:" + std::to_string(p.port()) + "/";
  auto session = connected();
  auto* handle = dynamic_cast<dx::DxTradeHandle*>(session.handle.get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->base_url(), p.base_url());
  const auto upgrade = p.requests("GET", "/client/connector");
  ASSERT_EQ(upgrade.size(), 1u);  // over TLS: the platform speaks nothing else
  EXPECT_EQ(upgrade[0].header("Origin"), std::optional<std::string>(p.base_url()));
  EXPECT_EQ(p.requests("POST", "/api/auth/login").at(0).header("Referer"),
            std::optional<std::string>(p.base_url() + "/"));

  EXPECT_EQ(dx::ws::push_url("HTTPS://h:1").rfind("wss://h:1/client/connector?", 0), 0u);
  EXPECT_EQ(dx::ws::push_url("Http://h").rfind("ws://h/client/connector?", 0), 0u);
  // Plain http still only to this machine, whatever the letter case.
  config.broker.base_url = "HTTP://dxtrade.example.com";
  auto s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Error::Kind::Config);
  // A push address that is not ws:// or wss:// is refused, never opened in clear text.
  auto hs = dx::ws::handshake("ftp://127.0.0.1:" + std::to_string(p.port()), "a=b", options.push, options.ca_file);
  ASSERT_FALSE(hs);
  EXPECT_NE(hs.error().text().find("unsupported scheme"), std::string::npos) << hs.error().text();
}

// An upgrade that gets no answer times out as such; a refused one shows the platform's status.
TEST_F(DxTradeTest, UnansweredUpgradeTimesOut) {
  tk::Reply stall;
  stall.stall = true;
  struct Row {
    const char* name;
    tk::Reply reply;
    std::string text;
  } rows[] = {
      {"no answer", stall, "WebSocket handshake timed out: no answer to the upgrade request within 500 ms"},
      {"refused", tk::Reply{503, {}, "busy", "text/plain"}, "WebSocket handshake failed: "},
  };
  options.push.open_timeout = 500ms;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tk::PlatformOptions o;
    o.replies["GET /client/connector"] = {r.reply};
    start(o);
    auto s = connect();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), Error::Kind::WebSocket);
    EXPECT_EQ(s.error().text().rfind(r.text, 0), 0u) << s.error().text();
    const bool refused = r.reply.status == 503 && !r.reply.stall;
    EXPECT_EQ(s.error().text().find("(HTTP status 503)") != std::string::npos, refused) << s.error().text();
    EXPECT_EQ(s.error().text().find("HTTP status 500"), std::string::npos) << s.error().text();
  }
}

// A receiver that goes away ends the stream at the next frame, even a frame without events: a
// platform that sends heartbeats more often than the read timeout keeps no stream open.
TEST_F(DxTradeTest, DroppedReceiverClosesTheStreamOnHeartbeats) {
  options.push.stream_read_timeout = 10min;  // only frames wake the reader
  auto& p = start();
  auto session = connected();
  auto stream = std::move(*session.streamer).start();
  ASSERT_TRUE(stream);
  p.push(0, metrics_message("4711", 5));
  auto first = stream->events.recv_timeout(10s);
  ASSERT_TRUE(first);  // the reader runs
  stream->events = tessiv_core::make_event_channel().second;
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    p.push(0, "1|X");  // the heartbeat the tracking-id frame announced
    closed = p.wait_push_close(0, 100ms);
  }
  if (!closed) p.stop();  // the platform ends the stream, so the reader can be joined
  stream->feeder.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(p.push_close_payload(0), std::optional<std::size_t>(0));
}

TEST_F(DxTradeTest, SwitchToAnotherAccountReopensTheStream) {
  tk::PlatformOptions o;
  o.accounts = {"4711", "4712"};
  o.push_scripts = {initial_burst("4711"), initial_burst("4712")};
  auto& p = start(o);
  config.account.id = "4712";
  auto session = connected();
  EXPECT_EQ(session.state.current_account_id(), std::optional<std::string>("4712"));
  EXPECT_EQ(p.push_connections(), 2u);
  const auto upgrades = p.requests("GET", "/client/connector");
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_NE(upgrades[1].header("Cookie")->find("DXTACCOUNT=4712"), std::string::npos);
  EXPECT_TRUE(p.wait_push_close(0, 10s));  // the first stream was closed
  auto* handle = dynamic_cast<dx::DxTradeHandle*>(session.handle.get());
  EXPECT_EQ(handle->account_id(), std::optional<std::string>("4712"));
}

// A refused switch fails the connect; so does a switch the stream does not confirm.
TEST_F(DxTradeTest, UncheckedAccountNeverTrades) {
  {
    tk::PlatformOptions o;
    o.accounts = {"4711"};
    start(o);
    config.account.id = "9999";
    tessiv_core::DebugCapture lines(dx::session_debug());
    auto s = connect();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), Error::Kind::Http);
    EXPECT_EQ(
        s.error().text().rfind("HTTP 400 from " + platform->base_url() + "/api/accounts/switch?accountId=9999: ", 0),
        0u)
        << s.error().text();
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_EQ(lines.lines()[0], "[auth] switch_account got 400 for account 9999: {\"error\":\"unknown account\"}");
  }
  {
    tk::PlatformOptions o;
    o.accounts = {"4711", "4712"};
    o.push_scripts = {initial_burst("4711"), initial_burst("4711")};  // the platform stays on 4711
    start(o);
    config.account.id = "4712";
    auto s = connect();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), Error::Kind::Login);
    EXPECT_NE(s.error().text().find("4712"), std::string::npos);
  }
}

TEST_F(DxTradeTest, LoginFailures) {
  start();
  store.put("tessiv", "password", "wrong");
  auto s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"reason\": \"INVALID_CREDENTIALS\",\n"
            "    \"successful\": false\n  }\n}");

  tk::PlatformOptions o;
  o.replies["POST /api/auth/login"] = {tk::Reply{200, {}, "<html>maintenance</html>", "text/html"}};
  start(o);
  s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Error::Kind::Io);
  EXPECT_EQ(s.error().text().rfind("Failed to read JSON: ", 0), 0u);

  tk::PlatformOptions e;
  e.replies["GET /"] = {tk::Reply{503, {}, "busy", "text/plain"}};
  start(e);
  s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "HTTP error: HTTP 503 from " + platform->base_url() + ": busy");
}

TEST_F(DxTradeTest, LiveAccountGuard) {
  tk::PlatformOptions o;
  o.push_scripts = {initial_burst("4711", false)};
  start(o);
  auto s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::live_account_guard("4711", false));

  tk::PlatformOptions quiet;  // nothing but the tracking id: no current account
  options.push.collect_window = 500ms;
  quiet.push_scripts = {tk::PushScript{true, {}}};
  start(quiet);
  s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::live_account_guard("unknown", std::nullopt));
  config.account.allow_live = true;
  s = connect();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->state.status(), "Connected");
  EXPECT_FALSE(s->state.current_account());
}

// A collection that ends on a read error or on a close before any message is a failed connect.
TEST_F(DxTradeTest, DeadStreamFailsTheConnect) {
  config.account.allow_live = true;
  struct Row {
    const char* name;
    tk::PushScript script;
    const char* text;
  } rows[] = {
      {"close at once", {false, {tk::PushStep::close()}}, "push stream closed before sending any message"},
      {"reset", {true, {tk::PushStep::wait(20ms), tk::PushStep::reset()}}, "push stream failed while collecting"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tk::PlatformOptions o;
    o.push_scripts = {r.script};
    start(o);
    auto s = connect();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), Error::Kind::WebSocket);
    EXPECT_EQ(s.error().text().rfind(r.text, 0), 0u) << s.error().text();
  }
  // A close after the burst ends the collection normally.
  tk::PlatformOptions o;
  o.push_scripts = {{true, {tk::PushStep::frame(accounts_message("4711")), tk::PushStep::close()}}};
  start(o);
  EXPECT_TRUE(connect());
}

// The second tracking id replaces the first before the accounts, not after.
TEST_F(DxTradeTest, TrackingIdAndTheWindowAfterAccounts) {
  const std::string second = "00000000-1111-2222-3333-444444444444";
  const std::string third = "aaaaaaaa-1111-2222-3333-444444444444";
  tk::PlatformOptions o;
  o.push_scripts = {{true,
                     {tk::PushStep::frame("36|" + second + "|" + accounts_message("4711")),
                      tk::PushStep::frame("36|" + third + "|" + metrics_message("4711", 7)),
                      tk::PushStep::wait(1500ms),  // after the 150 ms window: not collected
                      tk::PushStep::frame(metrics_message("4711", 99))}}};
  start(o);
  auto s = connected();
  auto* handle = dynamic_cast<dx::DxTradeHandle*>(s.handle.get());
  EXPECT_EQ(handle->tracking_id(), second);
  ASSERT_TRUE(s.state.metrics());
  EXPECT_EQ(s.state.metrics()->equity, std::optional<double>(7));
}

TEST_F(DxTradeTest, RefusedAddressesAndCertificates) {
  // Plain http to a remote host would carry the password and cookies in clear text.
  config.broker.base_url = "http://dxtrade.example.com";
  auto s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Error::Kind::Config);

  tk::PlatformOptions o;
  o.untrusted_certificate = true;
  auto& p = start(o);
  s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Error::Kind::Http);
  EXPECT_TRUE(p.requests().empty());

  auto hs = dx::ws::handshake(p.base_url(), "a=b", options.push, options.ca_file);
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().kind(), Error::Kind::WebSocket);
  EXPECT_NE(hs.error().text().find("TLS handshake failed"), std::string::npos) << hs.error().text();

  auto bad = dx::ws::handshake(p.base_url(), "a=b\r\nX-Evil: 1", options.push, options.ca_file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("Failed to build WS request: ", 0), 0u);
}

TEST_F(DxTradeTest, RedirectsKeepOnlyTheFinalCookiesInTheJar) {
  tk::PlatformOptions o;
  tk::Reply hop{302, {{"Set-Cookie", "hop=1; Path=/"}, {"Location", "/login"}}, "", "text/html"};
  tk::Reply page{200,
                 {{"Set-Cookie", "JSESSIONID=abc; Path=/"}, {"Set-Cookie", " spaced = v=1 ; Path=/"}},
                 "<meta name=\"csrf\" content=\"tok-1\">",
                 "text/html"};
  o.csrf_token = "tok-1";
  o.replies["GET /"] = {hop};
  o.replies["GET /login"] = {page};
  start(o);
  auto s = connected();
  auto* handle = dynamic_cast<dx::DxTradeHandle*>(s.handle.get());
  const auto jar = handle->cookies().cookies();
  EXPECT_FALSE(jar.count("hop"));
  EXPECT_EQ(jar.at("JSESSIONID"), "abc");
  EXPECT_EQ(jar.at("spaced"), "v=1");
  EXPECT_EQ(handle->csrf_token(), "tok-1");
}

TEST(DxSessionPieces, CsrfTokenAndCookieJar) {
  struct Row {
    std::string page;
    std::string token;
  } rows[] = {
      {R"(<meta name="csrf" content="abc-123">)", "abc-123"},
      {R"(<meta content="x" name="csrf"><b content="late">)", "late"},
      {R"(<meta name="csrf">)", ""},
      {"no token here", ""},
      {"<meta name=\"csrf\" content=\"a\r\nX-Evil: 1\">", ""},
      {"<meta name=\"csrf\" content=\"" + std::string(513, 'a') + "\">", ""},
      {"<meta name=\"csrf\" content=\"" + std::string(512, 'a') + "\">", std::string(512, 'a')},
      {"<meta name=\"csrf\" content=\"t\xC3\xA9\">", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(dx::extract_csrf_token(r.page), r.token) << r.page;

  dx::CookieJar jar;
  EXPECT_EQ(jar.to_header_string(), "");
  jar.merge_from_response(
      {"a=1; Path=/", "noequals; Path=/", "a=2", " b = x=y ; HttpOnly", "B=3", "=anon", "gone=; Max-Age=0"});
  EXPECT_EQ(jar.cookies(),
            (std::map<std::string, std::string>{{"", "anon"}, {"B", "3"}, {"a", "2"}, {"b", "x=y"}, {"gone", ""}}));
  EXPECT_EQ(jar.to_header_string(), "=anon; B=3; a=2; b=x=y; gone=");

  const auto h = dx::request_headers("https://x", "", "", "");
  ASSERT_EQ(h.size(), 16u);
  EXPECT_EQ(h[5], (std::pair<std::string, std::string>{"X-CSRF-Token", ""}));
  EXPECT_EQ(h[6], (std::pair<std::string, std::string>{"X-Atmosphere-tracking-id", ""}));
  EXPECT_EQ(h[14].second, "https://x/");
  EXPECT_EQ(h[15], (std::pair<std::string, std::string>{"Cookie", ""}));
}

// The session's switch and the push decoding's switch are two switches over one reader.
TEST(DxSessionPieces, SessionAndPushSwitchesAreSeparate) {
  tessiv_core::DebugCapture push(dx::push_debug());
  EXPECT_TRUE(dx::push_debug_enabled());
  EXPECT_EQ(dx::debug_enabled(), tessiv_core::debug_env_enabled());
  dx::session_debug().always("[auth] x");
  EXPECT_TRUE(push.lines().empty());
}
