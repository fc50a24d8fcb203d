// SHORT_LOCATE_DESTINATIONS, SHORT_LOCATE_ORDER and the four short-locate update bodies.
#include <chrono>

#include "decoders.hpp"
#include "tessiv_core/dxtrade/push_debug.hpp"
#include "tessiv_core/types/convert.hpp"
#include "wire_read.hpp"

namespace tessiv_core::dxtrade::decode {

namespace {

// The current wall-clock time as ISO text, used as created_at when the body gives no usable
// creation time.
std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  return epoch_ms_to_iso(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

// Maps a locate order's state to a status; any text not listed here counts as Pending.
ShortLocateStatus status_of_order_state(std::string_view state) {
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;  // "PRICE_INQUIRED" and any other text
}

// A missing status counts as Pending, the same as an unknown status.
ShortLocateStatus status_of_update(const std::optional<std::string>& status) {
  if (!status) return ShortLocateStatus::Pending;
  const std::string_view s = *status;
  if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
  if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
  if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
  if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
  if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;  // "PENDING", "SUBMITTED", "PROCESSING" and any other text
}

// Only orderId must be present. Every other field is read so that its type is checked, and several
// are read only for that check, with their values discarded.
ShortLocateRequest read_locate_order(const json& element) {
  const auto& o = wire::as_object(element, "struct ShortLocateOrderWire");
  const std::int64_t order_id = wire::required_integer(o, "orderId");
  wire::plain_text(o, "accountId");
  wire::plain_text(o, "accountCode");
  const std::int64_t created = wire::plain_integer(o, "createdTime");
  std::string state = wire::plain_text(o, "state");
  std::string symbol = wire::plain_text(o, "symbol");
  const std::int64_t requested = wire::plain_integer(o, "requestedQuantity");
  const std::int64_t offer_quantity = wire::plain_integer(o, "offerQuantity");
  wire::plain_integer(o, "filledQuantity");
  const double offer_price = wire::plain_number(o, "offerPrice");
  wire::plain_number(o, "fillPrice");
  const double total_price = wire::plain_number(o, "totalPrice");
  std::string provider = wire::plain_text(o, "provider");
  const std::int64_t expires_in = wire::plain_integer(o, "expiresIn");
  wire::opt_text(o, "rejectReason");

  ShortLocateRequest r;
  r.id = std::to_string(order_id);
  r.symbol = std::move(symbol);
  r.requested_quantity = requested;
  r.destination = std::move(provider);
  r.status = status_of_order_state(state);
  // A quote is attached only when at least one share is offered. An expiresIn below 1 gives an
  // empty expiry text; otherwise expiresIn is converted as epoch milliseconds.
  if (offer_quantity >= 1) {
    r.quote = ShortLocateQuote{offer_quantity, offer_price, total_price,
                               expires_in >= 1 ? epoch_ms_to_iso(expires_in) : std::string()};
  }
  // A createdTime of 0 or below is replaced by the current time.
  r.created_at = created >= 1 ? epoch_ms_to_iso(created) : now_text();
  return r;
}

}  // namespace

Decoded short_locate_destinations(const json& body) {
  const auto& o = wire::as_object(body, "struct ShortLocateDestinationsBody");
  DxTradeMessage::ShortLocateDestinations out;
  if (const json* codes = wire::find(o, "destinationCodes"); codes != nullptr) {
    const auto& items = wire::as_array(*codes, "a sequence at field `destinationCodes`");
    out.destinations.reserve(items.size());
    for (const auto& item : items) {
      // One non-string code fails the whole body.
      if (!item.is_string()) wire::fail("invalid type: " + wire::describe(item) + ", expected a string");
      out.destinations.push_back(item.get<std::string>());
    }
  }
  return DxTradeMessage(std::move(out));
}

Decoded short_locate_orders(const json& body) {
  if (push_debug_enabled()) push_debug_line("[ws] SHORT_LOCATE_ORDER raw body: " + compact_json(body));
  const auto& elements = wire::as_array(body, "a sequence of ShortLocateOrderWire");
  DxTradeMessage::ShortLocateOrders out;
  out.requests.reserve(elements.size());
  // Any element that fails makes the whole body fail, so no partial list is returned.
  for (const auto& element : elements) out.requests.push_back(read_locate_order(element));
  return DxTradeMessage(std::move(out));
}

Decoded short_locate_update(const json& body, std::string_view type) {
  if (push_debug_enabled()) push_debug_line("[ws] " + std::string(type) + " raw body: " + compact_json(body));
  const auto& o = wire::as_object(body, "struct ShortLocateUpdateBody");
  // All fields are read before the id check, so a wrongly typed field fails the body even when
  // there is no id.
  auto id = wire::opt_text(o, "id");
  auto request_id = wire::opt_text(o, "requestId");
  auto symbol = wire::opt_text(o, "symbol");
  auto requested = wire::opt_integer(o, "requestedQuantity");
  auto quantity = wire::opt_integer(o, "quantity");
  auto destination = wire::opt_text(o, "destination");
  auto status = wire::opt_text(o, "status");
  auto available = wire::opt_integer(o, "availableQuantity");
  auto rate = wire::opt_number(o, "rate");
  auto rate_per_share = wire::opt_number(o, "ratePerShare");
  auto total_cost = wire::opt_number(o, "totalCost");
  auto expires_at = wire::opt_text(o, "expiresAt");
  auto expiration_time = wire::opt_integer(o, "expirationTime");
  auto created_time = wire::opt_integer(o, "createdTime");
  wire::opt_text(o, "message");

  // When `id` is absent, `requestId` is used instead.
  if (!id) id = std::move(request_id);
  // With no id at all, nothing is returned, and the dispatch makes the message Unknown without
  // printing its own failure line.
  if (!id) {
    if (push_debug_enabled())
      push_debug_line("[ws] Failed to convert " + std::string(type) + " body to ShortLocateRequest");
    return std::nullopt;
  }

  ShortLocateRequest r;
  r.id = std::move(*id);
  r.symbol = symbol.value_or("");
  // The requested quantity falls back to `quantity` and then to 0.
  r.requested_quantity = requested ? *requested : quantity.value_or(0);
  r.destination = destination.value_or("");
  r.status = status_of_update(status);
  // A quote is built as soon as any one of available quantity, rate or rate per share is present.
  if (available || rate || rate_per_share) {
    ShortLocateQuote q;
    // The rate per share wins over the rate. The available quantity falls back to the requested
    // quantity.
    q.rate_per_share = rate_per_share ? *rate_per_share : rate.value_or(0.0);
    q.available_quantity = available.value_or(r.requested_quantity);
    // Without totalCost, the total is the rate times the quantity; for example, 0.05 per share for
    // 200 shares gives 10.0.
    q.total_cost = total_cost ? *total_cost : q.rate_per_share * static_cast<double>(q.available_quantity);
    // Expiry text wins over the epoch-millisecond expiration time; with neither, expires_at keeps
    // its default.
    if (expires_at) {
      q.expires_at = std::move(*expires_at);
    } else if (expiration_time) {
      q.expires_at = epoch_ms_to_iso(*expiration_time);
    }
    r.quote = std::move(q);
  }
  // A missing createdTime gives the current time.
  r.created_at = created_time ? epoch_ms_to_iso(*created_time) : now_text();
  return DxTradeMessage::ShortLocateUpdate{std::move(r)};
}

}  // namespace tessiv_core::dxtrade::decode
