// Fuzzes the push decoding: one input is one text frame of the push stream. Troubleshooting
// lines are built (the switch is on) but collected instead of written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessiv_core/dxtrade/debug.hpp"
#include "tessiv_core/dxtrade/envelope.hpp"
#include "tessiv_core/dxtrade/frame.hpp"

namespace dx = tessiv_core::dxtrade;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static dx::DebugCapture capture;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto frame = dx::read_frame_envelopes(text);
  for (auto& envelope : frame.envelopes) {
    (void)dx::value_to_string(envelope.accountId);
    (void)dx::value_to_string(envelope.body);
  }

  // The whole input as one envelope, as a frame part without any "|" would be read.
  if (auto envelope = dx::read_envelope(text)) (void)dx::value_to_string(envelope->body);

  capture.clear();
  return 0;
}
