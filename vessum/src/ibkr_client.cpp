// The TWS link's subscription: one connection, the stream tasks and the release task.
#include "vessum/ibkr_client.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/common.h>

#include <platform/runtime/task.hpp>

#include "vessum/log.hpp"

namespace vessum::ibkr_client {

namespace {

using platform::runtime::WatchReceiver;
using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> company_info_task(ibkr::Client client, std::string symbol, Sender<CompanyInfoRecord> tx) {
  auto fetch = ibkr::fetch_company_info(std::move(client), symbol);
  CompanyInfoRecord info = co_await std::move(fetch);
  (void)co_await tx.send(std::move(info));
}

// Returns once the shutdown signal is true or its sender is gone (a signal set before the wait
// counts too).
boost::asio::awaitable<void> until_shutdown(WatchReceiver<bool> shutdown) {
  bool stop = shutdown.get();
  while (!stop) {
    const bool changed = co_await shutdown.changed();
    stop = !changed || shutdown.get();
  }
}

// Waits for the shutdown signal, then lets go of the connection.
boost::asio::awaitable<void> release_task(std::string symbol, WatchReceiver<bool> shutdown,
                                          ibkr::ConnectedFlag connected, ibkr::Client client) {
  auto stopped = until_shutdown(std::move(shutdown));
  co_await std::move(stopped);
  connected->store(false);
  client.reset();
  log::write(spdlog::level::info, "vessum::ibkr_client", fmt::format("IBKR direct connection released for {}", symbol));
}

}  // namespace

boost::asio::awaitable<tl::expected<IbkrFeed, platform::tws::Error>> subscribe(boost::asio::any_io_executor ex,
                                                                               config::Args args, std::string symbol,
                                                                               WatchReceiver<bool> shutdown,
                                                                               bool l1_only,
                                                                               ibkr::ConnectOptions options) {
  using Result = tl::expected<IbkrFeed, platform::tws::Error>;
  // A stop while the connect waits (TWS silent, many client ids to try) ends it at once: the
  // losing attempt is cancelled, and its socket closes with it.
  auto connecting = ibkr::connect(ex, args, options);
  auto stopping = until_shutdown(shutdown);
  auto race = std::move(connecting) || std::move(stopping);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) {
    co_return Result(tl::unexpect, platform::tws::Error(platform::tws::ErrorKind::Closed, std::string(kConnectStopped)));
  }
  tl::expected<ibkr::Client, platform::tws::Error> client = std::move(std::get<0>(raced));
  if (!client) co_return Result(tl::unexpect, std::move(client.error()));  // `shutdown` goes with this frame

  IbkrFeed feed;
  auto [status_tx, status_rx] = platform::runtime::make_channel<StatusRecord>(capacity::status);
  feed.status = std::move(status_rx);
  if (l1_only) {
    auto [tx, rx] = platform::runtime::make_channel<book::DepthUpdate>(1);
    tx.reset();  // nobody sends depth on a level-1 feed: the receiver reports the end at once
    feed.depth = std::move(rx);
    feed.connected = std::make_shared<std::atomic<bool>>(true);
  } else {
    auto [rx, flag] = ibkr::subscribe_depth(ex, *client, symbol, args.depth_rows, status_tx);
    feed.depth = std::move(rx);
    feed.connected = std::move(flag);
  }
  feed.trades = ibkr::subscribe_trades(ex, *client, symbol, status_tx);
  feed.rt_volume = ibkr::subscribe_rtvolume(ex, *client, symbol, std::move(status_tx));
  {
    auto [tx, rx] = platform::runtime::make_channel<CompanyInfoRecord>(capacity::company_info);
    feed.company_info = std::move(rx);
    platform::runtime::spawn(ex, company_info_task(*client, symbol, std::move(tx)));
  }
  platform::runtime::spawn(ex, release_task(symbol, std::move(shutdown), feed.connected, std::move(*client)));
  co_return Result(std::move(feed));
}

}  // namespace vessum::ibkr_client
