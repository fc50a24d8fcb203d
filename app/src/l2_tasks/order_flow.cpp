// The order-flow statistics advanced by each depth emission.
#include <cmath>
#include <cstdint>

#include "tessiv2/l2_tasks.hpp"

namespace tessiv2::l2_tasks {

namespace {

// A z-score is computed only once the window holds 5 to 20 pressure values; with fewer,
// `pressure_z` is not set here.
constexpr std::size_t kPressureKept = 20;
constexpr std::size_t kPressureMinForZ = 5;
constexpr std::size_t kTicksKept = 20;
// The best bid must move by more than this, up or down, to count as a tick, so float noise between
// equal prices is ignored.
constexpr double kTickThreshold = 0.00001;
// Below this standard deviation the window counts as flat and the z-score is 0, which avoids
// dividing by nearly zero.
constexpr double kFlatDeviation = 1e-9;

// Saturating, so a feed's absurd sizes cannot overflow the sum.
std::int64_t total_size(const std::vector<vessum::book::AggregatedLevel>& side) {
  std::int64_t sum = 0;
  for (const auto& level : side) {
    // On overflow the sum sticks at the limit in the direction of the level being added; e.g.
    // INT64_MAX plus 5 stays INT64_MAX.
    if (__builtin_add_overflow(sum, level.total_size, &sum)) {
      sum = level.total_size > 0 ? INT64_MAX : INT64_MIN;
    }
  }
  return sum;
}

}  // namespace

DepthStats update_metrics(vessum::metrics::MetricsTracker& t, const std::vector<vessum::book::AggregatedLevel>& bids,
                          const std::vector<vessum::book::AggregatedLevel>& asks, std::optional<double> best_bid) {
  DepthStats out;
  const std::int64_t b = total_size(bids);
  const std::int64_t a = total_size(asks);

  // Bid size over ask size, e.g. bids 300 and asks 100 give 3.0. With an ask total of zero or
  // less, pressure is 1.0.
  out.pressure = a > 0 ? static_cast<double>(b) / static_cast<double>(a) : 1.0;
  t.pressure_window.push_back(out.pressure);
  if (t.pressure_window.size() > kPressureKept) t.pressure_window.pop_front();

  const std::size_t n = t.pressure_window.size();
  if (n >= kPressureMinForZ) {
    double sum = 0.0;
    t.pressure_window.for_each([&](double v) { sum += v; });
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    t.pressure_window.for_each([&](double v) { squares += (v - mean) * (v - mean); });
    // Population standard deviation (it divides by n), taken over a window that already includes
    // the value just pushed.
    const double deviation = std::sqrt(squares / static_cast<double>(n));
    out.pressure_z = deviation > kFlatDeviation ? (out.pressure - mean) / deviation : 0.0;
  }

  const double bd = static_cast<double>(b);
  const double ad = static_cast<double>(a);
  // Imbalance runs from -1 (all asks) to 1 (all bids); e.g. bids 300 and asks 100 give 0.5. An
  // empty book pushes nothing, so the cumulative sums are reported unchanged.
  if (ad + bd > 0.0) {
    const double imbalance = (bd - ad) / (bd + ad);
    vessum::metrics::push_window(t.imbalance_window_5, t.imbalance_sum_5, 5, imbalance);
    vessum::metrics::push_window(t.imbalance_window_20, t.imbalance_sum_20, 20, imbalance);
    vessum::metrics::push_window(t.imbalance_window_100, t.imbalance_sum_100, 100, imbalance);
  }
  out.cum5 = t.imbalance_sum_5;
  out.cum20 = t.imbalance_sum_20;
  out.cum100 = t.imbalance_sum_100;

  if (best_bid) {
    const double now = *best_bid;
    // The first best bid only sets the reference. An unchanged bid pushes nothing, so the window
    // holds the last 20 real moves. With no best bid at all, the stored reference is kept.
    if (t.last_best_bid) {
      const double before = *t.last_best_bid;
      std::int8_t tick = 0;
      if (now > before + kTickThreshold) {
        tick = 1;
      } else if (now < before - kTickThreshold) {
        tick = -1;
      }
      if (tick != 0) {
        t.tick_window.push_back(tick);
        if (t.tick_window.size() > kTicksKept) t.tick_window.pop_front();
      }
    }
    t.last_best_bid = now;
  }
  // The counts are rebuilt from the whole window on each call, so they always cover the moves
  // kept, not just this emission.
  t.tick_window.for_each([&](std::int8_t v) {
    if (v > 0) ++out.upticks;
    if (v < 0) ++out.downticks;
  });
  return out;
}

}  // namespace tessiv2::l2_tasks
