// The one place that knows which adapter serves which broker kind.
#include "tessiv2/broker_connector.hpp"

#include <tessiv_core/dxtrade/session.hpp>
#include <tessiv_core/ibkr/session.hpp>

namespace tessiv2::trading {

tessiv_core::Result<tessiv_core::BrokerSession> connect_broker_adapter(const tessiv_core::Config& config) {
  switch (config.broker.broker_type) {
    case tessiv_core::BrokerType::Ibkr:
      return tessiv_core::ibkr::connect(config);
    case tessiv_core::BrokerType::DxTrade:
      break;
  }
  return tessiv_core::dxtrade::connect(config);
}

tl::expected<std::string, std::string> start_broker_tunnel(const std::string&, const std::string&, const std::string&,
                                                           platform::runtime::WatchReceiver<bool>) {
  return tl::unexpected(std::string("the broker tunnel is not part of this build"));
}

}  // namespace tessiv2::trading
