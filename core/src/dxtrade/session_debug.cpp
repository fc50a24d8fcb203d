/*
 * One process-wide switch, created on first use; C++ makes that first initialisation thread-safe.
 */
#include "tessiv_core/dxtrade/debug.hpp"

namespace tessiv_core::dxtrade {

DebugSwitch& session_debug() {
  static DebugSwitch sw;
  return sw;
}

}  // namespace tessiv_core::dxtrade
