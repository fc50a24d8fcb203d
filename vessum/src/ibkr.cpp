// The TWS link: connect with client-id retries, and the four TWS stream tasks.
#include "vessum/ibkr.hpp"

#include <fmt/format.h>
#include <spdlog/common.h>

#include <platform/runtime/task.hpp>

#include "vessum/ibkr_convert.hpp"
#include "vessum/log.hpp"

namespace vessum::ibkr {

namespace {

namespace tws = platform::tws;
using spdlog::level::level_enum;
// Logger name passed to log::write for every line written from this file.
constexpr std::string_view kTarget = "vessum::ibkr";
// Number of client ids connect tries, counting up from args.ibkr_client_id; with a configured id
// of 7 the attempts use 7 through 16.
constexpr int kAttempts = 10;

void log_line(level_enum level, const std::string& text) { log::write(level, kTarget, text); }

// Plain substring test; is_taken_client_id uses it to match error texts.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A TWS message carried by a stream, as one line.
std::string notice_text(const tws::Notice& n) { return fmt::format("TWS {}: {}", n.code, n.message); }

// Why a stream ended, when it is worth a line: a TWS error was already shown as its message.
std::optional<std::string> end_error_text(const std::optional<tws::Error>& error, bool tws_errors_too) {
  if (!error) return std::nullopt;
  // TWS-kind errors are kept only when the caller asks. depth_task passes true, while trades_task
  // and rtvolume_task pass false, so those two get an end-of-stream line only for other error
  // kinds.
  if (error->kind == tws::ErrorKind::Tws && !tws_errors_too) return std::nullopt;
  return error->text();
}

// Runs one depth subscription until it ends. Each TWS row becomes a DepthUpdate on tx, a
// book-reset notice becomes a reset update, and other notices are only logged. The shared
// connected flag is cleared on a failed subscribe and on every way out of the loop. status gets a
// text on a failed subscribe, or when an error ended the stream.
boost::asio::awaitable<void> depth_task(Client client, tws::ContractSpec contract, Sender<book::DepthUpdate> tx,
                                        std::string symbol, ConnectedFlag connected, std::int32_t rows,
                                        Sender<StatusRecord> status) {
  // rows sets how many book rows are asked for; the true argument is the smart-depth choice that
  // subscribe_depth logs.
  auto sub = client->market_depth(contract, rows, true);
  if (!sub) {
    std::string text = fmt::format("Failed to subscribe to market depth for {}: {}", symbol, sub.error().text());
    log_line(level_enum::err, text);
    // The flag drops before the status send is awaited, so it is already false by the time the
    // page can read the failure text.
    connected->store(false);
    (void)co_await status.send(std::move(text));
    co_return;
  }
  log_line(level_enum::info, fmt::format("Market depth subscription active for {}", symbol));
  for (;;) {
    // An empty item means the stream is over; sub->error() then tells whether an error ended it.
    std::optional<tws::DepthItem> item = co_await sub->next();
    if (!item) {
      if (auto why = end_error_text(sub->error(), true))
        log_line(level_enum::warn, fmt::format("Depth error for {}: {}", symbol, *why));
      break;
    }
    if (auto* n = std::get_if<tws::Notice>(&*item)) {
      log_line(level_enum::warn, fmt::format("Depth notice for {}: {}", symbol, n->message));
      // Any notice other than the book-reset code has been logged above and is skipped here.
      if (n->code != tws::kDepthBookReset) continue;
      // TWS sends its book anew: the rows held so far go before the first new one is applied.
      book::DepthUpdate reset;
      // Only the operation is set; every other field keeps DepthUpdate's defaults.
      reset.operation = book::op::reset;
      const bool sent = co_await tx.send(std::move(reset));
      // A false send means the receiver is gone, so the loop stops and the subscription is
      // released below.
      if (!sent) {
        log_line(level_enum::debug, fmt::format("Depth receiver dropped for {}", symbol));
        break;
      }
      continue;
    }
    // The item is not a notice, so it is read as a DepthRow and converted.
    book::DepthUpdate update = depth_update(std::get<tws::DepthRow>(*item));
    const bool sent = co_await tx.send(std::move(update));
    if (!sent) {
      log_line(level_enum::debug, fmt::format("Depth receiver dropped for {}", symbol));
      break;
    }
  }
  log_line(level_enum::warn, fmt::format("Market depth stream ended for {}", symbol));
  // Only this task touches the connected flag; the trade and RT volume streams ending leaves it as
  // it is.
  connected->store(false);
  // The ending error is taken before release(), and the page gets a status line only when there is
  // one.
  std::optional<tws::Error> ended_by = sub->error();
  sub->release();
  if (ended_by) {
    std::string text = fmt::format("Market depth stream ended for {}: {}", symbol, ended_by->text());
    (void)co_await status.send(std::move(text));  // the page learns which stream stopped and why
  }
}

// Same shape as depth_task, for tick-by-tick trades and without a connected flag. Every notice is
// logged with its code, and the stream keeps going.
boost::asio::awaitable<void> trades_task(Client client, tws::ContractSpec contract, Sender<l2_types::TradeUpdate> tx,
                                         std::string symbol, Sender<StatusRecord> status) {
  auto sub = client->tick_by_tick_trades(contract, "AllLast", 0, false);
  if (!sub) {
    std::string text = fmt::format("Failed to subscribe to trades for {}: {}", symbol, sub.error().text());
    log_line(level_enum::err, text);
    (void)co_await status.send(std::move(text));
    co_return;
  }
  log_line(level_enum::info, fmt::format("Trade tick subscription active for {}", symbol));
  for (;;) {
    std::optional<tws::TradeItem> item = co_await sub->next();
    if (!item) {
      if (auto why = end_error_text(sub->error(), false))
        log_line(level_enum::warn, fmt::format("Trade tick error for {}: {}", symbol, *why));
      break;
    }
    if (auto* n = std::get_if<tws::Notice>(&*item)) {
      log_line(level_enum::warn, fmt::format("Trade tick error for {}: {}", symbol, notice_text(*n)));
      continue;
    }
    l2_types::TradeUpdate trade = trade_update(std::get<tws::TradeTick>(*item));
    const bool sent = co_await tx.send(std::move(trade));
    if (!sent) {
      log_line(level_enum::debug, fmt::format("Trade receiver dropped for {}", symbol));
      break;
    }
  }
  log_line(level_enum::warn, fmt::format("Trade tick stream ended for {}", symbol));
  std::optional<tws::Error> ended_by = sub->error();
  sub->release();
  if (ended_by) {
    std::string text = fmt::format("Trade tick stream ended for {}: {}", symbol, ended_by->text());
    (void)co_await status.send(std::move(text));  // the page learns which stream stopped and why
  }
}

// Same shape as trades_task, for market-data ticks. Only ticks that rt_volume_update converts are
// sent on tx.
boost::asio::awaitable<void> rtvolume_task(Client client, tws::ContractSpec contract,
                                           Sender<l2_types::RtVolumeUpdate> tx, std::string symbol,
                                           Sender<StatusRecord> status) {
  auto sub = client->market_data(contract, "233", false, false);
  if (!sub) {
    std::string text = fmt::format("Failed to subscribe to RT Volume for {}: {}", symbol, sub.error().text());
    log_line(level_enum::err, text);
    (void)co_await status.send(std::move(text));
    co_return;
  }
  log_line(level_enum::info, fmt::format("RT Volume subscription active for {}", symbol));
  for (;;) {
    std::optional<tws::MarketDataItem> item = co_await sub->next();
    if (!item) {
      if (auto why = end_error_text(sub->error(), false))
        log_line(level_enum::warn, fmt::format("RT Volume tick error for {}: {}", symbol, *why));
      break;
    }
    if (auto* n = std::get_if<tws::Notice>(&*item)) {
      // TWS's informational messages about the request (market data farm status and the like)
      // are other ticks: dropped without a line.
      if (!tws::is_informational(n->code))
        log_line(level_enum::warn, fmt::format("RT Volume tick error for {}: {}", symbol, notice_text(*n)));
      continue;
    }
    const auto& tick = std::get<tws::MarketTick>(*item);
    std::optional<l2_types::RtVolumeUpdate> update = rt_volume_update(tick);
    // Ticks that convert to nothing are skipped without a send.
    if (!update) continue;
    // Used only to word the drop log line; tick type 8 is the size tick that rt_volume_update
    // turns into a volume record.
    const bool volume_tick = tick.tick_type == 8;
    const bool sent = co_await tx.send(std::move(*update));
    if (!sent) {
      log_line(level_enum::debug,
               fmt::format("{} receiver dropped for {}", volume_tick ? "Volume" : "RtVolume", symbol));
      break;
    }
  }
  log_line(level_enum::warn, fmt::format("RT Volume stream ended for {}", symbol));
  std::optional<tws::Error> ended_by = sub->error();
  sub->release();
  if (ended_by) {
    std::string text = fmt::format("RT Volume stream ended for {}: {}", symbol, ended_by->text());
    (void)co_await status.send(std::move(text));  // the page learns which stream stopped and why
  }
}

}  // namespace

std::string address_of(const config::Args& args) {
  return fmt::format("{}:{}", args.ibkr_host.value_or("127.0.0.1"), args.ibkr_port.value_or(4001));
}

// Decides whether a failed connect should be retried with the next client id. Connect, timeout and
// invalid-argument errors never count. Any other kind counts when its text holds "326", "already
// in use" or "early eof".
bool is_taken_client_id(const tws::Error& error) {
  switch (error.kind) {
    case tws::ErrorKind::Connect:
    case tws::ErrorKind::Timeout:
    case tws::ErrorKind::InvalidArgument:
      return false;
    default:
      break;
  }
  const std::string& text = error.text();
  return contains(text, "326") || contains(text, "already in use") || contains(text, "early eof");
}

// Tries up to kAttempts client ids in turn, using options.attempt_timeout as each attempt's
// handshake timeout. It returns the first client that connects, or the first error that
// is_taken_client_id rejects. Once every id has been tried, it returns the last attempt's error.
boost::asio::awaitable<tl::expected<Client, tws::Error>> connect(boost::asio::any_io_executor ex, config::Args args,
                                                                 ConnectOptions options) {
  const std::string address = address_of(args);
  tws::ClientOptions client_options;
  client_options.handshake_timeout = options.attempt_timeout;
  for (int k = 0; k < kAttempts; ++k) {
    const std::int32_t client_id = args.ibkr_client_id + k;
    // Attempts after the first note their place; for example k = 1 gives ", retry 2/10".
    const std::string suffix = k == 0 ? std::string() : fmt::format(", retry {}/{}", k + 1, kAttempts);
    log_line(level_enum::info, fmt::format("Connecting to IBKR at {} (client_id={}{})", address, client_id, suffix));
    auto attempt = tws::AsyncClient::connect(ex, address, client_id, client_options);
    tl::expected<Client, tws::Error> result = co_await std::move(attempt);
    if (result) {
      // k > 0 means an earlier id was taken, so the id now in use differs from the configured one.
      if (k > 0) {
        log_line(level_enum::warn, fmt::format("Connected with alternate client_id={} (original {} was in use)",
                                               client_id, args.ibkr_client_id));
      } else {
        log_line(level_enum::info, fmt::format("Connected to IBKR at {}", address));
      }
      co_return result;
    }
    // A taken id on the last attempt is returned as is instead of being tried again.
    if (!is_taken_client_id(result.error()) || k == kAttempts - 1) co_return result;
    log_line(level_enum::warn, fmt::format("Client ID {} in use, trying {}", client_id, client_id + 1));
  }
  co_return tl::unexpected(tws::Error(tws::ErrorKind::Connect, "no connection attempt was made"));  // not reached
}

// Spawns depth_task on ex and hands back its receiver and connected flag without awaiting the
// task. The flag starts true, and the task clears it when subscribing fails or the stream ends, so
// a reader of the flag sees false after either.
std::pair<Receiver<book::DepthUpdate>, ConnectedFlag> subscribe_depth(boost::asio::any_io_executor ex, Client client,
                                                                      std::string symbol, std::int32_t rows,
                                                                      Sender<StatusRecord> status) {
  auto contract = tws::stock_contract(symbol);
  auto [tx, rx] = platform::runtime::make_channel<book::DepthUpdate>(capacity::depth);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  log_line(level_enum::info,
           fmt::format("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows));
  platform::runtime::spawn(
      ex, depth_task(std::move(client), std::move(contract), std::move(tx), symbol, flag, rows, std::move(status)));
  return {std::move(rx), std::move(flag)};
}

// Like subscribe_depth, for trades and without a flag; the receiver is the only handle the caller
// gets back.
Receiver<l2_types::TradeUpdate> subscribe_trades(boost::asio::any_io_executor ex, Client client, std::string symbol,
                                                 Sender<StatusRecord> status) {
  auto contract = tws::stock_contract(symbol);
  auto [tx, rx] = platform::runtime::make_channel<l2_types::TradeUpdate>(capacity::trades);
  log_line(level_enum::info, fmt::format("Subscribing to tick-by-tick trades for {}", symbol));
  platform::runtime::spawn(
      ex, trades_task(std::move(client), std::move(contract), std::move(tx), std::move(symbol), std::move(status)));
  return std::move(rx);
}

Receiver<l2_types::RtVolumeUpdate> subscribe_rtvolume(boost::asio::any_io_executor ex, Client client,
                                                      std::string symbol, Sender<StatusRecord> status) {
  auto contract = tws::stock_contract(symbol);
  auto [tx, rx] = platform::runtime::make_channel<l2_types::RtVolumeUpdate>(capacity::rt_volume);
  log_line(level_enum::info, fmt::format("Subscribing to RT Volume for {}", symbol));
  platform::runtime::spawn(
      ex, rtvolume_task(std::move(client), std::move(contract), std::move(tx), std::move(symbol), std::move(status)));
  return std::move(rx);
}

// Asks TWS for the symbol's stock contract details and keeps only the first entry's long name,
// industry and category. A failed request or an empty list is logged as a warning and yields no
// record instead of an error.
boost::asio::awaitable<CompanyInfoRecord> fetch_company_info(Client client, std::string symbol) {
  auto contract = tws::stock_contract(symbol);
  auto request = client->contract_details(std::move(contract));
  auto details = co_await std::move(request);
  if (!details) {
    log_line(level_enum::warn,
             fmt::format("Failed to fetch contract details for {}: {}", symbol, details.error().text()));
    co_return std::nullopt;
  }
  if (details->empty()) {
    log_line(level_enum::warn, fmt::format("No contract details found for {}", symbol));
    co_return std::nullopt;
  }
  const auto& first = details->front();
  log_line(level_enum::info, fmt::format("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category));
  co_return CompanyInfo{first.long_name, first.industry, first.category};
}

}  // namespace vessum::ibkr
