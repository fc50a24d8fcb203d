#pragma once
// State that the order-flow statistics carry from one depth emission to the next.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vessum::metrics {

// A double-ended queue on a fixed ring of storage, oldest value first. Created with room for
// one more value than the window keeps, so push-then-drop never allocates; it only grows if
// pushed past its room.
template <typename T>
class Window {
 public:
  explicit Window(std::size_t room = 0) : buf_(room == 0 ? 1 : room) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return buf_.size(); }
  const T& front() const { return buf_[head_]; }
  const T& back() const { return (*this)[size_ - 1]; }
  const T& operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }

  void push_back(T v) {
    if (size_ == buf_.size()) grow();
    buf_[(head_ + size_) % buf_.size()] = v;
    ++size_;
  }
  T pop_front() {
    T v = buf_[head_];
    head_ = (head_ + 1) % buf_.size();
    --size_;
    return v;
  }
  void clear() { head_ = size_ = 0; }

  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }
  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for_each([&](const T& v) { out.push_back(v); });
    return out;
  }

 private:
  void grow() {
    std::vector<T> next(buf_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) next[i] = (*this)[i];
    buf_ = std::move(next);
    head_ = 0;
  }
  std::vector<T> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct MetricsTracker {
  std::optional<double> last_best_bid;
  Window<double> pressure_window{21};        // last 20 book-pressure values
  Window<double> imbalance_window_5{6};      // last 5 book imbalances
  Window<double> imbalance_window_20{21};    // last 20
  Window<double> imbalance_window_100{101};  // last 100
  double imbalance_sum_5 = 0.0;
  double imbalance_sum_20 = 0.0;
  double imbalance_sum_100 = 0.0;
  Window<std::int8_t> tick_window{21};  // last 20 best-bid tick directions, +1 / -1

  // Back to the state of a new tracker.
  void reset() { *this = MetricsTracker(); }
};

// Appends `value` to `window` and `sum`; when the window then holds more than `max_len`
// values, the oldest is dropped and subtracted. The sum is kept incrementally.
void push_window(Window<double>& window, double& sum, std::size_t max_len, double value);

}  // namespace vessum::metrics
