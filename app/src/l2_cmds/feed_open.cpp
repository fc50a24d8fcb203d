#include "l2_cmds/feed_open.hpp"

#include <vessum/quic_client.hpp>
#include <vessum/ws_client.hpp>

#include "tessiv2/shell_binding.hpp"

namespace tessiv2::l2_cmds {

tl::expected<vessum::FeedChannels, std::string> open_relay_feed(RelayRequest r,
                                                                platform::runtime::WatchReceiver<bool> shutdown) {
  vessum::RelayTls tls{std::move(r.extra_ca_file)};
  auto ex = runtime().executor();
  if (r.transport == RelayTransport::Quic) {
    return vessum::quic_client::subscribe(ex, std::move(r.url), std::move(r.symbol), std::move(r.api_key),
                                          r.luld_enabled, r.l1_only, std::move(shutdown), std::move(tls));
  }
  return vessum::ws_client::subscribe(ex, std::move(r.url), std::move(r.symbol), std::move(r.api_key), r.luld_enabled,
                                      r.l1_only, std::move(shutdown), std::move(tls));
}

}  // namespace tessiv2::l2_cmds
