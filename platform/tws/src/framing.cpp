// Frames, field writing and the handshake's opening bytes.

#include "platform/tws/codec.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform::tws::wire {

namespace {

// Writes n as four big-endian bytes into buf[at..at+3], which must already exist; n = 258 gives 00
// 00 01 02. Bits above 32 are dropped, which is why finish checks the length against
// kMaxFrameLength first.
void put_length(std::string& buf, std::size_t at, std::size_t n) {
  buf[at + 0] = static_cast<char>((n >> 24) & 0xff);
  buf[at + 1] = static_cast<char>((n >> 16) & 0xff);
  buf[at + 2] = static_cast<char>((n >> 8) & 0xff);
  buf[at + 3] = static_cast<char>(n & 0xff);
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

FrameWriter::FrameWriter() {
  buf_.reserve(256);
  // The frame starts with four placeholder bytes. finish overwrites them with the payload length.
  buf_.assign(4, '\0');
}

FrameWriter& FrameWriter::text(std::string_view s) {
  if (!error_) {
    for (unsigned char c : s) {
      if (is_control(c)) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", c);
        error_ = Error(ErrorKind::InvalidArgument,
                       std::string("refused to send a text field holding the control character ") + code +
                           " (it would shift every field after it)");
        break;
      }
    }
  }
  // The field is appended even after an error, so the call chain keeps going. finish then returns
  // the stored error instead of the frame.
  buf_.append(s);
  buf_.push_back('\0');
  return *this;
}

FrameWriter& FrameWriter::integer(std::int64_t v) {
  // 24 bytes hold any int64 in decimal (at most 20 characters including the sign), so to_chars
  // cannot run out of room here.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, r.ptr);
  buf_.push_back('\0');
  return *this;
}

FrameWriter& FrameWriter::number(double v) {
  if (!std::isfinite(v)) {
    // TWS reads no such text; an unset number is the empty field.
    return empty();
  }
  char tmp[32];
  // to_chars without a format writes the shortest text that reads back as the same double.
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, r.ptr);
  buf_.push_back('\0');
  return *this;
}

FrameWriter& FrameWriter::number(std::optional<double> v) { return v ? number(*v) : empty(); }

FrameWriter& FrameWriter::boolean(bool v) {
  buf_.push_back(v ? '1' : '0');
  buf_.push_back('\0');
  return *this;
}

FrameWriter& FrameWriter::empty() {
  buf_.push_back('\0');
  return *this;
}

tl::expected<std::string, Error> FrameWriter::finish() && {
  if (error_) return tl::unexpected(std::move(*error_));
  // The length leaves out the four-byte prefix, so a frame holding only "1\0" gets length 2. The
  // && qualifier means only an rvalue writer can finish, since buf_ is moved out.
  std::size_t n = buf_.size() - 4;
  if (n > kMaxFrameLength) return tl::unexpected(Error(ErrorKind::InvalidArgument, "request too large to send"));
  put_length(buf_, 0, n);
  return std::move(buf_);
}

// The bytes are "API", a NUL, a four-byte big-endian length, then the range text with no NUL after
// it. For example, min 100 and max 187 give "v100..187", length 9.
std::string handshake_prefix(int min_version, int max_version) {
  std::string range = "v" + std::to_string(min_version) + ".." + std::to_string(max_version);
  std::string out = "API";
  out.push_back('\0');
  std::size_t at = out.size();
  out.append(4, '\0');
  put_length(out, at, range.size());
  out += range;
  return out;
}

void FrameCutter::feed(const char* data, std::size_t n) {
  // When everything has been read, the buffer resets in place. Otherwise the consumed prefix is
  // cut only once it passes 64 KiB and is more than half the buffer, which keeps erase costs
  // amortised. Payload views from next() point into buf_, so they go stale at the next feed.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

tl::expected<std::optional<std::string_view>, Error> FrameCutter::next() {
  std::size_t avail = buf_.size() - pos_;
  // With fewer than four bytes there is no frame yet. pos_ stays put, so the same bytes are read
  // again once more arrive.
  if (avail < 4) return std::optional<std::string_view>{};
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  std::uint32_t n =
      (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
  // The length is checked before waiting for the body, so an oversize length fails at once instead
  // of being buffered.
  if (n > kMaxFrameLength) {
    return tl::unexpected(Error(ErrorKind::Protocol, "TWS sent a frame of " + std::to_string(n) +
                                                         " bytes, more than the limit of " +
                                                         std::to_string(kMaxFrameLength) + " bytes"));
  }
  // An incomplete body consumes nothing. For example, n = 10 with only 8 body bytes buffered
  // returns an empty optional.
  if (avail - 4 < n) return std::optional<std::string_view>{};
  std::string_view payload(buf_.data() + pos_ + 4, n);
  pos_ += 4 + n;
  return std::optional<std::string_view>{payload};
}

// Each NUL ends one field, and bytes after the last NUL are dropped. So "a\0\0b" gives "a" and ""
// only, and a payload with no NUL gives no fields.
std::vector<std::string_view> split_fields(std::string_view payload) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto nul = payload.find('\0', start);
    if (nul == std::string_view::npos) break;
    out.push_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

}  // namespace platform::tws::wire
