/*
 * Gives every caller the same DebugSwitch, built on first use.
 */
#include "tessiv_core/dxtrade/push_debug.hpp"

namespace tessiv_core::dxtrade {

DebugSwitch& push_debug() {
  static DebugSwitch sw;
  return sw;
}

}  // namespace tessiv_core::dxtrade
