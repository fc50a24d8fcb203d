// Envelope to message: the dispatch by message type, and the whole road of one frame.
#include "decoders.hpp"
#include "tessiv_core/dxtrade/push_debug.hpp"
#include "tessiv_core/dxtrade/frame.hpp"
#include "wire_read.hpp"

namespace tessiv_core::dxtrade {

namespace {

// Each decoder the dispatch can run; the four short-locate update type names share one kind.
enum class Kind {
  Accounts,
  AccountSwitched,
  AccountMetrics,
  Orders,
  Positions,
  Quote,
  Trade,
  Summary,
  ShortLocateDestinations,
  ShortLocateOrder,
  ShortLocateUpdate,
  Instruments
};

struct TypeName {
  std::string_view name;
  Kind kind;
};

// Compared byte for byte, case-sensitively, in this order.
constexpr TypeName kTypes[] = {
    {"ACCOUNTS", Kind::Accounts},
    {"ACCOUNT_SWITCHED", Kind::AccountSwitched},
    {"ACCOUNT_METRICS", Kind::AccountMetrics},
    {"ORDERS", Kind::Orders},
    {"POSITIONS", Kind::Positions},
    {"QUOTE", Kind::Quote},
    {"TRADE", Kind::Trade},
    {"SUMMARY", Kind::Summary},
    {"SHORT_LOCATE_DESTINATIONS", Kind::ShortLocateDestinations},
    {"SHORT_LOCATE_ORDER", Kind::ShortLocateOrder},
    {"SHORT_LOCATE_UPDATE", Kind::ShortLocateUpdate},
    {"SHORT_LOCATE_QUOTE", Kind::ShortLocateUpdate},
    {"SHORT_LOCATE_STATUS", Kind::ShortLocateUpdate},
    {"SHORT_LOCATE_REQUEST", Kind::ShortLocateUpdate},
    {"INSTRUMENTS", Kind::Instruments},
};

// Only account metrics, orders and positions receive the envelope's account id text, and only the
// update decoder receives the type name.
decode::Decoded run_decoder(Kind kind, const nlohmann::json& body, const std::string& type,
                            const std::string& account_id) {
  switch (kind) {
    case Kind::Accounts:
      return decode::accounts(body);
    case Kind::AccountSwitched:
      return decode::account_switched(body);
    case Kind::AccountMetrics:
      return decode::account_metrics(body, account_id);
    case Kind::Orders:
      return decode::orders(body, account_id);
    case Kind::Positions:
      return decode::positions(body, account_id);
    case Kind::Quote:
      return decode::quotes(body);
    case Kind::Trade:
      return decode::trades(body);
    case Kind::Summary:
      return decode::summaries(body);
    case Kind::ShortLocateDestinations:
      return decode::short_locate_destinations(body);
    case Kind::ShortLocateOrder:
      return decode::short_locate_orders(body);
    case Kind::ShortLocateUpdate:
      return decode::short_locate_update(body, type);
    case Kind::Instruments:
      return decode::instruments(body);
  }
  // Reached only by a value outside the listed kinds, which becomes Unknown.
  return std::nullopt;
}

}  // namespace

DxTradeMessage WsEnvelope::into_message() && {
  // The account id becomes text once, whatever JSON type it arrived as, and every decoder that
  // needs it shares it.
  const std::string account_id = value_to_string(accountId);
  for (const auto& t : kTypes) {
    // The first entry whose name equals the type decides. A type that matches no entry becomes
    // Unknown with no debug line.
    if (t.name != type) continue;
    // The decoders only read the body, so it is still whole when the message becomes Unknown.
    try {
      // A decoder that returns nothing also ends at the `break`, so the message becomes Unknown
      // without a failure line.
      if (auto decoded = run_decoder(t.kind, body, type, account_id)) return std::move(*decoded);
    } catch (const wire::WireError& e) {
      // A body that does not fit is logged with the type name and then becomes Unknown.
      if (push_debug_enabled()) push_debug_line("[ws] Failed to parse " + type + " body: " + e.message);
    }
    break;
  }
  // Moves the type and body out, which is why the method may only be called on an envelope that is
  // about to be discarded.
  return DxTradeMessage::Unknown{std::move(type), std::move(body)};
}

// Keeps the frame's tracking id and turns each envelope, in order, into exactly one message,
// Unknown included.
ParsedFrame parse_atmosphere_frame(std::string_view frame) {
  auto parts = read_frame_envelopes(frame);
  ParsedFrame out;
  out.tracking_id = std::move(parts.tracking_id);
  out.messages.reserve(parts.envelopes.size());
  for (auto& envelope : parts.envelopes) out.messages.push_back(std::move(envelope).into_message());
  return out;
}

}  // namespace tessiv_core::dxtrade
