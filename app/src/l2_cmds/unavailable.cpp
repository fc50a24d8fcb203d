// The market-data service is not part of this build yet: its commands are registered, read their
// arguments, and answer that they are not available; no feed is ever connected.
#include "lib/unavailable.hpp"
#include "tessiv2/l2_cmds.hpp"

namespace tessiv2::l2_cmds {

Task connect_l1(CommandContext, std::string) { co_return not_available("connect_l1"); }
Task connect_l2(CommandContext, std::string, std::uint64_t) { co_return not_available("connect_l2"); }
Task disconnect_l2(CommandContext) { co_return not_available("disconnect_l2"); }
Task set_l2_depth(CommandContext, std::uint64_t) { co_return not_available("set_l2_depth"); }

namespace {

class UnavailableMarketData : public MarketDataService {
 public:
  boost::asio::awaitable<tl::expected<void, std::string>> connect_l2_for_symbol(CommandContext, std::string) override {
    co_return tl::unexpected(std::string("Market data is not available yet in this version of tessiv2"));
  }
};

}  // namespace

std::shared_ptr<MarketDataService> make_market_data_service() { return std::make_shared<UnavailableMarketData>(); }

}  // namespace tessiv2::l2_cmds
