#pragma once
// The six bounded channels of one feed subscription and its connected flag.

#include "vessum/book.hpp"
#include "vessum/l2_types.hpp"
#include "vessum/luld.hpp"

#include <platform/runtime/channel.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vessum {

// Company data of the feed's symbol; absent when the source found none.
struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const CompanyInfo&) const = default;
};
using CompanyInfoRecord = std::optional<CompanyInfo>;
using StatusRecord = std::string;

namespace capacity {
inline constexpr std::size_t depth = 1000;
inline constexpr std::size_t trades = 1000;
inline constexpr std::size_t rt_volume = 200;
inline constexpr std::size_t company_info = 4;
inline constexpr std::size_t status = 16;
inline constexpr std::size_t luld = 50;
}  // namespace capacity

template <typename T>
using Sender = platform::runtime::Sender<T>;
template <typename T>
using Receiver = platform::runtime::Receiver<T>;

// The receiving ends, held by the caller.
struct FeedChannels {
  Receiver<book::DepthUpdate> depth;
  Receiver<l2_types::TradeUpdate> trades;
  Receiver<l2_types::RtVolumeUpdate> rt_volume;
  Receiver<CompanyInfoRecord> company_info;
  Receiver<StatusRecord> status;
  Receiver<luld::LuldUpdate> luld;
  std::shared_ptr<std::atomic<bool>> connected_flag;
};

// The sending ends, kept by the feed's task for the whole subscription.
struct FeedSenders {
  Sender<book::DepthUpdate> depth;
  Sender<l2_types::TradeUpdate> trades;
  Sender<l2_types::RtVolumeUpdate> rt_volume;
  Sender<CompanyInfoRecord> company_info;
  Sender<StatusRecord> status;
  Sender<luld::LuldUpdate> luld;
  std::shared_ptr<std::atomic<bool>> connected_flag;
};

// A fresh set of channels with the standard capacities; the flag starts false.
std::pair<FeedSenders, FeedChannels> make_feed_channels();

}  // namespace vessum
