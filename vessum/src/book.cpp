#include "vessum/book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace vessum::book {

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

void L2Book::apply(const DepthUpdate& u) {
    SideMap& side = u.is_ask ? asks : bids;
    if ((u.operation == 0 || u.operation == 1) && u.size != 0) side.insert_or_assign(u.position, {u.exchange, u.price, u.size});
    else side.erase(u.position);
    last_update = Clock::now();
    ++update_count;
}

std::int64_t bucket_key(double price) {
    if (std::isnan(price)) return 0;
    const double scaled = std::round(price * 10000.0); // halves away from zero
    if (scaled >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (scaled < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

std::vector<AggregatedLevel> L2Book::aggregate(const SideMap& side, std::size_t max_levels, bool descending) {
    std::vector<AggregatedLevel> levels;
    if (max_levels == 0 || side.empty()) return levels;
    // Levels in order of first appearance; the index keeps the bucket lookup O(1).
    std::unordered_map<std::int64_t, std::size_t> index;
    index.reserve(side.size());
    levels.reserve(side.size());
    side.for_each([&](std::int32_t, const BookEntry& e) {
        if (std::isnan(e.price)) return; // no place on a price ladder
        auto [it, fresh] = index.try_emplace(bucket_key(e.price), levels.size());
        if (fresh) levels.push_back(AggregatedLevel{e.price, 0, {}});
        auto& level = levels[it->second];
        level.total_size = static_cast<std::int64_t>(static_cast<std::uint64_t>(level.total_size) +
                                                     static_cast<std::uint64_t>(e.size)); // wraps
        level.exchanges.emplace_back(e.exchange, e.size);
    });
    auto better = [descending](const AggregatedLevel& a, const AggregatedLevel& b) {
        return descending ? a.price > b.price : a.price < b.price;
    };
    if (levels.size() > max_levels) {
        std::partial_sort(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(max_levels), levels.end(), better);
        levels.resize(max_levels);
    } else {
        std::sort(levels.begin(), levels.end(), better);
    }
    for (auto& level : levels)
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
    return levels;
}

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

} // namespace vessum::book
