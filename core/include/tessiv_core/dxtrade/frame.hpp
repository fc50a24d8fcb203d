// Atmosphere text frames of the DXtrade push stream.
//
// The stream is opened with message-size tracking: the platform writes each message as its
// length, "|" and the message text, where the length counts characters the way the framework's
// Java server and JavaScript client count string length (UTF-16 code units: one for each
// character, two for one outside the Basic Multilingual Plane). Messages are cut by these
// lengths, so a "|" inside a message's JSON text does not split it. Where a frame carries no
// usable length prefix, it is split at every "|" instead, and so is a measured text that does not
// read as one message (a length in bytes, or one over several messages): the cut by lengths only
// ever adds messages to what the plain split finds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessiv_core/dxtrade/envelope.hpp"

namespace tessiv_core::dxtrade {

struct FrameEnvelopes {
  std::optional<std::string> tracking_id;
  std::vector<WsEnvelope> envelopes;
};

// Cuts one frame into its parts and reads the envelopes, in frame order. Never fails: parts that
// are neither a length, nor the tracking id, nor a readable envelope are skipped (with a
// troubleshooting line when the switch is on). The first part shaped as a tracking id (36
// characters, each a hexadecimal digit of either case or "-") is the frame's tracking id.
FrameEnvelopes read_frame_envelopes(std::string_view frame);

}  // namespace tessiv_core::dxtrade
