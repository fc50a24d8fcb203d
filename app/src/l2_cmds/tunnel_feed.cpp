/*
 * Opens a feed through the relay's QUIC tunnel. It checks the API key and the TWS host, starts the
 * tunnel, and points the TWS link at the tunnel's local endpoint. It then moves the link's
 * receivers into FeedChannels. The tunnel and the link share the request's shutdown receiver. A
 * Refusals object is handed to the tunnel and read only when the link fails, so the error names
 * the relay's refusal instead of the bare closed connection.
 */
#include "l2_cmds/tunnel_feed.hpp"

#include <fmt/format.h>
#include <spdlog/common.h>
#include <vessum/ibkr_client.hpp>
#include <vessum/log.hpp>
#include <vessum/tunnel_client.hpp>

#include "tessiv2/shell_binding.hpp"

namespace tessiv2::l2_cmds {

namespace {

// The link only sees its connection to TWS closed when the relay refuses the tunnel; the tunnel
// knows why. A failure that TWS itself answered (a taken client id, an old version, its own
// refusal) is the link's to tell.
std::string link_error_text(const platform::tws::Error& error, const vessum::tunnel_client::Refusals& refusals) {
  // TWS answered when the error has a nonzero code or reports a server that is too old. A zero
  // code of any other kind means only the connection closed.
  const bool tws_answered = error.code != 0 || error.kind == platform::tws::ErrorKind::ServerTooOld;
  if (!tws_answered) {
    // This uses the latest refusal the tunnel recorded; with none recorded, it falls back to the
    // link's own text.
    if (auto refusal = refusals.latest()) return *refusal;
  }
  return error.text();
}

}  // namespace

boost::asio::awaitable<tl::expected<TunnelFeed, std::string>> open_tunnel_feed(TunnelFeedRequest request) {
  using Result = tl::expected<TunnelFeed, std::string>;
  // An absent key becomes empty, so a missing key and an empty key are rejected alike.
  const std::string api_key = request.api_key.value_or(std::string());
  if (api_key.empty()) co_return Result(tl::unexpect, "API key is required for quic-tunnel mode");
  if (request.tunnel_ibkr_host.empty())
    co_return Result(tl::unexpect, "Tunnel IBKR Host is required for quic-tunnel mode");

  auto ex = runtime().executor();
  vessum::tunnel_client::TunnelParams params;
  params.quic_url = request.tunnel_quic_url;
  params.api_key = api_key;
  params.service = "ibkr";
  params.shutdown = request.shutdown;
  params.tls.extra_ca_file = request.extra_ca_file;
  auto refusals = std::make_shared<vessum::tunnel_client::Refusals>();
  params.refusals = refusals;
  auto local = vessum::tunnel_client::start_tunnel(ex, std::move(params));
  // Nothing is started when the tunnel fails here.
  if (!local) co_return Result(tl::unexpect, fmt::format("Failed to start tunnel: {}", local.error().message));
  vessum::log::write(spdlog::level::info, "tessiv2::l2_cmds",
                     fmt::format("{}: tunnel started on {} -> {} -> {}", request.level1 ? "L1" : "L2",
                                 local->to_string(), request.tunnel_quic_url, request.tunnel_ibkr_host));

  // The link connects to the tunnel's local address. tunnel_ibkr_host goes no further than the
  // check above and the log line.
  auto args = vessum::config::Args::defaults();
  args.ibkr_host = local->ip;
  args.ibkr_port = local->port;
  auto linking = vessum::ibkr_client::subscribe(ex, std::move(args), request.symbol, request.shutdown, request.level1);
  auto link = co_await std::move(linking);
  // On failure the tunnel started above keeps running until the shutdown signal fires.
  if (!link) {
    co_return Result(tl::unexpect, fmt::format("{} connect via tunnel failed: {}", request.level1 ? "IBKR L1" : "IBKR",
                                               link_error_text(link.error(), *refusals)));
  }
  TunnelFeed feed;
  feed.channels.depth = std::move(link->depth);
  feed.channels.trades = std::move(link->trades);
  feed.channels.rt_volume = std::move(link->rt_volume);
  feed.channels.company_info = std::move(link->company_info);
  feed.channels.connected_flag = std::move(link->connected);
  feed.channels.status = std::move(link->status);
  // The sender is kept in feed.luld_placeholder, so the receiver keeps a live sender until the
  // caller drops it.
  auto [luld_tx, luld_rx] = platform::runtime::make_channel<vessum::luld::LuldUpdate>(1);
  feed.channels.luld = std::move(luld_rx);
  feed.luld_placeholder = std::move(luld_tx);
  co_return Result(std::move(feed));
}

}  // namespace tessiv2::l2_cmds
