/*
 * Troubleshooting output and the text forms used in it. A DebugSwitch writes lines to standard
 * error when TESSIV_DEBUG is set, or into a DebugCapture while one is registered on it. A capture
 * registers itself when constructed and clears the registration when destroyed. The debug_repr
 * overloads quote and escape strings and print floats from their shortest digits, switching to
 * exponent form for very small or very large magnitudes.
 */
#include "tessiv_core/debug.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <platform/text/json_text.hpp>
#include <platform/text/utf8.hpp>

namespace tessiv_core {

using platform::text::json::shortest_digits;
using platform::text::json::ShortestDigits;

bool debug_env_enabled() {
  const char* v = std::getenv("TESSIV_DEBUG");
  // The variable being present is what counts; its value is only checked to be valid UTF-8.
  return v != nullptr && platform::text::is_valid_utf8(v);
}

void debug_line(std::string_view line) {
  std::string buf;
  // The line and its newline are joined first, so they go out in one fwrite call rather than two.
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stderr);
}

bool DebugSwitch::enabled() const {
  // A registered capture turns output on whatever the environment says; the environment is read
  // once, on the first call made while no capture is registered.
  if (capture_.load(std::memory_order_acquire) != nullptr) return true;
  std::call_once(once_, [this] { on_ = debug_env_enabled(); });
  return on_;
}

void DebugSwitch::line(std::string_view text) const {
  if (enabled()) always(text);
}

void DebugSwitch::always(std::string_view text) const {
  if (auto* capture = capture_.load(std::memory_order_acquire)) {
    capture->add(text);
    return;
  }
  debug_line(text);
}

// Only one capture is registered at a time: a second capture replaces the first, and destroying
// either one clears the registration.
DebugCapture::DebugCapture(DebugSwitch& sw) : sw_(sw) { sw_.capture_.store(this, std::memory_order_release); }
DebugCapture::~DebugCapture() { sw_.capture_.store(nullptr, std::memory_order_release); }

std::vector<std::string> DebugCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void DebugCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void DebugCapture::add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::string debug_repr(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

// Fixed notation from shortest digits, with at least `min_frac` digits after the point.
std::string fixed_from(const ShortestDigits& d, bool keep_point) {
  // point is the decimal exponent counted from the first digit. With digits "15": point -2 gives
  // 0.0015, point 0 gives 0.15, point 1 gives 1.5, and point 4 gives 1500, or 1500.0 when
  // keep_point is set.
  std::string out = d.negative ? "-" : "";
  const int len = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - len), '0');
    if (keep_point) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += ".";
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

}  // namespace

std::string debug_repr(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const ShortestDigits d = shortest_digits(v);
  const double a = std::fabs(v);
  // Magnitudes from 1e-4 up to below 1e16 stay fixed; others take the form d.ddde-n, so 0.00001
  // gives 1e-5 and 12345e20 gives 1.2345e24.
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    std::string out = d.negative ? "-" : "";
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out += ".";
      out.append(d.digits, 1);
    }
    out += "e" + std::to_string(d.point - 1);
    return out;
  }
  return fixed_from(d, true);
}

std::string debug_repr(std::int64_t v) { return std::to_string(v); }
std::string debug_repr(bool v) { return v ? "true" : "false"; }

std::string debug_repr(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_repr(std::string_view(list[i]));
  }
  return out + "]";
}

std::string debug_repr(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_repr(std::string_view(k)) + ": " + debug_repr(std::string_view(v));
  }
  return out + "}";
}

std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Unlike debug_repr, a whole number prints with no .0, so 150.0 gives 150, and there is never an
  // exponent form.
  return fixed_from(shortest_digits(v), false);
}

}  // namespace tessiv_core
