// The REST operations of a DXtrade session: orders, lookups, quote subscription, order history
// and short locates.
#include <array>
#include <cmath>
#include <random>

#include <nlohmann/json.hpp>
#include <platform/text/utf8.hpp>

#include "session_core.hpp"
#include "tessiv_core/dxtrade/debug.hpp"
#include "tessiv_core/dxtrade/envelope.hpp"
#include "tessiv_core/types/json.hpp"
#include "url.hpp"

namespace tessiv_core::dxtrade {

namespace {

// Quantities with a larger magnitude are refused, which also keeps the later cast of a whole
// quantity to int64 within range.
constexpr double kMaxQuantity = 9007199254740992.0;  // 2^53: every whole number up to it is exact

std::array<unsigned char, 16> uuid_v4_bytes() {
  // One generator per thread, seeded once from eight random_device draws, so threads never share
  // generator state.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::array<unsigned char, 16> b{};
  // Two 64-bit draws fill the 16 bytes, lowest byte of each draw first.
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  // Sets version 4 in the high nibble of byte 6 and the RFC 4122 variant bits 10 in byte 8, as a
  // random UUID requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return b;
}

// Lower-case hex in the 8-4-4-4-12 grouping, 36 characters: dashes go before bytes 4, 6, 8 and 10.
std::string uuid_text(const std::array<unsigned char, 16>& b) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

// 1000..9999 from a fresh UUID read as a 128-bit big-endian number.
int request_number() {
  unsigned r = 0;
  // Horner's rule modulo 9000 gives the 128-bit value mod 9000 without a wide type: r stays below
  // 9000, so r * 256 + 255 never overflows. E.g. leading bytes 0x01, 0x02 give 1, then 258.
  for (unsigned char byte : uuid_v4_bytes()) r = (r * 256 + byte) % 9000;
  return static_cast<int>(r) + 1000;
}

// Accepts an optional sign followed by one or more decimal digits and nothing else; "", "+", "1.5"
// and " 7" give nothing.
std::optional<std::int64_t> parse_i64(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // 128 bits and the stop just past 2^63 keep a long digit string from overflowing the
  // accumulator.
  unsigned __int128 value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
    if (value > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  // 2^63 itself is allowed only with a minus sign, giving INT64_MIN; "9223372036854775808" is
  // refused, and negating in 128 bits keeps that case from overflowing int64.
  if (!negative && value > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(value)) : static_cast<std::int64_t>(value);
}

// Compact output with non-ASCII text kept as UTF-8; invalid UTF-8 is replaced instead of making
// dump throw.
std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string readable_body(const HttpReply& reply) {
  // A body that is not valid UTF-8 is logged as empty, so raw bytes never reach a log line.
  return platform::text::is_valid_utf8(reply.body) ? reply.body : std::string();
}

// The description of a failed request for diagnostics lines and short-locate errors.
std::string describe(const tl::expected<HttpReply, TransportError>& sent) {
  return sent ? describe_status(*sent) : sent.error().message;
}

// Any status below 400 counts as success, redirects included; a transport error never does.
bool ok(const tl::expected<HttpReply, TransportError>& sent) { return sent && sent->status < 400; }

// The error of the operation `what` when the session's stop kept its request from the platform
// or aborted it under way; nothing for any other answer.
std::optional<Error> ended_by_stop(const tl::expected<HttpReply, TransportError>& sent, std::string_view what) {
  // A reply with any status, or a transport error that is neither not_sent nor aborted, gives
  // nothing, so the caller treats it as an ordinary failure.
  if (sent || !(sent.error().not_sent || sent.error().aborted)) return std::nullopt;
  return transport_error(sent.error(), what);
}

}  // namespace

Result<std::string> DxTradeHandle::place_order(const std::string& symbol, const std::string& side,
                                               const std::string& order_type, double quantity,
                                               std::optional<double> price, const std::string& tif,
                                               std::optional<std::string> position_effect,
                                               std::optional<std::string> instrument_id) {
  // A quantity or price that cannot be meant is refused before anything reaches the platform.
  if (!std::isfinite(quantity) || std::fabs(quantity) > kMaxQuantity) {
    return fail(Error::config("Invalid order quantity: it must be a finite number of at most 9007199254740992"));
  }
  if (price && !std::isfinite(*price)) return fail(Error::config("Invalid order price: it must be a finite number"));
  // The stop is checked after validation, so an invalid order gets its own error even on a stopped
  // session.
  if (stopped()) return fail(not_sent_error("Order"));

  // An unknown account is sent as an empty accountId.
  const std::string account = account_id().value_or("");
  // The request id joins a fresh number in 1000..9999 with the session's tracking id.
  const std::string request_id = "gwt-uid-" + std::to_string(request_number()) + "-" + core_->tracking_id;

  nlohmann::json leg = nlohmann::json::object();
  if (instrument_id) {
    // An instrument id that is not a plain integer is left out of the leg rather than refused.
    if (auto id = parse_i64(*instrument_id)) leg["instrumentId"] = *id;
  }
  leg["positionEffect"] = position_effect.value_or("OPENING");
  leg["ratioQuantity"] = 1;
  leg["symbol"] = symbol;

  // nlohmann::json objects keep their keys sorted, so the payload's keys come out in alphabetical
  // order whatever the order of these assignments.
  nlohmann::json order = nlohmann::json::object();
  order["accountId"] = account;
  order["directExchange"] = false;
  order["legs"] = nlohmann::json::array({leg});
  // A price is sent only for LIMIT and STOP_LIMIT; for any other order type it is ignored.
  if (price && (order_type == "LIMIT" || order_type == "STOP_LIMIT")) order["limitPrice"] = *price;
  order["orderSide"] = side;
  order["orderType"] = order_type;
  // The caller's sign is dropped: the side decides it, negative for SELL only. Whole non-zero
  // quantities go out as integers, e.g. SELL 100.0 as -100, while BUY 2.5 stays 2.5 and zero stays
  // the double 0.0.
  double signed_qty = std::fabs(quantity);
  if (side == "SELL") signed_qty = -signed_qty;
  if (signed_qty != 0.0 && std::trunc(signed_qty) == signed_qty) {
    order["quantity"] = static_cast<std::int64_t>(signed_qty);
  } else {
    order["quantity"] = signed_qty;
  }
  order["requestId"] = request_id;
  order["timeInForce"] = tif;
  const std::string body = dump(order);

  const HeaderList headers = auth_headers();
  const auto& log = session_debug();
  log.always("[order] payload: " + body);

  HttpRequest pre{"POST", core_->base_url + "/api/prospectiveMetrics/orders/single", headers, body};
  log.always("[order] POST " + pre.url + " (pre-check)");
  // The pre-check has its own timeout and only its outcome is logged; a failed or refused
  // pre-check never stops the order.
  const auto checked = core_->agent->send(pre, core_->precheck_timeout);
  if (ok(checked)) {
    log.always("[order] pre-check response: " + std::string(cut_chars(readable_body(*checked), 500)));
  } else {
    log.always("[order] pre-check failed (continuing): " + describe(checked));
  }

  // The session may have been stopped while the pre-check was under way: then the order is not
  // sent (the agent refuses it too once shut down, should the stop come after this test).
  if (stopped()) {
    log.always("[order] not sent: the broker session has ended");
    return fail(not_sent_error("Order"));
  }
  HttpRequest req{"POST", core_->base_url + "/api/orders/single", headers, body};
  log.always("[order] POST " + req.url + " (order)");
  // Unlike the pre-check, this reply decides the result; on success the caller gets the reply's
  // body text.
  auto reply = expect_success(core_->agent->send(req), req.url, "Order");
  if (!reply) return fail(reply.error());
  return body_text(*reply);
}

Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id, const std::string& order_chain_id) {
  if (stopped()) return fail(not_sent_error("Cancel"));
  // Both ids are percent-encoded into the query; the request has no body.
  HttpRequest req{"DELETE",
                  core_->base_url + "/api/orders/cancel?accountId=" + percent_encode(account_id) +
                      "&orderChainId=" + percent_encode(order_chain_id),
                  auth_headers(), std::nullopt};
  auto reply = expect_success(core_->agent->send(req), req.url, "Cancel");
  if (!reply) return fail(reply.error());
  return body_text(*reply);
}

Result<std::string> DxTradeHandle::close_position(const std::string& position_code, const std::string& symbol) {
  if (stopped()) return fail(not_sent_error("Close"));
  const auto account = account_id();
  const int n = request_number();
  // Unlike place_order, the id's tail is a fresh random UUID rather than the tracking id.
  const std::string request_id = "gwt-uid-" + std::to_string(n) + "-" + uuid_text(uuid_v4_bytes());
  // Written in the record's order, not sorted.
  std::string body = "{\"positionKey\":{";
  // Without a known account the accountId key is left out entirely; dump() quotes and escapes each
  // string value.
  if (account) body += "\"accountId\":" + dump(*account) + ",";
  body += "\"positionCode\":" + dump(position_code) + ",\"symbol\":" + dump(symbol) +
          "},\"requestId\":" + dump(request_id) + "}";
  HttpRequest req{"POST", core_->base_url + "/api/positions/close", auth_headers(), body};
  auto reply = expect_success(core_->agent->send(req), req.url, "Close");
  if (!reply) return fail(reply.error());
  return body_text(*reply);
}

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& query) {
  // This lookup has no stop check; the send result alone decides.
  HttpRequest req{"GET", core_->base_url + "/api/suggest?text=" + percent_encode(query), auth_headers(), std::nullopt};
  auto reply = expect_success(core_->agent->send(req), req.url, "Symbol search");
  if (!reply) return fail(reply.error());
  std::vector<SymbolSuggest> out;
  try {
    const auto value = nlohmann::json::parse(reply->body);
    // A reply that is not a JSON object is thrown as a type error so the catch below reports it
    // like any unreadable reply.
    if (!value.is_object()) throw nlohmann::json::type_error::create(302, "suggest reply is not an object", nullptr);
    // A missing or null suggests list is an empty result, not an error.
    if (!value.contains("suggests") || value["suggests"].is_null()) return out;
    for (const auto& item : value.at("suggests")) {
      if (!item.is_object()) throw nlohmann::json::type_error::create(302, "suggestion is not an object", nullptr);
      SymbolSuggest s;
      auto text = [&](const char* key) -> std::optional<std::string> {
        if (!item.contains(key) || item[key].is_null()) return std::nullopt;
        return item[key].get<std::string>();  // throws on another type: the reply is unreadable
      };
      // The id may arrive as any JSON value and is turned into text by value_to_string; missing or
      // null leaves it unset.
      if (item.contains("id") && !item["id"].is_null()) s.id = value_to_string(item["id"]);
      s.symbol = text("name");
      s.description = text("description");
      s.instrument_type = text("type");
      out.push_back(std::move(s));
    }
  } catch (const nlohmann::json::exception& e) {
    // Parse errors and wrong types alike end as an io error; suggestions read before the failure
    // are dropped.
    return fail(Error::io(std::string("Failed to read JSON: ") + e.what()));
  }
  return out;
}

Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
  HttpRequest req{"GET",
                  core_->base_url + "/api/instruments/info?symbol=" + percent_encode(symbol) +
                      "&timezoneOffset=-300&withExDividends=true",
                  auth_headers(), std::nullopt};
  auto reply = expect_success(core_->agent->send(req), req.url, "Instrument request");
  if (!reply) return fail(reply.error());
  auto instrument = from_json_text<Instrument>(reply->body);
  // A reading failure becomes an io error carrying the reader's text.
  if (!instrument) return fail(Error::io("Failed to read JSON: " + instrument.error().text()));
  return std::move(*instrument);
}

// Failures of the platform are only reported; the session's stop is an error, since the
// subscription then is no more.
Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  constexpr std::string_view what = "Quote subscription";
  if (stopped()) return fail(not_sent_error(what));
  const auto& log = session_debug();
  const HeaderList headers = auth_headers();
  // The two subscriptions go out in this order, and the second is sent even when the first failed.
  HttpRequest first{"PUT", core_->base_url + "/api/instruments/subscribeInstrumentSymbols", headers,
                    dump(nlohmann::json{{"instruments", symbols}})};
  log.line("[instruments] PUT " + first.url + " body=" + *first.body);
  const auto a = core_->agent->send(first);
  if (ok(a)) {
    log.line("[instruments] subscribe response: " + std::string(cut_chars(readable_body(*a), 500)));
  } else {
    log.line("[instruments] subscribe failed: " + describe(a));
  }
  // Only a stop that held the first request back or aborted it ends the call before the second
  // request.
  if (auto e = ended_by_stop(a, what)) return fail(std::move(*e));
  HttpRequest second{"PUT", core_->base_url + "/api/marketdata", headers,
                     "{\"symbolsToAdd\":" + dump(nlohmann::json(symbols)) + ",\"symbolsToRemove\":[]}"};
  log.line("[quotes] PUT " + second.url + " body=" + *second.body);
  const auto b = core_->agent->send(second);
  if (ok(b)) {
    log.line("[quotes] marketdata subscribe response: " + std::string(cut_chars(readable_body(*b), 500)));
  } else {
    log.line("[quotes] marketdata subscribe failed: " + describe(b));
  }
  if (auto e = ended_by_stop(b, what)) return fail(std::move(*e));
  return {};
}

// As subscribe_quotes: only the session's stop is an error.
Result<void> DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  constexpr std::string_view what = "Order history request";
  if (stopped()) return fail(not_sent_error(what));
  const auto& log = session_debug();
  // The body is an empty string rather than none, so the POST carries an empty body; the times go
  // into the query as given, in milliseconds.
  HttpRequest req{
      "POST",
      core_->base_url + "/api/orders/historyToOrders?from=" + std::to_string(from_ms) + "&to=" + std::to_string(to_ms),
      auth_headers(), std::string()};
  log.line("[orders] POST " + req.url);
  const auto sent = core_->agent->send(req);
  if (ok(sent)) {
    log.line("[orders] historyToOrders request accepted");
  } else {
    log.line("[orders] historyToOrders failed: " + describe(sent));
  }
  if (auto e = ended_by_stop(sent, what)) return fail(std::move(*e));
  return {};
}

namespace {

// The per-operation texts for locate_post; only response_line is passed as null by the callers
// below.
struct LocateCall {
  const char* what;            // the operation, as its not-sent error names it
  const char* request_suffix;  // after the URL in the request line
  const char* response_line;   // null: the reply is not read
  const char* failure_line;
  const char* error_message;
};

}  // namespace

static Result<void> locate_post(const SessionCore& core, const HeaderList& headers, const std::string& url,
                                const LocateCall& call) {
  // Checked before anything is logged or sent, so a stopped session makes no request.
  if (core.stop->stopped()) return fail(not_sent_error(call.what));
  const auto& log = session_debug();
  log.line("[sls] POST " + url + call.request_suffix);
  // Every locate call is a POST with an empty body; all its data is in the URL's query.
  const auto sent = core.agent->send(HttpRequest{"POST", url, headers, std::string()});
  if (ok(sent)) {
    // Success never depends on the body; with no response_line the reply is not read at all.
    if (call.response_line) log.line(call.response_line + std::string(cut_chars(readable_body(*sent), 500)));
    return {};
  }
  const std::string why = describe(sent);
  log.line(call.failure_line + why);
  // A stop that held back or aborted the request gives the stop's error; any other failure becomes
  // an http error such as "Short locate issue failed: " followed by the description.
  if (auto e = ended_by_stop(sent, call.what)) return fail(std::move(*e));
  return fail(Error::http(call.error_message + why));
}

Result<void> DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity,
                                                 const std::string& /*destination: not sent*/) {
  // The destination argument is ignored; an unknown account goes out as an empty accountId, and
  // the quantity as a plain decimal.
  const std::string account = account_id().value_or("");
  const std::string url = core_->base_url + "/api/shortlocate/issue?accountId=" + percent_encode(account) +
                          "&symbol=" + percent_encode(symbol) + "&quantity=" + std::to_string(quantity);
  return locate_post(
      *core_, auth_headers(), url,
      {"Short locate request", "", "[sls] issue response: ", "[sls] issue failed: ", "Short locate issue failed: "});
}

Result<void> DxTradeHandle::accept_short_locate(const std::string& locate_id) {
  const std::string account = account_id().value_or("");
  // The id goes in shortLocateOrderId here, but in locateId for decline.
  const std::string url = core_->base_url + "/api/shortlocate/accept?accountId=" + percent_encode(account) +
                          "&shortLocateOrderId=" + percent_encode(locate_id);
  return locate_post(
      *core_, auth_headers(), url,
      {"Short locate accept", " (accept)", nullptr, "[sls] accept failed: ", "Short locate accept failed: "});
}

Result<void> DxTradeHandle::decline_short_locate(const std::string& locate_id) {
  const std::string account = account_id().value_or("");
  const std::string url = core_->base_url + "/api/shortlocate/decline?accountId=" + percent_encode(account) +
                          "&locateId=" + percent_encode(locate_id);
  return locate_post(
      *core_, auth_headers(), url,
      {"Short locate decline", " (decline)", nullptr, "[sls] decline failed: ", "Short locate decline failed: "});
}

}  // namespace tessiv_core::dxtrade
