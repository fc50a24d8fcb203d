/*
 * Creates the six bounded channels for one symbol's feed (depth, trades, RT volume, company info,
 * status and LULD updates) and splits each into its sending and receiving end. The senders go into
 * FeedSenders and the receivers into FeedChannels, in the same order. Both bundles hold one shared
 * atomic flag, which starts false.
 */
#include "vessum/feed_channels.hpp"

namespace vessum {

std::pair<FeedSenders, FeedChannels> make_feed_channels() {
  using platform::runtime::make_channel;
  auto [depth_tx, depth_rx] = make_channel<book::DepthUpdate>(capacity::depth);
  auto [trades_tx, trades_rx] = make_channel<l2_types::TradeUpdate>(capacity::trades);
  auto [rtv_tx, rtv_rx] = make_channel<l2_types::RtVolumeUpdate>(capacity::rt_volume);
  auto [info_tx, info_rx] = make_channel<CompanyInfoRecord>(capacity::company_info);
  auto [status_tx, status_rx] = make_channel<StatusRecord>(capacity::status);
  auto [luld_tx, luld_rx] = make_channel<luld::LuldUpdate>(capacity::luld);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return {FeedSenders{std::move(depth_tx), std::move(trades_tx), std::move(rtv_tx), std::move(info_tx),
                      std::move(status_tx), std::move(luld_tx), flag},
          FeedChannels{std::move(depth_rx), std::move(trades_rx), std::move(rtv_rx), std::move(info_rx),
                       std::move(status_rx), std::move(luld_rx), flag}};
}

}  // namespace vessum
