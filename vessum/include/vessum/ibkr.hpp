#pragma once
// The TWS link's connection and its market-data streams (log target "vessum::ibkr").
//
//   auto client = co_await vessum::ibkr::connect(ex, args);     // client-id retries
//   auto [depth, flag] = vessum::ibkr::subscribe_depth(ex, *client, "AAPL", 10);
//
// Each subscribe_* step makes its channel, writes its INFO line and starts one detached stream
// task that holds its own reference to the client (the connection stays open while any holder
// lives). A stream task ends when its request fails, when an error of TWS or the lost
// connection ends the stream, or at the first item after its receiver was dropped; it then
// releases its request (the client cancels it at TWS).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <platform/tws/async_client.hpp>
#include <tl/expected.hpp>

#include "vessum/config.hpp"
#include "vessum/feed_channels.hpp"

namespace vessum::ibkr {

using Client = std::shared_ptr<platform::tws::AsyncClient>;
using ConnectedFlag = std::shared_ptr<std::atomic<bool>>;

struct ConnectOptions {
  // Each attempt (TCP connect and API handshake) is given up after this long, so a silent peer
  // cannot hold its caller for ever. A timed-out attempt is an error, not a taken client id.
  std::chrono::milliseconds attempt_timeout{10'000};
};

// "host:port" from the settings ("127.0.0.1" and 4001 when absent).
std::string address_of(const config::Args& args);

// True when a failed attempt means that the client id is taken ("326", "already in use") or
// that TWS closed the connection before a complete reply ("early eof"). Errors of the TCP
// connection itself and timeouts never count: their texts carry the address, whose digits
// could otherwise look like a marker.
bool is_taken_client_id(const platform::tws::Error& error);

// Connects with ibkr_client_id, then up to nine further ids while an attempt fails with a taken
// id; any other error, and the tenth attempt's, is returned unchanged.
boost::asio::awaitable<tl::expected<Client, platform::tws::Error>> connect(boost::asio::any_io_executor ex,
                                                                           config::Args args,
                                                                           ConnectOptions options = {});

// Stream steps: each starts one detached task on a strand of `ex`. A TWS warning about a request
// is logged and the stream goes on; TWS's depth book reset (317) goes on the depth channel as a
// reset (book::op::reset) before the rows that rebuild the book. When a request fails or its
// stream ends by an error (an error of TWS that ended the request, the connection lost), the
// task sends one text on `status` saying which stream of the symbol stopped and why.
std::pair<Receiver<book::DepthUpdate>, ConnectedFlag> subscribe_depth(boost::asio::any_io_executor ex, Client client,
                                                                      std::string symbol, std::int32_t rows,
                                                                      Sender<StatusRecord> status = {});
Receiver<l2_types::TradeUpdate> subscribe_trades(boost::asio::any_io_executor ex, Client client, std::string symbol,
                                                 Sender<StatusRecord> status = {});
Receiver<l2_types::RtVolumeUpdate> subscribe_rtvolume(boost::asio::any_io_executor ex, Client client,
                                                      std::string symbol, Sender<StatusRecord> status = {});

// The first contract-details entry's long name, industry and category; none (and a WARN line)
// when the request fails or finds nothing. Never fails.
boost::asio::awaitable<CompanyInfoRecord> fetch_company_info(Client client, std::string symbol);

}  // namespace vessum::ibkr
