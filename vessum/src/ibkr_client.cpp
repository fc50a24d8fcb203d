// The TWS link's subscription: one connection, the stream tasks and the release task.
#include "vessum/ibkr_client.hpp"

#include <fmt/format.h>
#include <spdlog/common.h>

#include <platform/runtime/task.hpp>

#include "vessum/log.hpp"

namespace vessum::ibkr_client {

namespace {

using platform::runtime::WatchReceiver;

boost::asio::awaitable<void> company_info_task(ibkr::Client client, std::string symbol, Sender<CompanyInfoRecord> tx) {
  auto fetch = ibkr::fetch_company_info(std::move(client), symbol);
  CompanyInfoRecord info = co_await std::move(fetch);
  (void)co_await tx.send(std::move(info));
}

// Waits for the shutdown signal (true, or its sender gone), then lets go of the connection.
boost::asio::awaitable<void> release_task(std::string symbol, WatchReceiver<bool> shutdown,
                                          ibkr::ConnectedFlag connected, ibkr::Client client) {
  bool stop = shutdown.get();  // a signal set before this task ran counts too
  while (!stop) {
    const bool changed = co_await shutdown.changed();
    stop = !changed || shutdown.get();
  }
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
  auto connecting = ibkr::connect(ex, args, options);
  tl::expected<ibkr::Client, platform::tws::Error> client = co_await std::move(connecting);
  if (!client) co_return Result(tl::unexpect, std::move(client.error()));  // `shutdown` goes with this frame

  IbkrFeed feed;
  if (l1_only) {
    auto [tx, rx] = platform::runtime::make_channel<book::DepthUpdate>(1);
    tx.reset();  // nobody sends depth on a level-1 feed: the receiver reports the end at once
    feed.depth = std::move(rx);
    feed.connected = std::make_shared<std::atomic<bool>>(true);
  } else {
    auto [rx, flag] = ibkr::subscribe_depth(ex, *client, symbol, args.depth_rows);
    feed.depth = std::move(rx);
    feed.connected = std::move(flag);
  }
  feed.trades = ibkr::subscribe_trades(ex, *client, symbol);
  feed.rt_volume = ibkr::subscribe_rtvolume(ex, *client, symbol);
  {
    auto [tx, rx] = platform::runtime::make_channel<CompanyInfoRecord>(capacity::company_info);
    feed.company_info = std::move(rx);
    platform::runtime::spawn(ex, company_info_task(*client, symbol, std::move(tx)));
  }
  platform::runtime::spawn(ex, release_task(symbol, std::move(shutdown), feed.connected, std::move(*client)));
  co_return Result(std::move(feed));
}

}  // namespace vessum::ibkr_client
