// How the trading service reaches a broker: one connect per broker kind, chosen by the configured
// broker type, and the broker tunnel that can carry a TWS connection through the relay server.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <platform/runtime/watch.hpp>
#include <tessiv_core/broker.hpp>
#include <tessiv_core/config.hpp>
#include <tl/expected.hpp>

namespace tessiv2::trading {

// Connects a broker session for `config` (blocking: login, event stream, initial state).
using BrokerConnector = std::function<tessiv_core::Result<tessiv_core::BrokerSession>(const tessiv_core::Config&)>;

// The adapters of this build, chosen by config.broker.broker_type. A broker kind whose adapter is
// not part of this build answers Error::Config naming it.
tessiv_core::Result<tessiv_core::BrokerSession> connect_broker_adapter(const tessiv_core::Config& config);

// Starts the QUIC tunnel that carries TWS connections to the relay server's service `service`,
// its tasks on `ex`; answers the local "127.0.0.1:port" its listener is bound to. The tunnel
// stops when `shutdown` becomes true or its sender is gone. The error is the outermost failure
// text (e.g. "Failed to bind tunnel listener"). `extra_ca_file`: further trust anchors of the
// relay's certificate (PEM), empty for none.
tl::expected<std::string, std::string> start_broker_tunnel(boost::asio::any_io_executor ex, const std::string& quic_url,
                                                           const std::string& api_key, const std::string& service,
                                                           platform::runtime::WatchReceiver<bool> shutdown,
                                                           const std::string& extra_ca_file = {});

}  // namespace tessiv2::trading
