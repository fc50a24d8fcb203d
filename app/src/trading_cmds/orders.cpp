// place_order, close_symbol_position, cancel_order and close_position: orders to the broker.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <platform/text/unicode_case.hpp>
#include <platform/text/utf8.hpp>
#include <platform/text/json_text.hpp>
#include <tessiv_core/types/price_tick.hpp>

#include "tessiv2/trading_cmds.hpp"
#include "trading_cmds/common.hpp"

namespace tessiv2::trading_cmds {

namespace {

// Read once, on the first order of the process.
bool debug_enabled() {
  // The lambda runs once, under the static's thread-safe initialization. An unset variable counts
  // as off, and so does a value that is not valid UTF-8.
  static const bool on = [] {
    const char* v = std::getenv("TESSIV_DEBUG");
    return v != nullptr && platform::text::is_valid_utf8(v);
  }();
  return on;
}

// Plain decimal notation, never an exponent; whole numbers without a fraction.
std::string plain_number(double v) {
  // Non-finite values take fmt's own text instead of the fixed form.
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // The shortest fixed form of any finite double fits in 512 characters. That covers the 309
  // digits of the largest value and the 300-odd zeros before the smallest. For example, 3.0 gives
  // "3" and 0.5 gives "0.5".
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Renders an optional price for the debug line: "None" when absent, otherwise "Some(...)" around
// the JSON float text, or fmt's text when not finite.
std::string optional_debug(const std::optional<double>& v) {
  if (!v) return "None";
  std::string n;
  if (std::isfinite(*v)) {
    platform::text::json::append_float(n, *v);
  } else {
    n = fmt::format("{}", *v);
  }
  return fmt::format("Some({})", n);
}

// The id of the first cached instrument with this (upper-cased) symbol.
std::optional<std::string> instrument_id_of(const tessiv_core::AppState& st, const std::string& up) {
  // Instruments without a symbol are skipped. The match is exact, so callers pass the upper-cased
  // symbol.
  for (const auto& i : st.instruments()) {
    if (i.symbol && *i.symbol == up) return i.id;
  }
  return std::nullopt;
}

// What an order carries beyond the page's fields. Both fields stay empty when no trading state is
// stored.
struct Lookup {
  std::optional<std::string> position_effect;
  std::optional<std::string> instrument_id;
};

// Awaited at once by the order commands, which hold the state and the texts.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<Lookup> order_lookup(CombinedState& s, const std::string& up, const std::string& side) {
  Lookup out;
  auto st = co_await s.app_state.lock();
  // With no trading state, the order goes out without an effect or an instrument id rather than
  // being refused here.
  if (!*st) co_return out;
  out.instrument_id = instrument_id_of(**st, up);
  // Only the first position with the symbol counts. It is CLOSING when the side opposes the sign,
  // such as a SELL against +100 or a BUY against -50. A side that adds to the position, or a
  // position without a quantity, leaves the effect empty.
  for (const auto& p : (*st)->positions()) {
    if (!p.symbol || *p.symbol != up) continue;
    if (p.quantity && ((*p.quantity > 0 && side == "SELL") || (*p.quantity < 0 && side == "BUY"))) {
      out.position_effect = "CLOSING";
    }
    break;
  }
  co_return out;
}

// The position to close and its quantity, or the refusal.
boost::asio::awaitable<tl::expected<double, std::string>> closing_quantity(CombinedState& s, const std::string& symbol,
                                                                           const std::string& up) {
  auto st = co_await s.app_state.lock();
  // No stored state means no session was installed, so the answer is the same text as
  // not_connected.
  if (!*st) co_return tl::unexpected(std::string(kNotConnected));
  const tessiv_core::Position* found = nullptr;
  for (const auto& p : (*st)->positions()) {
    // A position matches by symbol or by position code, both compared with the upper-cased text,
    // and the first match wins.
    if ((p.symbol && *p.symbol == up) ||
        (p.position_key && p.position_key->position_code && *p.position_key->position_code == up)) {
      found = &p;
      break;
    }
  }
  if (!found) co_return tl::unexpected(fmt::format("No position found for {}", symbol));
  // A missing quantity counts as zero and is refused, so no closing order goes out for nothing.
  const double q = found->quantity.value_or(0.0);
  if (q == 0.0) co_return tl::unexpected(fmt::format("Position for {} has zero quantity", symbol));
  co_return q;
}

boost::asio::awaitable<std::optional<std::string>> instrument_id_lookup(CombinedState& s, const std::string& up) {
  auto st = co_await s.app_state.lock();
  if (!*st) co_return std::nullopt;
  co_return instrument_id_of(**st, up);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

// The price an order goes out with: on the tick, since the broker takes no other. A positive price
// the tick would round to 0 would go out as "any price": refused, never sent.
tl::expected<std::optional<double>, std::string> order_price(std::optional<double> price) {
  // A market order, with no price, passes untouched.
  if (!price) return price;
  // Checked before rounding, so the refusal carries the reason below_smallest_tick gave.
  if (auto why = tessiv_core::below_smallest_tick(*price)) return tl::unexpected("Order not sent: " + *why);
  return tessiv_core::round_to_tick(*price);
}

// The size of a closing order: the whole position from a fraction of 1 up, else the fraction
// rounded up, at least one unit and at most the whole position.
double closing_size(double position_quantity, double fraction) {
  // For example, position -7 with fraction 0.5 gives ceil(3.5) = 4. Fraction 0.01 gives ceil(0.07)
  // = 1. Fraction 0 is raised to 1, and fraction 1.2 gives 7.
  const double whole = std::fabs(position_quantity);
  if (fraction >= 1.0) return whole;
  return std::min(std::max(std::ceil(fraction * whole), 1.0), whole);
}

}  // namespace

Task place_order(CommandContext ctx, std::string symbol, std::string side, std::string order_type, double quantity,
                 std::optional<double> price, std::string tif) {
  // The line goes to stderr before the price check, so refused orders are printed too.
  if (debug_enabled()) {
    const std::string line = fmt::format("[order] place_order: symbol={} side={} type={} qty={} price={} tif={}\n",
                                         symbol, side, order_type, plain_number(quantity), optional_debug(price), tif);
    std::fputs(line.c_str(), stderr);
  }
  // The price is checked and rounded before any lock is taken. A refusal never touches the
  // session.
  auto priced = order_price(price);
  if (!priced) co_return command_error(std::move(priced.error()));
  price = *priced;
  auto& s = *ctx.state;
  const std::string up = platform::text::to_upper_unicode(symbol);
  // The lookup comes before the session is taken. Its empty result never refuses the order; only a
  // missing handle does.
  const Lookup found = co_await order_lookup(s, up, side);
  const SessionRef session = co_await current_session(s);
  if (!session.handle) co_return not_connected();
  // Everything is captured by value, since the call may run on the blocking pool long after this
  // point.
  auto call = [handle = session.handle, symbol, side, order_type, quantity, price, tif, found] {
    return handle->place_order(symbol, side, order_type, quantity, price, tif, found.position_effect,
                               found.instrument_id);
  };
  // The stop is checked only when the pool starts the call. An order queued behind stalled calls
  // after a disconnect therefore answers not-sent and never reaches the adapter.
  auto task = run_blocking(unless_ended(session.stop, "Order", std::move(call)));
  auto outcome = co_await std::move(task);
  co_return answer_reply(std::move(outcome));
}

Task close_symbol_position(CommandContext ctx, std::string symbol, double fraction, std::optional<double> price) {
  auto priced = order_price(price);
  if (!priced) co_return command_error(std::move(priced.error()));
  price = *priced;
  auto& s = *ctx.state;
  const std::string up = platform::text::to_upper_unicode(symbol);
  // Position refusals come before the session check, so a missing state answers "Not connected"
  // from closing_quantity.
  auto q = co_await closing_quantity(s, symbol, up);
  if (!q) co_return command_error(std::move(q.error()));
  const SessionRef session = co_await current_session(s);
  if (!session.handle) co_return not_connected();
  auto instrument_id = co_await instrument_id_lookup(s, up);
  // A long position sells and a short one buys.
  const std::string side = *q > 0 ? "SELL" : "BUY";
  const double n = closing_size(*q, fraction);
  // With a price it is a limit order at the rounded price, otherwise a market order. Either way it
  // goes out DAY and CLOSING.
  const std::string type = price ? "LIMIT" : "MARKET";
  auto call = [handle = session.handle, up, side, type, n, price, instrument_id] {
    // The upper-cased symbol is sent here, whereas place_order sends the symbol as entered.
    return handle->place_order(up, side, type, n, price, "DAY", std::string("CLOSING"), instrument_id);
  };
  auto task = run_blocking(unless_ended(session.stop, "Order", std::move(call)));
  auto outcome = co_await std::move(task);
  co_return answer_reply(std::move(outcome));
}

Task cancel_order(CommandContext ctx, std::string order_chain_id) {
  auto& s = *ctx.state;
  const SessionRef session = co_await current_session(s);
  if (!session.handle) co_return not_connected();
  std::optional<std::string> account;
  {
    auto st = co_await s.app_state.lock();
    // The account is the stored state's current one. With no state or no account, the command
    // refuses before any broker call.
    if (*st) account = (*st)->current_account_id();
  }
  if (!account) co_return command_error("No account ID available");
  auto call = [handle = session.handle, account = *account, order_chain_id] {
    return handle->cancel_order(account, order_chain_id);
  };
  auto task = run_blocking(unless_ended(session.stop, "Cancel", std::move(call)));
  auto outcome = co_await std::move(task);
  co_return answer_reply(std::move(outcome));
}

Task close_position(CommandContext ctx, std::string position_code, std::string symbol) {
  const SessionRef session = co_await current_session(*ctx.state);
  if (!session.handle) co_return not_connected();
  // No stored state is consulted here: the position code and symbol go to the adapter exactly as
  // the page gave them.
  auto call = [handle = session.handle, position_code, symbol] {
    return handle->close_position(position_code, symbol);
  };
  auto task = run_blocking(unless_ended(session.stop, "Close", std::move(call)));
  auto outcome = co_await std::move(task);
  co_return answer_reply(std::move(outcome));
}

}  // namespace tessiv2::trading_cmds
