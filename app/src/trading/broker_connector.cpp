// The one place that knows which adapter serves which broker kind.
#include "tessiv2/broker_connector.hpp"

#include <tessiv_core/dxtrade/session.hpp>
#include <tessiv_core/ibkr/session.hpp>
#include <vessum/tunnel_client.hpp>

namespace tessiv2::trading {

tessiv_core::Result<tessiv_core::BrokerSession> connect_broker_adapter(const tessiv_core::Config& config) {
  // Ibkr goes to the IBKR adapter; DxTrade, and any broker type value not listed here, falls
  // through to the DXtrade adapter after the switch.
  switch (config.broker.broker_type) {
    case tessiv_core::BrokerType::Ibkr:
      return tessiv_core::ibkr::connect(config);
    case tessiv_core::BrokerType::DxTrade:
      break;
  }
  return tessiv_core::dxtrade::connect(config);
}

tl::expected<std::string, std::string> start_broker_tunnel(boost::asio::any_io_executor ex, const std::string& quic_url,
                                                           const std::string& api_key, const std::string& service,
                                                           platform::runtime::WatchReceiver<bool> shutdown,
                                                           const std::string& extra_ca_file) {
  // The shutdown watch is moved into the tunnel parameters along with the URL, key, service and
  // extra CA file.
  vessum::tunnel_client::TunnelParams params{quic_url, api_key, service, std::move(shutdown), {extra_ca_file}};
  auto started = vessum::tunnel_client::start_tunnel(std::move(ex), std::move(params));
  // Only the error's message text reaches the caller.
  if (!started) return tl::unexpected(std::move(started.error().message));
  // On success the caller gets the started tunnel's text form.
  return started->to_string();
}

}  // namespace tessiv2::trading
