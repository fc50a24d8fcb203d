// search_symbol, subscribe_quotes and connect_symbol.
#include <map>

#include <platform/text/ascii.hpp>
#include <platform/text/unicode_case.hpp>

#include "tessiv2/l2_cmds.hpp"
#include "tessiv2/trading_cmds.hpp"
#include "trading_cmds/common.hpp"

namespace tessiv2::trading_cmds {

namespace {

// "ETB" or "HTB" from the first attribute whose key holds EASY_TO_BORROW; none without one.
std::optional<std::string> borrow_status_from(const std::optional<std::map<std::string, std::string>>& fields) {
  // A missing attribute map and a map with no matching key both give no status.
  if (!fields) return std::nullopt;
  for (const auto& [key, value] : *fields) {
    // The match is by substring, so any key that contains the text counts, and std::map visits
    // keys in sorted order, so the first sorted key wins when several match. Only the exact value
    // "true" gives ETB; any other value, such as "TRUE" or "", gives HTB.
    if (key.find("EASY_TO_BORROW") != std::string::npos) return value == "true" ? "ETB" : "HTB";
  }
  return std::nullopt;
}

Json lookup_answer(const std::optional<std::string>& symbol, const std::optional<std::string>& description,
                   std::optional<std::string> borrow) {
  Json a = Json::object();
  // A missing symbol or description becomes an empty string, but a missing borrow status is a JSON
  // null, so the caller can tell "unknown" apart from a value.
  a["borrow_status"] = borrow ? Json(*borrow) : Json(nullptr);
  a["description"] = description.value_or(std::string());
  a["symbol"] = symbol.value_or(std::string());
  return a;
}

Json instrument_answer(const tessiv_core::Instrument& i) {
  return lookup_answer(i.symbol, i.description, borrow_status_from(i.additional_fields));
}

// The cached instrument: an exact symbol first, else the first whose upper-cased symbol starts
// with the query.
// Awaited at once by the symbol commands, which hold the state and the query.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::optional<Json>> cached_lookup(CombinedState& s, const std::string& q) {
  // The lock is held for the whole scan, and with no app state nothing is found.
  auto st = co_await s.app_state.lock();
  if (!*st) co_return std::nullopt;
  const auto& instruments = (*st)->instruments();
  for (const auto& i : instruments) {
    // The exact pass covers the whole list before any prefix match is tried, so the query "AB"
    // returns "AB" even when "ABC" comes earlier in the list. Here the cached symbol is compared
    // as stored, so a lower-case entry can only be found by the prefix pass.
    if (i.symbol && *i.symbol == q) co_return instrument_answer(i);
  }
  for (const auto& i : instruments) {
    if (i.symbol && platform::text::to_upper_unicode(*i.symbol).starts_with(q)) co_return instrument_answer(i);
  }
  co_return std::nullopt;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

// Three sources are tried in order: the cached instruments, the broker's symbol search, then the
// broker's instrument info. The query is upper-cased once and used by all three.
Task search_symbol(CommandContext ctx, std::string query) {
  auto& s = *ctx.state;
  const std::string q = platform::text::to_upper_unicode(query);
  // A cache hit answers even when no broker is connected.
  if (auto cached = co_await cached_lookup(s, q)) co_return std::move(*cached);

  auto handle = co_await current_handle(s);
  if (!handle) co_return not_connected();
  auto search = [handle, q] { return handle->search_symbol(q); };
  auto searching = run_blocking(std::move(search));
  auto hits = co_await std::move(searching);
  // A failed search is an error, but an absent or empty result falls through to the
  // instrument-info lookup.
  if (!hits) co_return command_error(std::move(hits.error()));
  if (*hits && !(*hits)->empty()) {
    const auto& list = **hits;
    // The first suggestion is the default, and a suggestion whose symbol equals the query replaces
    // it. Suggestions carry no attributes, so their borrow status is always null.
    const tessiv_core::SymbolSuggest* pick = &list.front();
    for (const auto& h : list) {
      if (h.symbol && *h.symbol == q) {
        pick = &h;
        break;
      }
    }
    co_return lookup_answer(pick->symbol, pick->description, std::nullopt);
  }

  auto info = [handle, q] { return handle->get_instrument_info(q); };
  auto asking = run_blocking(std::move(info));
  auto instrument = co_await std::move(asking);
  if (!instrument) co_return command_error(std::move(instrument.error()));
  // An empty answer from the broker becomes a JSON null rather than an error.
  if (!*instrument) co_return Json(nullptr);
  co_return instrument_answer(**instrument);
}

Task subscribe_quotes(CommandContext ctx, std::vector<std::string> symbols) {
  auto handle = co_await current_handle(*ctx.state);
  if (!handle) co_return not_connected();
  auto call = [handle, symbols] { return handle->subscribe_quotes(symbols); };
  auto task = run_blocking(std::move(call));
  auto outcome = co_await std::move(task);
  // Any failure message is prefixed with "Subscribe failed: ".
  co_return answer_void(std::move(outcome), "Subscribe failed: ");
}

Task connect_symbol(CommandContext ctx, std::string symbol) {
  // normalize_symbol gives nothing for an empty symbol, which is answered with kEmptySymbol.
  const auto normal = l2_cmds::normalize_symbol(symbol);
  if (!normal) co_return command_error(std::string(l2_cmds::kEmptySymbol));
  const std::string sym = *normal;
  if (!ctx.market) co_return command_error("the market-data service is not running");
  auto& s = *ctx.state;
  auto connecting = ctx.market->connect_l2_for_symbol(ctx, sym);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return command_error(std::move(connected.error()));
  // Only a failed L2 connection is reported as an error. Once it succeeds, a missing broker
  // connection or handle still ends in a null success.
  const bool broker = co_await copy_of(s.broker_connected);
  if (!broker) co_return Json(nullptr);
  auto handle = co_await current_handle(s);
  if (!handle) co_return Json(nullptr);
  // The quote subscription is a courtesy: its outcome is not the caller's concern.
  auto call = [handle, sym] { return handle->subscribe_quotes(std::vector<std::string>{sym}); };
  auto task = run_blocking(std::move(call));
  (void)co_await std::move(task);
  co_return Json(nullptr);
}

}  // namespace tessiv2::trading_cmds
