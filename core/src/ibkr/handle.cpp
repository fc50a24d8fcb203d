#include <algorithm>
#include <charconv>
#include <variant>

#include <platform/text/ascii.hpp>

#include "tessiv_core/ibkr/session.hpp"
#include "tessiv_core/ibkr/summary.hpp"
#include "tessiv_core/types/price_tick.hpp"
#include "tws_convert.hpp"

namespace tessiv_core::ibkr {

namespace tws = platform::tws;

namespace {

// A signed 32-bit decimal: one optional sign, then ASCII digits only.
std::optional<std::int32_t> parse_order_id(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!platform::text::is_ascii_digit(c)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

bool has_control_character(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// TWS's own message for "order cancelled", sent with (and sometimes before) the final status.
constexpr std::int32_t kOrderCancelledNotice = 202;

std::string notice_text(const tws::Notice& n) { return n.message + " (TWS code " + std::to_string(n.code) + ")"; }

// How often a cancel waiting for TWS's confirmation looks whether the session has ended.
constexpr std::chrono::milliseconds kStopLook{50};

// A failed TWS request: a value the client refuses to put on the wire is the caller's fault;
// every other failure is the broker's or the link's.
Error request_error(const std::string& what, const tws::Error& e) {
  if (e.kind == tws::ErrorKind::InvalidArgument) return Error::config(what + e.text());
  return Error::broker(what + e.text());
}

}  // namespace

IbkrHandle::IbkrHandle(std::shared_ptr<tws::Client> client, std::string account,
                       std::shared_ptr<ShutdownSignal> shutdown, const IbkrOptions& options)
    : tws_client_(std::move(client)),
      current_account_(std::move(account)),
      shutdown_(std::move(shutdown)),
      cancel_timeout_(options.cancel_timeout) {}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lock(client_mu_);
  if (!tws_client_) return fail(Error::broker("IBKR client disconnected"));
  return tws_client_;
}

IbkrHandle::~IbkrHandle() {
  // Nobody can use the session any more: its keep-alive, which only looks at the handle, ends.
  shutdown_->set();
}

std::optional<Error> IbkrHandle::ended(std::string_view what) const {
  if (shutdown_->is_set()) return Error::not_sent(what);
  return std::nullopt;
}

void IbkrHandle::connection_lost(const std::string& reason) {
  if (shutdown_->lose(reason)) ibkr_line("connection lost: " + reason);
}

std::string IbkrHandle::current_account() const {
  std::shared_lock lock(account_mu_);
  return current_account_;
}

Result<std::string> IbkrHandle::place_order(const std::string& symbol, const std::string& side,
                                            const std::string& order_type, double quantity, std::optional<double> price,
                                            const std::string& tif, std::optional<std::string>,
                                            std::optional<std::string>) {
  const tws::ContractSpec contract = tws::stock_contract(symbol);
  tws::OrderTicket ticket;
  if (order_type == "MARKET") {
    ticket.order_type = "MKT";
  } else if (order_type == "LIMIT") {
    if (!price) return fail(Error::config("Limit price required for LIMIT orders"));
    // A positive price below half a tick would go out as 0, which TWS takes as any price.
    if (auto why = below_smallest_tick(*price)) return fail(Error::config("Order not sent: " + *why));
    ticket.order_type = "LMT";
    ticket.limit_price = round_to_tick(*price);  // on the tick, and no binary noise on the wire
  } else {
    return fail(Error::config("Unsupported order type: " + order_type));
  }
  ticket.action = side == "BUY" ? "BUY" : "SELL";
  ticket.total_quantity = quantity;
  ticket.time_in_force = tif == "GTC" ? "GTC" : tif == "IOC" ? "IOC" : "DAY";
  ticket.account = current_account();

  if (auto e = ended("Order")) return fail(std::move(*e));
  auto c = client();
  if (!c) return fail(c.error());
  const std::int32_t order_id = (*c)->next_order_id();
  {
    // Listed before it is sent: TWS may refuse it before the send returns.
    OpenOrderRecord placed{order_id,
                           symbol,
                           ticket.account,
                           ticket.action,
                           ticket.total_quantity,
                           ticket.order_type,
                           ticket.limit_price,
                           ticket.time_in_force,
                           "PendingSubmit"};
    std::lock_guard lock(placed_mu_);
    placed_.insert_or_assign(order_id, std::move(placed));
  }
  if (auto sent = (*c)->place_order(order_id, contract, ticket); !sent) {
    forget_placed(order_id);
    if (sent.error().kind == tws::ErrorKind::Stopped) return fail(Error::not_sent("Order"));
    return fail(request_error("Failed to place order: ", sent.error()));
  }
  return "Order " + std::to_string(order_id) + " submitted";
}

std::optional<OpenOrderRecord> IbkrHandle::take_placed(std::int32_t order_id) {
  std::lock_guard lock(placed_mu_);
  auto it = placed_.find(order_id);
  if (it == placed_.end()) return std::nullopt;
  OpenOrderRecord o = std::move(it->second);
  placed_.erase(it);
  return o;
}

void IbkrHandle::forget_placed(std::int32_t order_id) {
  std::lock_guard lock(placed_mu_);
  placed_.erase(order_id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string&, const std::string& order_chain_id) {
  const auto id = parse_order_id(order_chain_id);
  if (!id) return fail(Error::config("Invalid order ID: " + order_chain_id));
  if (auto e = ended("Cancel")) return fail(std::move(*e));
  auto c = client();
  if (!c) return fail(c.error());
  auto responses = (*c)->cancel_order(*id, "");
  // The wait below needs no client: a disconnect meanwhile closes the session and ends it.
  c->reset();
  if (!responses) {
    if (responses.error().kind == tws::ErrorKind::Stopped) return fail(Error::not_sent("Cancel"));
    return fail(request_error("Failed to cancel order: ", responses.error()));
  }

  const std::string done = "Order " + std::to_string(*id) + " cancelled";
  const auto deadline = std::chrono::steady_clock::now() + cancel_timeout_;
  std::string last_word;
  bool timed_out = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto item = responses->next_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kStopLook));
    if (!item) {
      if (!responses->ended()) {
        // The session ended: nobody waits for this answer any more.
        if (shutdown_->is_set()) {
          return fail(
              Error::broker("Order " + std::to_string(*id) + " not confirmed cancelled: the broker session has ended"));
        }
        continue;
      }
      if (auto e = responses->error(); e && last_word.empty()) last_word = e->text();
      break;
    }
    if (const auto* s = std::get_if<tws::OrderStatusRecord>(&*item)) {
      if (s->status == "Cancelled" || s->status == "ApiCancelled") return done;
      last_word = "status " + s->status;
    } else if (const auto* n = std::get_if<tws::Notice>(&*item)) {
      if (n->code == kOrderCancelledNotice) return done;
      last_word = notice_text(*n);
    }
  }
  if (timed_out) {
    const auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(cancel_timeout_).count();
    std::string waited = display_float(secs) + " s";
    last_word =
        last_word.empty() ? "no answer from TWS within " + waited : last_word + ", then nothing more within " + waited;
  } else if (last_word.empty()) {
    last_word = "TWS ended the cancel without an answer";
  }
  return fail(Error::broker("Order " + std::to_string(*id) + " not confirmed cancelled: " + last_word));
}

Result<std::string> IbkrHandle::close_position(const std::string&, const std::string& symbol) {
  if (auto e = ended("Close")) return fail(std::move(*e));
  return fail(Error::config("Use close_symbol_position for " + symbol + " instead"));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& query) {
  if (auto e = ended("Symbol search")) return fail(std::move(*e));
  auto c = client();
  if (!c) return fail(c.error());
  auto matches = (*c)->matching_symbols(query);
  if (!matches) return fail(request_error("Symbol search failed: ", matches.error()));
  std::vector<SymbolSuggest> out;
  out.reserve(matches->size());
  for (const auto& m : *matches) {
    SymbolSuggest s;
    s.id = std::to_string(m.contract_id);
    s.symbol = m.symbol;
    if (!m.description.empty()) s.description = m.description;
    s.instrument_type = tws::security_kind_name(m.security_type);
    out.push_back(std::move(s));
  }
  return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
  if (auto e = ended("Contract details request")) return fail(std::move(*e));
  auto c = client();
  if (!c) return fail(c.error());
  auto details = (*c)->contract_details(tws::stock_contract(symbol));
  if (!details) return fail(request_error("Contract details failed: ", details.error()));
  if (details->empty()) return fail(Error::broker("No contract found for " + symbol));
  const tws::ContractInfo& d = details->front();
  Instrument i;
  i.id = std::to_string(d.contract.contract_id);
  i.symbol = d.contract.symbol;
  i.description = d.description.empty() ? d.long_name : d.description;
  i.type = tws::security_kind_name(d.contract.security_type);
  i.currency = d.contract.currency;
  if (d.min_tick > 0) i.price_increment = d.min_tick;  // NaN fails the test too
  if (!d.contract.multiplier.empty()) i.multiplier = parse_summary_value(d.contract.multiplier);
  if (!d.trading_hours.empty()) {
    std::string hours;
    for (const auto& h : d.trading_hours) {
      if (!hours.empty()) hours += "; ";
      hours += h;
    }
    i.trading_hours = std::move(hours);
  }
  return i;
}

Result<void> IbkrHandle::switch_account(const std::string& account_id) {
  // Orders carry the account to TWS, which cannot take a control character in a text.
  if (has_control_character(account_id))
    return fail(Error::config("Invalid account ID: control character in account id"));
  if (auto e = ended("Account switch")) return fail(std::move(*e));
  {
    std::unique_lock lock(account_mu_);
    current_account_ = account_id;
  }
  // The event goes out only while the session lasts, so an end that came meanwhile (a stop or a
  // lost link) is seen here and the switch is no success: nothing follows the session's end as if
  // it were live.
  if (!shutdown_->send(BrokerEvent::AccountSwitched{account_id})) return fail(Error::not_sent("Account switch"));
  return {};
}

Result<void> IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  if (auto e = ended("Quote subscription")) return fail(std::move(*e));
  return BrokerHandle::subscribe_quotes(symbols);
}

Result<void> IbkrHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  if (auto e = ended("Order history request")) return fail(std::move(*e));
  return BrokerHandle::request_order_history(from_ms, to_ms);
}

Result<void> IbkrHandle::request_short_locate(const std::string& symbol, std::int64_t quantity,
                                              const std::string& destination) {
  if (auto e = ended("Short locate request")) return fail(std::move(*e));
  return BrokerHandle::request_short_locate(symbol, quantity, destination);
}

Result<void> IbkrHandle::accept_short_locate(const std::string& locate_id) {
  if (auto e = ended("Short locate accept")) return fail(std::move(*e));
  return BrokerHandle::accept_short_locate(locate_id);
}

Result<void> IbkrHandle::decline_short_locate(const std::string& locate_id) {
  if (auto e = ended("Short locate decline")) return fail(std::move(*e));
  return BrokerHandle::decline_short_locate(locate_id);
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
  if (auto e = ended("Positions request")) return fail(std::move(*e));
  auto c = client();
  if (!c) return fail(c.error());
  return fetch_positions(**c, current_account());
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
  if (auto e = ended("Open orders request")) return fail(std::move(*e));
  auto c = client();
  if (!c) return fail(c.error());
  return fetch_open_orders(**c);
}

void IbkrHandle::stop() noexcept {
  shutdown_->set();
  // Only the flag is set under the lock: the client is not let go of here (closing the
  // connection waits for its reader), so this never blocks.
  std::lock_guard lock(client_mu_);
  if (tws_client_) tws_client_->stop_orders();
}

void IbkrHandle::disconnect() {
  ibkr_line("disconnect: setting shutdown flag");
  stop();
  std::shared_ptr<tws::Client> dropped;
  {
    std::lock_guard lock(client_mu_);
    dropped = std::move(tws_client_);
    tws_client_.reset();
  }
  if (dropped) {
    dropped.reset();  // outside the lock: closing the session may take a moment
    ibkr_line("disconnect: client dropped, subscriptions will unblock");
  } else {
    ibkr_line("disconnect: client already gone");
  }
}

}  // namespace tessiv_core::ibkr
