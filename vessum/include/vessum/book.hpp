#pragma once
// The depth book of one symbol: two sides of rows keyed by row position (not price), and the
// price-level view built from one side.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vessum::book {

// The operations of a depth row. A reset is no row: the source has dropped its book and sends
// it anew, so both sides are emptied before the rows that follow (position, side, price, size
// and exchange of a reset mean nothing).
namespace op {
inline constexpr std::uint8_t insert = 0;
inline constexpr std::uint8_t update = 1;
inline constexpr std::uint8_t remove = 2;
inline constexpr std::uint8_t reset = 3;
}  // namespace op

// One change of one depth row, as it travels on the depth channel.
struct DepthUpdate {
  std::int32_t position = 0;
  std::uint8_t operation = 0;  // op::insert, op::update, op::remove or op::reset
  bool is_ask = false;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  bool operator==(const DepthUpdate&) const = default;
};

struct BookEntry {
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;
  bool operator==(const BookEntry&) const = default;
};

// One side of the book: row position -> entry. Positions are small integers, so positions in
// [0, dense_limit) live in a vector indexed by position; any other position (negative or very
// large, which a sane feed never sends) goes to a hash map, so no position can blow up memory.
class SideMap {
 public:
  static constexpr std::int32_t dense_limit = 8192;

  void insert_or_assign(std::int32_t position, BookEntry entry);
  bool erase(std::int32_t position);  // false when nothing was there
  const BookEntry* find(std::int32_t position) const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();

  // Visits every (position, entry); dense positions ascending, then the others in hash order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < dense_.size(); ++i)
      if (dense_[i]) f(static_cast<std::int32_t>(i), *dense_[i]);
    for (const auto& [pos, e] : sparse_) f(pos, e);
  }

 private:
  std::vector<std::optional<BookEntry>> dense_;
  std::unordered_map<std::int32_t, BookEntry> sparse_;
  std::size_t count_ = 0;
};

// One price level of a side: rows whose prices agree on a 0.0001 grid.
struct AggregatedLevel {
  double price = 0.0;  // the price of the first row visited in the level
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> exchanges;  // largest size first
  bool operator==(const AggregatedLevel&) const = default;
};

class L2Book {
 public:
  using Clock = std::chrono::steady_clock;

  explicit L2Book(std::string symbol = {});

  std::string symbol;
  SideMap bids;
  SideMap asks;
  Clock::time_point last_update;
  std::uint64_t update_count = 0;

  // Applies one depth row: insert/update with a non-zero size stores the row at its
  // position; a delete or a size of 0 removes whatever is there (absent is fine); a reset
  // empties both sides. Every row counts towards update_count and moves last_update.
  void apply(const DepthUpdate& u);

  // Price levels of one side, best first (`descending` for bids), at most `max_levels`.
  // Rows whose price is not a number are left out (they cannot be placed on a price ladder).
  static std::vector<AggregatedLevel> aggregate(const SideMap& side, std::size_t max_levels, bool descending);

  // Highest bid / lowest ask over all rows; rows whose price is not a number are ignored.
  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;
};

// The grid key of a price: price * 10000 rounded half away from zero, saturated to int64,
// 0 for a price that is not a number.
std::int64_t bucket_key(double price);

}  // namespace vessum::book
