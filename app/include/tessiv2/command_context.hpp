// What every command task receives besides its page arguments.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tessiv2/app_handle.hpp"
#include "tessiv2/command.hpp"

namespace tessiv_core {
class CredentialStore;
}

namespace tessiv2 {

struct CombinedState;
class MarketDataService;

struct CommandContext {
  std::shared_ptr<CombinedState> state;       // the shared state registered at start-up
  std::shared_ptr<AppHandle> app;             // the application's window services
  std::shared_ptr<MarketDataService> market;  // the market-data service
  std::string window;                         // label of the window the call came from
  // The credential store of the settings commands; null means the system's.
  tessiv_core::CredentialStore* credentials = nullptr;
};

using Task = boost::asio::awaitable<CommandResult>;

// The part of the market-data service that the settings commands rely on.
class MarketDataService {
 public:
  virtual ~MarketDataService() = default;
  // Stops the running feed and opens the symbol's level-2 feed on the current settings; the
  // connect's error text on failure.
  virtual boost::asio::awaitable<tl::expected<void, std::string>> connect_l2_for_symbol(CommandContext ctx,
                                                                                        std::string symbol) = 0;
  // PEM file of further trust anchors for the relay connections' TLS; empty for none.
  virtual std::string relay_trust_file() const { return {}; }
};

}  // namespace tessiv2
