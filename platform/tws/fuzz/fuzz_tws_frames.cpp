// Fuzz target: bytes as TWS might send them after the handshake. They are cut into frames in
// uneven pieces and every frame is decoded; nothing may crash, hang or read out of bounds.

#include <platform/tws/codec.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = platform::tws::wire;
  const char* bytes = reinterpret_cast<const char*>(data);

  // The whole input as one payload.
  auto whole = wire::decode(std::string_view(bytes, size));
  (void)whole;

  // The input as a stream, fed in pieces whose sizes come from the input itself.
  wire::FrameCutter cut;
  std::size_t off = 0;
  while (off < size) {
    std::size_t piece = 1 + (data[off] % 61);
    if (piece > size - off) piece = size - off;
    cut.feed(bytes + off, piece);
    off += piece;
    for (;;) {
      auto f = cut.next();
      if (!f || !*f) {
        if (!f) return 0;  // an oversized frame ends the stream
        break;
      }
      auto d = wire::decode(**f);
      (void)d;
    }
  }
  return 0;
}
