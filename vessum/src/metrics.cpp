/*
 * Slides a window capped at max_len, keeping sum equal to the total of its contents.
 */
#include "vessum/metrics.hpp"

namespace vessum::metrics {

void push_window(Window<double>& window, double& sum, std::size_t max_len, double value) {
  window.push_back(value);
  sum += value;
  if (window.size() > max_len) sum -= window.pop_front();
}

}  // namespace vessum::metrics
