#pragma once
// Relay envelopes for test peers, encoded as the relay sends them: one MessagePack map holding
// "seq", "type" and the keys of the message kind, in declared order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit::relay::env {

struct Depth {
  std::uint64_t seq = 1;
  std::string symbol = "SYM";
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string side = "bid";
  double price = 0;
  std::int64_t size = 0;
  std::optional<std::string> exchange{};
};

struct Trade {
  std::uint64_t seq = 1;
  std::string symbol = "SYM";
  std::string time{};
  double price = 0;
  std::int64_t size = 0;
  std::optional<std::string> exchange{};
};

struct RtVolume {
  std::uint64_t seq = 1;
  std::string symbol = "SYM";
  double total_volume = 0;
  double vwap = 0;
};

struct ContractInfo {
  std::uint64_t seq = 1;
  std::string symbol = "SYM";
  std::string long_name{};
  std::string industry{};
  std::string category{};
};

struct Row {
  std::int32_t position = 0;
  std::string side = "bid";
  double price = 0;
  std::int64_t size = 0;
  std::optional<std::string> exchange{};
};

struct Snapshot {
  std::uint64_t seq = 1;
  std::string symbol = "SYM";
  std::vector<Row> bids{};
  std::vector<Row> asks{};
};

struct DepthStatus {
  std::uint64_t seq = 1;
  std::string symbol = "SYM";
  std::string message{};
};

struct Luld {
  std::uint64_t seq = 1;
  std::string symbol = "SYM";
  double limit_up = 0;
  double limit_down = 0;
  std::optional<std::string> indicator{};
};

std::string encode(const Depth& m);
std::string encode(const Trade& m);
std::string encode(const RtVolume& m);
std::string encode(const ContractInfo& m);
std::string encode(const Snapshot& m);
std::string encode(const DepthStatus& m);
std::string encode(const Luld& m);

// A depth envelope padded with an unknown key so that it is exactly `total` bytes long
// (total must be at least 64). Decodes like `m`.
std::string padded(const Depth& m, std::size_t total);

}  // namespace testkit::relay::env
