// Fuzzes the push decoding: one input is one text frame of the push stream. Troubleshooting
// lines are built (the switch is on) but collected instead of written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessiv_core/dxtrade/push_debug.hpp"
#include "tessiv_core/dxtrade/envelope.hpp"
#include "tessiv_core/dxtrade/frame.hpp"
#include "tessiv_core/dxtrade/messages.hpp"

namespace dx = tessiv_core::dxtrade;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tessiv_core::DebugCapture capture(dx::push_debug());
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The whole road of a frame: parts, envelopes, message bodies, broker events.
  auto frame = dx::parse_atmosphere_frame(text);
  for (auto& message : frame.messages) (void)std::move(message).into_broker_events();

  // The whole input as one envelope, as a frame part without any "|" would be read.
  if (auto envelope = dx::read_envelope(text)) (void)dx::value_to_string(envelope->body);

  capture.clear();
  return 0;
}
