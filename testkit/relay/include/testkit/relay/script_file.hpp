#pragma once
// A relay script read from JSON, for the test relay program: an array of steps, each an object
// with one of these keys (records are relay envelopes written as JSON objects, "seq" counted on
// from 1 when left out):
//   {"expect": 1}                            read that many client messages
//   {"text": "..."}                          a text message / control line
//   {"record": {"type": "depth", "symbol": "AAPL", "position": 0, "operation": 0, "side": "bid",
//               "price": 190.1, "size": 300, "exchange": "NSDQ"}, "count": 1}
//                                            a record (binary message / datagram); types "depth",
//                                            "trade", "rt_volume", "contract_info", "snapshot"
//                                            (with "bids"/"asks" lists of rows), "depth_status",
//                                            "luld"
//   {"pause_ms": 250}                        a pause
//   {"hold": "name"}                         wait until the test opens this step's gate (the
//                                            program opens the next closed one on each SIGUSR1);
//                                            once open it stays open, for later connections too
//   {"auth": true}                           answer the client's authentication line
//   {"feed": 20}                             a synthetic feed of the subscribed symbol, records a second
//   {"close": "reason"}  {"drop": true}      end the connection
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "testkit/relay/script.hpp"

namespace testkit::relay {

// The gate of a "hold" step, with the step's name.
struct Gate {
  std::string name;
  std::shared_ptr<std::atomic<bool>> open;
};
using Gates = std::vector<Gate>;

// The gates of the script's "hold" steps are appended to `gates` in the order of the steps; a
// script with a "hold" step is refused when no `gates` is given.
tl::expected<Script, std::string> parse_script(std::string_view json_text, Gates* gates = nullptr);
tl::expected<Script, std::string> load_script(const std::string& path, Gates* gates = nullptr);

}  // namespace testkit::relay
