#pragma once
// The receiving end of one request's answers, shared by both clients.
//
// Items queue inside the client as they arrive (unbounded) and are taken one at a time. A stream
// ends when:
//   - its request is complete (a one-shot answer such as a cancel that TWS confirmed),
//   - TWS answers the request with an error (the Notice is delivered first, then the end; error()
//     tells why),
//   - the request stays unanswered longer than the client's request timeout (answers that end
//     with an end marker only, until that marker arrives),
//   - the connection closes, or the client is dropped (error() says ErrorKind::Closed),
//   - the holder releases it.
// Releasing (release(), or destroying the handle) sends the request's cancel to TWS when the
// request kind has one and the connection still stands, best effort, and discards what is queued.
// A subscription never keeps its client alive.

#include "platform/tws/error.hpp"
#include "platform/tws/records.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::tws {

// Items of each request kind.
using OrderUpdate = std::variant<OpenOrderRecord, OrderStatusRecord, ExecutionRecord, CommissionRecord, Notice>;
using CancelItem = std::variant<OrderStatusRecord, Notice>;
using OpenOrdersItem = std::variant<OpenOrderRecord, OrderStatusRecord, OpenOrdersEnd, Notice>;
using PositionsItem = std::variant<PositionRecord, PositionsEnd, Notice>;
using AccountSummaryItem = std::variant<AccountValue, AccountSummaryEnd, Notice>;
using PnlItem = std::variant<PnlUpdate, Notice>;
using DepthItem = std::variant<DepthRow, Notice>;
using TradeItem = std::variant<TradeTick, Notice>;
using MarketDataItem = std::variant<MarketTick, Notice>;
using ContractDetailsItem = std::variant<ContractInfo, ContractInfoEnd, Notice>;
using MatchingSymbolsItem = std::variant<SymbolMatches, Notice>;

namespace detail {

class StreamCore;  // inside the client

// The non-template operations behind Subscription / AsyncSubscription.
struct StreamOps {
  // Waits for the next message (no wait when `wait` is false); nothing once the stream ended.
  static std::optional<Message> take(StreamCore& s, bool wait);
  static std::optional<Message> take_until(StreamCore& s, std::chrono::steady_clock::time_point until);
  static bool ended(const StreamCore& s);
  static std::optional<Error> end_error(const StreamCore& s);
  static std::int32_t request_id(const StreamCore& s);
  static void release(StreamCore& s);
};

template <typename T, typename V>
struct is_alternative;
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// The message as this stream's item, or nothing for a kind the stream does not carry.
template <typename Item>
std::optional<Item> narrow(Message&& m) {
  return std::visit(
      [](auto&& v) -> std::optional<Item> {
        using T = std::decay_t<decltype(v)>;
        // Built in place: a temporary Item here trips GCC 12's maybe-uninitialized check.
        if constexpr (is_alternative<T, Item>::value)
          return std::optional<Item>(std::in_place, std::in_place_type<T>, std::move(v));
        else
          return std::nullopt;
      },
      std::move(m));
}

// The handle both flavours share: owns the stream, releases it when dropped or replaced.
class StreamHandle {
 public:
  StreamHandle() = default;
  explicit StreamHandle(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle() { release(); }

  // True once nothing more will come (queued items taken).
  bool ended() const { return !core_ || StreamOps::ended(*core_); }
  // Why the stream ended, when an error ended it.
  std::optional<Error> error() const { return core_ ? StreamOps::end_error(*core_) : std::nullopt; }
  std::int32_t request_id() const { return core_ ? StreamOps::request_id(*core_) : -1; }

  // Ends the stream now and cancels the request at TWS (best effort).
  void release() {
    if (core_) {
      StreamOps::release(*core_);
      core_.reset();
    }
  }
  explicit operator bool() const { return core_ != nullptr; }

 protected:
  // The next message taken by `take` that is one of this stream's items; nothing at the end.
  template <typename Item, typename Take>
  std::optional<Item> next_with(Take take) {
    while (core_) {
      auto m = take(*core_);
      if (!m) return std::nullopt;
      if (auto item = narrow<Item>(std::move(*m))) return item;
    }
    return std::nullopt;
  }

  std::shared_ptr<StreamCore> core_;
};

}  // namespace detail

// Blocking flavour: next() waits on the caller's thread.
template <typename Item>
class Subscription : public detail::StreamHandle {
 public:
  using StreamHandle::StreamHandle;

  // The next item; nothing once the stream has ended.
  std::optional<Item> next() {
    return next_with<Item>([](detail::StreamCore& s) { return detail::StreamOps::take(s, true); });
  }

  // Like next(), waiting at most `timeout`; nothing on timeout or at the end (see ended()).
  template <typename Rep, typename Period>
  std::optional<Item> next_for(std::chrono::duration<Rep, Period> timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    return next_with<Item>([until](detail::StreamCore& s) { return detail::StreamOps::take_until(s, until); });
  }

  // Never waits: an item, or nothing when none is queued (see ended()).
  std::optional<Item> try_next() {
    return next_with<Item>([](detail::StreamCore& s) { return detail::StreamOps::take(s, false); });
  }
};

}  // namespace platform::tws
