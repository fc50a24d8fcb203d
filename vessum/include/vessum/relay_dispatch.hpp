#pragma once
// What a relay client does with each decoded envelope: the sequence-gap check and the
// dispatch of its message onto the feed channels. Both relay clients share one behaviour; each
// has its own names (and its own gap log line).

#include "vessum/feed_channels.hpp"
#include "vessum/l2_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

namespace vessum::ws_client {

// Sends the message's records on the matching channels, each send waiting for room. Returns
// true (stop: end the connection) when a depth, trade or RT-volume record could not be
// delivered because its receiver is gone; false otherwise.
boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message message, FeedSenders& senders);

// Sends each snapshot row as an insert, bids then asks, each in list order; the first failed
// send ends the replay.
boost::asio::awaitable<void> replay_snapshot_entries(std::vector<l2_types::SnapshotEntry> bids,
                                                     std::vector<l2_types::SnapshotEntry> asks,
                                                     Sender<book::DepthUpdate>& depth);

// Warns about a gap (target vessum::ws_client) and moves last_seq to seq.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq);

} // namespace vessum::ws_client

namespace vessum::quic_client {

using ws_client::dispatch_l2_message;

// Warns about a gap (target vessum::quic_client) and moves last_seq to seq.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq);

} // namespace vessum::quic_client
