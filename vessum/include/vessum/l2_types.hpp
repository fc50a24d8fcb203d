#pragma once
// The relay's wire records: one MessagePack map per message (the envelope), and the feed
// records handed to the application.

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vessum::l2_types {

// One row of a snapshot; keys in declared order: position, side, price, size, exchange.
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // empty when absent
  bool operator==(const SnapshotEntry&) const = default;
};

// The message kinds; keys of each kind in declared order.
namespace kinds {
struct Depth {  // "depth"
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  bool operator==(const Depth&) const = default;
};
struct Trade {  // "trade"
  std::string symbol;
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  bool operator==(const Trade&) const = default;
};
struct RtVolume {  // "rt_volume"
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;
  bool operator==(const RtVolume&) const = default;
};
struct ContractInfo {  // "contract_info"
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const ContractInfo&) const = default;
};
struct Snapshot {  // "snapshot"
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
  bool operator==(const Snapshot&) const = default;
};
struct DepthStatus {  // "depth_status"
  std::string symbol;
  std::string message;
  bool operator==(const DepthStatus&) const = default;
};
struct Luld {  // "luld"
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
  bool operator==(const Luld&) const = default;
};

}  // namespace kinds

// The message inside an envelope, selected by its "type".
struct L2Message {
  using Depth = kinds::Depth;
  using Trade = kinds::Trade;
  using RtVolume = kinds::RtVolume;
  using ContractInfo = kinds::ContractInfo;
  using Snapshot = kinds::Snapshot;
  using DepthStatus = kinds::DepthStatus;
  using Luld = kinds::Luld;

  // Alternatives in the order of the kinds (a numeric "type" selects by this place).
  using Kind = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld>;
  Kind kind;
  bool operator==(const L2Message&) const = default;
};

struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message message;
  bool operator==(const L2Envelope&) const = default;
};

// One trade print.
struct TradeUpdate {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  bool operator==(const TradeUpdate&) const = default;
};

// Volume figures; from the TWS link one of them is 0.0.
struct RtVolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;
  bool operator==(const RtVolumeUpdate&) const = default;
};

struct DecodeError {
  std::string message;  // names the first problem met
};

// Decodes one payload (a whole WebSocket binary message, a QUIC datagram or one stream frame
// body). Bytes after the envelope map are ignored. No side effects, no logging.
tl::expected<L2Envelope, DecodeError> decode_envelope(std::span<const std::uint8_t> payload);

}  // namespace vessum::l2_types
