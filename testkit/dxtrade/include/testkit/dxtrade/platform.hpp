#pragma once
// A DXtrade web platform for tests. One TLS listener on 127.0.0.1 (certificate of the test CA)
// serves what a browser-like client of the platform uses:
//   GET  /                      login page with its CSRF meta tag; sets the JSESSIONID cookie
//   POST /api/auth/login        JSON {"password","username"}; needs JSESSIONID; sets DXTSESSION
//   POST /api/accounts/switch   ?accountId=; 400 for an account it does not know; sets DXTACCOUNT
//   any other /api/ path        200 "{}" unless scripted
//   GET  /client/connector      the Atmosphere WebSocket: tracking id, then the scripted frames
// Every /api/ path after the login checks the session cookie, the CSRF header and the
// X-Requested-With header, and a body's JSON content type, as the real platform does (403 when one
// is wrong). Replies can be scripted per "METHOD /path" (status, headers, body, gzip, delay,
// stall); a scripted "GET /client/connector" answers the push stream's upgrade in place of the
// stream. Over TLS the platform speaks HTTP/1.1 only: of the protocols a client offers (ALPN) it
// takes "http/1.1", and records the offer. Frames can be pushed on command. Every request is recorded. The platform stops by itself
// when its lifetime is up.
//
// With a `Market` it also trades: the push stream opens with the login's accounts, figures,
// instruments, positions and orders, and these paths act on them, pushing the changed lists to
// the login's push streams as the platform does:
//   POST   /api/orders/single                 enters an order; market and marketable limit orders
//                                             fill at once at the instrument's price
//   DELETE /api/orders/cancel                 ?accountId=&orderChainId=; cancels a working order
//   POST   /api/positions/close               closes a position with a market order
//   GET    /api/suggest, /api/instruments/info   symbol search and instrument data
//   PUT    /api/marketdata                    pushes a quote of each known symbol
//   POST   /api/accounts/switch               moves the login to another of its accounts
//   POST   /api/shortlocate/issue, accept, decline   short locates: quoted at once, then accepted or
//                                             declined (destinations LOCA and LOCB)
// The market's file can close an instrument's market (orders, closes and cancels in it are refused
// with 400 MARKET_CLOSED), leave an instrument unlisted (not pushed, not suggested; instrument info
// still answers it), give it a borrow attribute, or a slow route (answers about it come later);
// and lock an account (a switch to it is refused with 403 ACCOUNT_LOCKED).
// Without TLS it serves plain http:// and ws:// (which the clients allow only to this machine).
#include <chrono>
#include <functional>
#include <string_view>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/dxtrade/market.hpp"
#include "testkit/tls/test_ca.hpp"

namespace testkit::dxtrade {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // without "?"
  Headers headers;    // in the order received, names as sent
  std::string body;
  std::size_t connection = 0;             // the number of the connection it came on, from 0
  std::vector<std::string> alpn_offered;  // the protocols that connection's TLS hello offered
  // When the whole request had arrived (before any stall held its reply).
  std::chrono::steady_clock::time_point received_at{};
  std::int64_t received_unix_ms = 0;  // the same on the system clock, milliseconds since 1970

  // Every value of a header (name compared without regard to case), in order.
  std::vector<std::string> header_values(const std::string& name) const;
  // The first value, or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  // A query parameter, percent-decoded.
  std::optional<std::string> query_value(const std::string& key) const;
  std::vector<std::string> header_names() const;
};

struct Reply {
  int status = 200;
  Headers headers;  // e.g. {"Set-Cookie", "a=b"}, {"Location", "/next"}
  std::string body = "{}";
  std::string content_type = "application/json;charset=UTF-8";
  bool gzip = false;                   // body sent gzip-encoded
  std::chrono::milliseconds delay{0};  // before the reply
  bool stall = false;                  // never answer (the connection stays open)
};

struct PushStep {
  enum class Kind { Frame, Pause, Close, Reset };
  Kind kind = Kind::Frame;
  std::string text;
  std::chrono::milliseconds pause{0};

  static PushStep frame(std::string text) { return {Kind::Frame, std::move(text), {}}; }
  static PushStep wait(std::chrono::milliseconds ms) { return {Kind::Pause, {}, ms}; }
  static PushStep close() { return {Kind::Close, {}, {}}; }  // WebSocket close frame
  static PushStep reset() { return {Kind::Reset, {}, {}}; }  // TCP connection dropped
};

struct PushScript {
  bool send_tracking_id = true;  // first frame: the tracking id, as the framework sends it
  std::vector<PushStep> steps;   // then these; afterwards the stream stays open and quiet
};

// One message of the push stream with the framework's length prefix (UTF-16 code units).
std::string atmosphere_message(const std::string& json);

struct PlatformOptions {
  std::string username = "trader";
  std::string password = "s3cret";
  std::string csrf_token = "csrf-7f3a9c1e";
  std::optional<std::string> login_page;         // default: a page with the csrf meta tag
  std::vector<std::string> accounts = {"4711"};  // accounts the switch accepts
  std::string tracking_id = "9b1f6c2e-4d3a-4f5b-8c7d-0e1f2a3b4c5d";
  std::vector<PushScript> push_scripts;               // push connection i runs push_scripts[i] (none: quiet)
  std::map<std::string, std::vector<Reply>> replies;  // "METHOD /path": replies in turn, the last repeats
  bool untrusted_certificate = false;                 // serve the certificate of the unrelated CA
  std::chrono::milliseconds lifetime{std::chrono::seconds(90)};
  bool tls = true;               // false: plain HTTP and WebSocket
  std::optional<Market> market;  // a simulated market (its accounts replace `accounts`)
  std::uint16_t port = 0;        // 0: any free port
  // Called on the platform's thread for every request as it is recorded (the program's record
  // file). Must not call back into the platform.
  std::function<void(const RecordedRequest&)> on_request;
};

// How the platform ends its open push streams on command.
enum class PushEnd {
  CloseFrame,  // a WebSocket close frame with the given code and reason
  Drop,        // the TCP connection ended without a close frame (what a client reports as 1006)
  Reset,       // the TCP connection reset (RST), without a close frame
};

// The commands control() takes, one per line, as the program's --help shows them.
std::string control_help();

class Platform {
 public:
  Platform(PlatformOptions options, const testkit::tls::TestCa& ca);
  // Plain HTTP only (options.tls must be false).
  explicit Platform(PlatformOptions options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" ("http://" without TLS; or with `host` in its place).
  std::string base_url(const std::string& host = "127.0.0.1") const;

  std::vector<RecordedRequest> requests() const;
  // Requests of one path (in order).
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  bool wait_requests(const std::string& method, const std::string& path, std::size_t n,
                     std::chrono::milliseconds timeout) const;

  std::size_t push_connections() const;
  // Waits until at least n push connections were opened.
  bool wait_push_connections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Sends one text frame on push connection i, on command, after what its script sends (nothing
  // when that connection is not open).
  void push(std::size_t i, std::string frame);
  // Whether push connection i received a close frame from the client (and its payload size).
  bool wait_push_close(std::size_t i, std::chrono::milliseconds timeout) const;
  std::optional<std::size_t> push_close_payload(std::size_t i) const;

  // Misbehaviour on command, for tests of a client's lost link and of stalled requests. Each may
  // be called from any thread while the platform runs.
  //
  // Ends every push stream open now (the stream's scripted steps, if still running, go first).
  void end_push_streams(PushEnd how, std::uint16_t code = 1000, std::string reason = {});
  // While on, push-stream upgrades are refused with 503 and no stream opens.
  void refuse_push(bool on);
  // While on, the push streams send nothing and read nothing: no frames, no answers to pings, no
  // close frames; a new upgrade is read but not answered. What a client sees of a platform gone
  // unreachable behind a proxy. Off: everything held goes out.
  void mute_push(bool on);
  // Holds the reply of every request whose path starts with `path_prefix` (arriving from now on),
  // for `duration` after its arrival or, without one, until released; other requests go on. A
  // held request is recorded when it arrives; the platform acts on it and answers when it is
  // let go (a held order is entered only then).
  void stall(std::string path_prefix, std::optional<std::chrono::milliseconds> duration = std::nullopt);
  // Ends the stalls of `path_prefix` (every stall without one) and lets their held requests go.
  void release(std::optional<std::string> path_prefix = std::nullopt);
  // Requests held by stalls now; waits until at least n are held.
  std::size_t held() const;
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout) const;

  // One command line of the program's control file (see control_help()); nullopt when done,
  // otherwise why it was refused.
  std::optional<std::string> control(std::string_view line);

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit::dxtrade
