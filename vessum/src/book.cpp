/*
 * Keeps one symbol's level-2 book as two sides keyed by position and turns a side into price
 * levels. Each side keeps rows with a small non-negative position in a dense array and all others
 * in a sparse map, with one shared count. L2Book::apply sends each depth update to an insert, an
 * erase or a full clear. aggregate groups rows by their price rounded to four decimals and keeps
 * only the best levels.
 */
#include "vessum/book.hpp"
#include "vessum/link_mark.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vessum::book {

// Positions in [0, dense_limit) index the dense array, which grows to position + 1 on demand; all
// other positions go to the map. count_ rises only when the slot was empty, so assigning over an
// existing row leaves the size as it was.
void SideMap::insert_or_assign(std::int32_t position, BookEntry entry) {
  if (position >= 0 && position < dense_limit) {
    auto i = static_cast<std::size_t>(position);
    if (i >= dense_.size()) dense_.resize(i + 1);
    if (!dense_[i]) ++count_;
    dense_[i] = std::move(entry);
    return;
  }
  auto [it, inserted] = sparse_.insert_or_assign(position, std::move(entry));
  if (inserted) ++count_;
}

// Returns false when the position has no row, including a position past the dense array's end. The
// array is not shrunk, so emptied slots stay allocated until clear.
bool SideMap::erase(std::int32_t position) {
  if (position >= 0 && position < dense_limit) {
    auto i = static_cast<std::size_t>(position);
    if (i >= dense_.size() || !dense_[i]) return false;
    dense_[i].reset();
    --count_;
    return true;
  }
  if (sparse_.erase(position) == 0) return false;
  --count_;
  return true;
}

const BookEntry* SideMap::find(std::int32_t position) const {
  if (position >= 0 && position < dense_limit) {
    auto i = static_cast<std::size_t>(position);
    return i < dense_.size() && dense_[i] ? &*dense_[i] : nullptr;
  }
  auto it = sparse_.find(position);
  return it == sparse_.end() ? nullptr : &it->second;
}

void SideMap::clear() {
  dense_.clear();
  sparse_.clear();
  count_ = 0;
}

L2Book::L2Book(std::string sym) : symbol(std::move(sym)), last_update(Clock::now()) {}

// A reset or a connection mark clears both sides, whichever side the update names. An insert or
// update of size 0, and every other operation, erases the row at that position, which does nothing
// if the row is absent. The time and the counter advance for every update, clears included.
void L2Book::apply(const DepthUpdate& u) {
  SideMap& side = u.is_ask ? asks : bids;
  if (u.operation == op::reset || is_link_mark(u)) {  // a connection mark also starts the book anew
    bids.clear();
    asks.clear();
  } else if ((u.operation == op::insert || u.operation == op::update) && u.size != 0) {
    side.insert_or_assign(u.position, {u.exchange, u.price, u.size});
  } else {
    side.erase(u.position);
  }
  last_update = Clock::now();
  ++update_count;
}

// Rounds the price to four decimals as an integer, e.g. 1.23456 becomes 12346. NaN maps to 0, and
// values at or beyond ±2^63 are clamped to the int64 ends.
std::int64_t bucket_key(double price) {
  if (std::isnan(price)) return 0;
  const double scaled = std::round(price * 10000.0);  // halves away from zero
  if (scaled >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// Levels are ordered by their bucket key: keys and shown prices sort alike, since rounding
// keeps order and two buckets never share a price. Only the buckets that make the cut are built:
// first the best `max_levels` distinct keys are found, then the rows of those buckets are added
// in visiting order (which decides each level's shown price and the order of equal sizes).
std::vector<AggregatedLevel> L2Book::aggregate(const SideMap& side, std::size_t max_levels, bool descending) {
  std::vector<AggregatedLevel> levels;
  if (max_levels == 0 || side.empty()) return levels;
  auto better = [descending](std::int64_t a, std::int64_t b) { return descending ? a > b : a < b; };

  std::vector<std::int64_t> top;  // best first, distinct
  constexpr std::size_t small = 64;
  // For few levels, keeps a best-first list of at most max_levels keys. For example, descending
  // with max_levels 2 and keys 100, 102, 101 gives [100], then [102, 100]; 101 then enters between
  // them and 100 is dropped, leaving [102, 101].
  if (max_levels <= small) {
    top.reserve(max_levels + 1);
    side.for_each([&](std::int32_t, const BookEntry& e) {
      if (std::isnan(e.price)) return;  // no place on a price ladder
      const auto k = bucket_key(e.price);
      // When the list is full, a key that is not better than the worst kept one, an equal key
      // included, cannot enter.
      if (top.size() == max_levels && !better(k, top.back())) return;
      auto it = std::lower_bound(top.begin(), top.end(), k, better);
      if (it != top.end() && *it == k) return;
      top.insert(it, k);
      if (top.size() > max_levels) top.pop_back();
    });
  } else {
    top.reserve(side.size());
    side.for_each([&](std::int32_t, const BookEntry& e) {
      if (!std::isnan(e.price)) top.push_back(bucket_key(e.price));
    });
    std::sort(top.begin(), top.end(), better);
    top.erase(std::unique(top.begin(), top.end()), top.end());
    if (top.size() > max_levels) top.resize(max_levels);
  }
  if (top.empty()) return levels;

  // levels[i] belongs to top[i]; started marks whether that level's price is set yet.
  levels.resize(top.size());
  std::vector<bool> started(top.size(), false);
  side.for_each([&](std::int32_t, const BookEntry& e) {
    if (std::isnan(e.price)) return;
    const auto k = bucket_key(e.price);
    if (better(top.back(), k)) return;  // below the cut
    auto it = std::lower_bound(top.begin(), top.end(), k, better);
    // Every key that is not worse than the last kept one is in top, so this only guards the
    // lookup.
    if (it == top.end() || *it != k) return;
    auto i = static_cast<std::size_t>(it - top.begin());
    auto& level = levels[i];
    if (!started[i]) {
      started[i] = true;
      // The first row visited in a bucket gives the shown price, e.g. of 1.23451 and 1.23454, both
      // in bucket 12345, whichever is visited first.
      level.price = e.price;
    }
    level.total_size = static_cast<std::int64_t>(static_cast<std::uint64_t>(level.total_size) +
                                                 static_cast<std::uint64_t>(e.size));  // wraps
    level.exchanges.emplace_back(e.exchange, e.size);
  });
  // Largest size first; the stable sort keeps visiting order among equal sizes.
  for (auto& level : levels)
    std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  return levels;
}

// Scans every row on each call, skipping NaN prices; an empty side gives no value.
std::optional<double> L2Book::best_bid() const {
  std::optional<double> best;
  bids.for_each([&](std::int32_t, const BookEntry& e) {
    if (!std::isnan(e.price) && (!best || e.price > *best)) best = e.price;
  });
  return best;
}

std::optional<double> L2Book::best_ask() const {
  std::optional<double> best;
  asks.for_each([&](std::int32_t, const BookEntry& e) {
    if (!std::isnan(e.price) && (!best || e.price < *best)) best = e.price;
  });
  return best;
}

}  // namespace vessum::book
