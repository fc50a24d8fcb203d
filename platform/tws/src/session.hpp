#pragma once
// The state of one TWS connection, whatever drives its socket: the handshake, the request ids,
// the streams that wait for answers, and the routing of every decoded message to them.
// The blocking client drives it from its reader thread, the asynchronous one from its reader
// task; both hand it whole frame payloads and tell it when the connection is gone.

#include "platform/tws/codec.hpp"
#include "platform/tws/error.hpp"
#include "platform/tws/records.hpp"
#include "platform/tws/client.hpp"

#include <platform/runtime/wait_list.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::tws::detail {

using Clock = std::chrono::steady_clock;

enum class StreamKind {
  OrderUpdates,
  Cancel,
  OpenOrders,
  Positions,
  AccountSummary,
  Pnl,
  MatchingSymbols,
  ContractDetails,
  Depth,
  TickByTick,
  MarketData,
};

class Session;

class StreamCore {
 public:
  StreamCore(StreamKind k, std::int32_t id, std::weak_ptr<Session> s, bool awaiting)
      : kind(k), id(id), session(std::move(s)), awaiting_answer(awaiting), last_activity(Clock::now()) {}

  const StreamKind kind;
  const std::int32_t id;  // request id, or the order id of a cancel
  const std::weak_ptr<Session> session;
  bool smart_depth = false;

  // Everything below under `m`.
  std::mutex m;
  std::condition_variable cv;
  platform::runtime::WaitList waiters;
  std::deque<Message> queue;
  bool ended = false;      // nothing more will be queued
  bool released = false;   // the holder let go
  bool completed = false;  // the answer is complete: no cancel needed
  std::optional<Error> error;
  bool awaiting_answer;  // the request timeout applies
  Clock::time_point last_activity;

  // Both return false when the stream had already ended.
  bool push(Message msg, bool answer_complete = false);
  bool finish(std::optional<Error> why, bool answer_complete = false);
  void notify_locked();
};

// Why a frame did not go out.
struct SendFailure {
  Error error;
  // The connection can carry no further frame (part of this one went out, or the socket failed):
  // the session ends and the connection is closed.
  bool lost = false;
};

struct Transport {
  virtual ~Transport() = default;
  // Queues or writes one frame; the failure when it could not (also once the connection is gone).
  // With `hold`: once it is set the frame is not written (ErrorKind::Stopped); it is looked at
  // under the write lock, right before the first byte would go out. Without `wait`, a transport
  // that writes in the caller's thread does not wait for another frame's write or for room in
  // the socket: then nothing is written (ErrorKind::Busy).
  virtual std::optional<SendFailure> send(std::string frame, const std::atomic<bool>* hold = nullptr,
                                          bool wait = true) = 0;
  // Closes the connection; the reader then reports the end. Idempotent.
  virtual void close() = 0;
};

// Where the handshake stands after a frame.
enum class HandshakeStep { Continue, SendStartApi, Done, Failed };

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::int32_t client_id, ClientOptions options);

  void set_transport(std::shared_ptr<Transport> t);

  // Handshake: feed frames until Done or Failed (then handshake_error()).
  HandshakeStep handshake_frame(std::string_view payload);
  Error handshake_error() const;
  // The words for a connection that ended before the handshake was complete.
  Error handshake_end_error(const Error& transport_error) const;

  // After the handshake: one frame's payload.
  void on_frame(std::string_view payload);
  // Hands every whole frame waiting in `cutter` to on_frame. A framing fault ends the session (logged,
  // every stream ended, `t` closed) and answers false: the reader stops.
  bool deliver_frames(wire::FrameCutter& cutter, Transport& t);
  // The connection is gone (or closed by us): every stream ends with `why`.
  void on_closed(const Error& why);
  // Ends requests whose answers stay out longer than the request timeout.
  void check_timeouts(Clock::time_point now);

  // Closes the connection and ends every stream with `why` ("TWS client closed" unless said).
  void close(const Error& why = Error(ErrorKind::Closed, "TWS client closed"));

  // `order`: the frame places or cancels an order (or is a keep-alive), and is held back once
  // stop_orders() has run. `wait` false: see Transport::send.
  bool send(tl::expected<std::string, Error> frame, Error* err, bool order = false, bool wait = true);
  tl::expected<void, Error> send_checked(tl::expected<std::string, Error> frame, bool order = false, bool wait = true);
  // From now on no order frame is written. Never blocks.
  void stop_orders() noexcept { orders_stopped_.store(true); }
  // Something arrived from TWS (the readers call it for every read that brought bytes).
  void note_received() noexcept { last_received_.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point last_received() const noexcept { return Clock::time_point(Clock::duration(last_received_.load())); }

  std::shared_ptr<StreamCore> open_stream(StreamKind kind, std::int32_t id, bool awaiting);
  void drop_stream(StreamCore& s);  // unregister; called on release
  void cancel_at_tws(const StreamCore& s);
  std::int32_t new_request_id() { return next_request_id_.fetch_add(1); }

  // Shared requests without an id: at most one reader at a time.
  tl::expected<std::shared_ptr<StreamCore>, Error> open_shared(StreamKind kind);

  tl::expected<std::vector<std::string>, Error> managed_accounts();
  std::vector<std::string> accounts_now() const;

  std::int32_t next_order_id() { return next_order_id_.fetch_add(1); }
  int server_version() const { return server_version_; }
  const std::string& connection_time() const { return connection_time_; }
  std::int32_t client_id() const { return client_id_; }
  bool is_connected() const { return connected_.load(); }
  const ClientOptions& options() const { return options_; }

 private:
  void route(Message&& m);
  // An undecodable message that belongs to the answer of a shared request ends that answer.
  void fail_shared_answer(std::string_view payload, const Error& why);
  void to_order_streams(const Message& m);
  void end_all(const Error& why);

  const std::int32_t client_id_;
  const ClientOptions options_;
  int server_version_ = 0;
  std::string connection_time_;
  bool hello_seen_ = false;
  std::optional<Notice> refusal_;  // error 326 or another error during the handshake
  std::atomic<bool> connected_{false};
  std::atomic<bool> orders_stopped_{false};
  std::atomic<Clock::rep> last_received_{Clock::now().time_since_epoch().count()};
  std::atomic<std::int32_t> next_order_id_{0};
  std::atomic<std::int32_t> next_request_id_{0x40000000};  // far from order ids: TWS errors share the id field

  mutable std::mutex m_;
  std::condition_variable cv_;  // accounts and shared slots
  std::shared_ptr<Transport> transport_;
  std::optional<std::vector<std::string>> accounts_;
  std::map<std::int32_t, std::shared_ptr<StreamCore>> by_id_;
  std::multimap<std::int32_t, std::shared_ptr<StreamCore>> cancels_;
  std::vector<std::shared_ptr<StreamCore>> order_streams_;
  std::shared_ptr<StreamCore> open_orders_;
  std::shared_ptr<StreamCore> positions_;
  bool closed_ = false;
  std::optional<Error> closed_why_;
};

// Why an order frame was held back (ErrorKind::Stopped).
Error orders_stopped_error();

// The log of the client (spdlog, logger name "platform::tws").
void log_info(const std::string& text);
void log_warn(const std::string& text);

}  // namespace platform::tws::detail
