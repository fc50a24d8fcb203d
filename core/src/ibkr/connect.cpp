#include <string>

#include "tessiv_core/ibkr/session.hpp"
#include "tessiv_core/ibkr/types.hpp"
#include "keep_alive.hpp"
#include "tws_convert.hpp"

namespace tessiv_core::ibkr {

namespace {

// What a failed connect most likely means, from the client's error text.
std::string connect_hint(const std::string& text) {
  if (text.find("fill whole buffer") != std::string::npos || text.find("connection reset") != std::string::npos)
    return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
           "Check that TWS is running and API connections are enabled.";
  if (text.find("Connection refused") != std::string::npos || text.find("No connection") != std::string::npos)
    return " \u2014 is TWS/Gateway running and accepting API connections?";
  return "";
}

}  // namespace

Result<BrokerSession> connect(const Config& config, const IbkrOptions& options) {
  const std::string address = config.broker.gateway_address.value_or(DEFAULT_GATEWAY_ADDRESS);
  const std::int32_t base = config.broker.client_id.value_or(DEFAULT_CLIENT_ID);
  const std::int32_t offset = CLIENT_ID_OFFSET.fetch_add(1);
  // 32-bit addition that wraps instead of overflowing.
  const auto client_id =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(offset));

  ibkr_line("connecting to " + address + " with client_id=" + std::to_string(client_id));
  auto connected = platform::tws::Client::connect(address, client_id, options.client);
  if (!connected) {
    const std::string& text = connected.error().text();
    // An address that cannot be used is the configuration's fault; the rest is the link's.
    auto error = connected.error().kind == platform::tws::ErrorKind::InvalidArgument ? Error::config : Error::broker;
    return fail(error("Failed to connect to TWS/Gateway at " + address +
                              " (client_id=" + std::to_string(client_id) + "): " + text + connect_hint(text)));
  }
  // From here on every early return drops the client, which closes the session.
  std::shared_ptr<platform::tws::Client> client = std::move(*connected);
  ibkr_line("connected successfully (server_version=" + std::to_string(client->server_version()) + ")");

  auto managed = client->managed_accounts();
  if (!managed) return fail(Error::broker("Failed to get managed accounts: " + managed.error().text()));
  if (managed->empty()) return fail(Error::broker("No managed accounts returned by TWS"));

  std::string current = managed->front();
  if (const auto& wanted = config.account.id) {
    for (const auto& code : *managed)
      if (code == *wanted) current = code;
  }

  AppState state;
  {
    BrokerEvent::AccountsUpdated accounts;
    accounts.current = types::account_from_ibkr(current);
    for (const auto& code : *managed) accounts.accounts.push_back(types::account_from_ibkr(code));
    state.apply(std::move(accounts));
  }

  // Nothing that could touch a live account is asked for before this check.
  if (!config.account.allow_live) {
    if (const auto& acc = state.current_account(); acc && acc->paper_money != true)
      return fail(Error::live_account_guard(acc->id, acc->paper_money));
  }

  // A failed fetch leaves that part of the state empty; the event threads fill it later. A TWS
  // that leaves a request unanswered, though, is not ready to serve the session at all.
  bool silent = false;
  const FetchWait wait{options.first_answer_timeout, &silent};
  auto unanswered = [&](const char* request) {
    return Error::broker("TWS/Gateway at " + address + " accepted the connection but sent no answer to the " + request +
                         " request within " + display_float(options.first_answer_timeout.count() / 1000.0) +
                         " s. Check that TWS is fully started and not waiting on a dialog.");
  };
  auto positions = fetch_positions(*client, current, wait);
  if (silent) return fail(unanswered("positions"));
  if (positions && !positions->empty()) state.apply(BrokerEvent::PositionsUpdated{current, std::move(*positions)});

  std::vector<OpenOrderEntry> open_orders;
  auto records = fetch_open_order_records(*client, wait);
  if (silent) return fail(unanswered("open orders"));
  if (records && !records->empty()) {
    std::vector<Order> orders;
    for (const auto& e : *records) orders.push_back(types::order_from_ibkr(e.order, e.status ? &*e.status : nullptr));
    state.apply(BrokerEvent::OrdersUpdated{current, std::move(orders)});
    open_orders = std::move(*records);
  }

  const std::optional<AccountMetrics> metrics = fetch_account_summary(*client, current, wait);
  if (silent) return fail(unanswered("account summary"));
  if (metrics) state.apply(BrokerEvent::MetricsUpdated{*metrics, current});

  auto order_updates = client->order_updates();
  if (!order_updates)
    return fail(Error::broker("Failed to start order update stream: " + order_updates.error().text()));
  auto pnl = client->pnl(current, "");
  if (!pnl) {
    order_updates->release();
    return fail(Error::broker("Failed to start P&L stream: " + pnl.error().text()));
  }

  auto [sender, receiver] = make_event_channel();
  auto shutdown = std::make_shared<ShutdownSignal>(sender);
  auto handle = std::make_shared<IbkrHandle>(std::move(client), current, shutdown, options);
  // TWS is watched from now on, whatever the session does first (the caller's refresh, a search).
  if (auto watching = start_keep_alive(handle, sender, options); !watching) {
    order_updates->release();
    pnl->release();
    handle->disconnect();
    return fail(watching.error());
  }
  auto streamer = std::make_unique<IbkrStreamer>(handle, std::move(*order_updates), std::move(*pnl), std::move(sender),
                                                 std::move(receiver), current, std::move(open_orders), options);
  return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace tessiv_core::ibkr
