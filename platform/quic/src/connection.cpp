// Public handles: each operation hops onto the connection's strand.

#include "platform/quic/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/run_on.hpp"

#include "connection_core.hpp"
#include "owner.hpp"

namespace platform::quic {

namespace asio = boost::asio;
using detail::ConnectionCore;
using detail::Owner;

namespace detail {

// Runs when the last Connection or Stream handle drops the shared Owner. The close is posted, not
// called, because the destructor may run off the strand that owns the core's state; the lambda's
// copy of the core keeps it alive until then.
Owner::~Owner() {
  auto c = std::move(core);
  if (!c) return;
  asio::post(c->strand(), [c] { c->close(0, ""); });
}

}  // namespace detail

namespace {

// Runs `op` on the connection's strand. Only a coroutine whose own executor is that strand
// may run it in place: being called from inside a strand handler is not enough, since the
// coroutine would later resume on its own executor. A cancelled wait is passed on safely.
template <class T>
asio::awaitable<T> run_on(const Strand& strand, asio::awaitable<T> op) {
  return platform::runtime::run_on(asio::any_io_executor(strand), std::move(op));
}

// Returned by every operation on a default-constructed or moved-from handle.
Error invalid_handle() { return Error{ErrorKind::InvalidArgument, "empty handle"}; }

// These wrappers turn synchronous core calls into awaitables so run_on can execute them on the
// strand. The bool that reset_op, stop_op and close_op return is thrown away by their callers.
asio::awaitable<Result<void>> finish_op(std::shared_ptr<ConnectionCore> c, std::int64_t id) { co_return c->finish(id); }
asio::awaitable<bool> reset_op(std::shared_ptr<ConnectionCore> c, std::int64_t id, std::uint64_t code) {
  c->reset_stream(id, code);
  co_return true;
}
asio::awaitable<bool> stop_op(std::shared_ptr<ConnectionCore> c, std::int64_t id, std::uint64_t code) {
  c->stop_reading(id, code);
  co_return true;
}
asio::awaitable<bool> close_op(std::shared_ptr<ConnectionCore> c, std::uint64_t code, std::string reason) {
  c->close(code, reason);
  co_return true;
}
asio::awaitable<std::optional<std::vector<std::uint8_t>>> poll_datagram_op(std::shared_ptr<ConnectionCore> c) {
  co_return c->poll_datagram();
}
asio::awaitable<std::size_t> max_datagram_op(std::shared_ptr<ConnectionCore> c) { co_return c->max_datagram_size(); }
asio::awaitable<std::optional<std::int64_t>> poll_uni_op(std::shared_ptr<ConnectionCore> c) {
  co_return c->poll_stream(true);
}

}  // namespace

// Example: origin Failure, application false, code 10 and an empty reason give "connection failed:
// transport code 10". An IdleTimeout origin returns "idle timeout" alone, ignoring code and
// reason.
std::string CloseInfo::describe() const {
  std::string who;
  switch (origin) {
    case Origin::Local:
      who = "closed locally";
      break;
    case Origin::Peer:
      who = "closed by peer";
      break;
    case Origin::IdleTimeout:
      return "idle timeout";
    case Origin::Failure:
      who = "connection failed";
      break;
  }
  std::string out = who + ": " + (application ? "application" : "transport") + " code " + std::to_string(code);
  if (!reason.empty()) out += " (" + reason + ")";
  return out;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<detail::Owner> owner, std::int64_t id) : owner_(std::move(owner)), id_(id) {}

// Releases this handle's own stream before taking over the other's. The moved-from handle keeps
// its id but has a null owner, so its destructor does nothing.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
  }
  return *this;
}

Stream::~Stream() { release(); }

// Moving owner_ out makes a second release a no-op. The lambda also holds `owner`, so Owner's
// destructor cannot post the connection's close ahead of release_stream. Since both are posted to
// the same strand, release_stream runs first.
void Stream::release() {
  if (!owner_) return;
  auto owner = std::move(owner_);
  auto core = owner->core;
  asio::post(core->strand(), [owner, core, id = id_] { core->release_stream(id); });
}

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  if (!owner_) co_return tl::unexpected(invalid_handle());
  auto c = owner_->core;
  co_return co_await run_on(c->strand(), c->read_some(id_, out));
}

// Built on read_some, so it may hop to the strand several times. Example: for a 10-byte span,
// reads of 4 and then 0 give UnexpectedEnd with "stream ended after 4 of 10 bytes"; the 4 bytes
// stay in `out`. An empty span returns success at once, even on an empty handle.
asio::awaitable<Result<void>> Stream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await read_some(out.subspan(done));
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0)
      co_return tl::unexpected(Error{ErrorKind::UnexpectedEnd, "stream ended after " + std::to_string(done) + " of " +
                                                                   std::to_string(out.size()) + " bytes"});
    done += *n;
  }
  co_return Result<void>{};
}

// The span itself is handed to the core's coroutine, unlike send_datagram, which copies the bytes
// first.
asio::awaitable<Result<void>> Stream::write(std::span<const std::uint8_t> data) {
  if (!owner_) co_return tl::unexpected(invalid_handle());
  auto c = owner_->core;
  co_return co_await run_on(c->strand(), c->write(id_, data));
}

asio::awaitable<Result<void>> Stream::finish() {
  if (!owner_) co_return tl::unexpected(invalid_handle());
  auto c = owner_->core;
  co_return co_await run_on(c->strand(), finish_op(c, id_));
}

asio::awaitable<void> Stream::reset(std::uint64_t code) {
  if (!owner_) co_return;
  auto c = owner_->core;
  co_await run_on(c->strand(), reset_op(c, id_, code));
}

asio::awaitable<void> Stream::stop_reading(std::uint64_t code) {
  if (!owner_) co_return;
  auto c = owner_->core;
  co_await run_on(c->strand(), stop_op(c, id_, code));
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}

// These three accessors need a valid handle: they dereference owner_ without checking it.
const Strand& Connection::executor() const { return owner_->core->strand(); }

asio::ip::udp::endpoint Connection::remote_endpoint() const { return owner_->core->remote(); }

// Returns alpn_, which after_io fills in once the handshake has completed.
std::string Connection::alpn() const { return owner_->core->alpn(); }

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::receive_datagram() {
  if (!owner_) co_return tl::unexpected(invalid_handle());
  auto c = owner_->core;
  co_return co_await run_on(c->strand(), c->receive_datagram());
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> Connection::poll_datagram() {
  if (!owner_) co_return std::nullopt;
  auto c = owner_->core;
  co_return co_await run_on(c->strand(), poll_datagram_op(c));
}

// The copy is made before the hop, and the core receives an owned vector to queue.
asio::awaitable<Result<void>> Connection::send_datagram(std::span<const std::uint8_t> data) {
  if (!owner_) co_return tl::unexpected(invalid_handle());
  auto c = owner_->core;
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  co_return co_await run_on(c->strand(), c->send_datagram(std::move(copy)));
}

asio::awaitable<std::size_t> Connection::max_datagram_size() {
  if (!owner_) co_return 0;
  auto c = owner_->core;
  co_return co_await run_on(c->strand(), max_datagram_op(c));
}

// The core hands back only a stream id. The Stream is built here and shares this connection's
// Owner, so an open stream keeps the connection alive.
asio::awaitable<Result<Stream>> Connection::accept_uni() {
  if (!owner_) co_return tl::unexpected(invalid_handle());
  auto c = owner_->core;
  auto id = co_await run_on(c->strand(), c->accept_stream(true));
  if (!id) co_return tl::unexpected(id.error());
  co_return Stream(owner_, *id);
}

asio::awaitable<Result<Stream>> Connection::accept_bidi() {
  if (!owner_) co_return tl::unexpected(invalid_handle());
  auto c = owner_->core;
  auto id = co_await run_on(c->strand(), c->accept_stream(false));
  if (!id) co_return tl::unexpected(id.error());
  co_return Stream(owner_, *id);
}

// Returns nothing both on an empty handle and when no peer-opened unidirectional stream is
// waiting.
asio::awaitable<std::optional<Stream>> Connection::poll_uni() {
  if (!owner_) co_return std::nullopt;
  auto c = owner_->core;
  auto id = co_await run_on(c->strand(), poll_uni_op(c));
  if (!id) co_return std::nullopt;
  co_return std::optional<Stream>(std::in_place, owner_, *id);
}

asio::awaitable<Result<Stream>> Connection::open_bidi() {
  if (!owner_) co_return tl::unexpected(invalid_handle());
  auto c = owner_->core;
  auto id = co_await run_on(c->strand(), c->open_stream(false));
  if (!id) co_return tl::unexpected(id.error());
  co_return Stream(owner_, *id);
}

asio::awaitable<Result<Stream>> Connection::open_uni() {
  if (!owner_) co_return tl::unexpected(invalid_handle());
  auto c = owner_->core;
  auto id = co_await run_on(c->strand(), c->open_stream(true));
  if (!id) co_return tl::unexpected(id.error());
  co_return Stream(owner_, *id);
}

asio::awaitable<void> Connection::close(std::uint64_t code, std::string reason) {
  if (!owner_) co_return;
  auto c = owner_->core;
  co_await run_on(c->strand(), close_op(c, code, std::move(reason)));
}

// On an empty handle, returns a default CloseInfo (Local, application code 0) at once.
asio::awaitable<CloseInfo> Connection::wait_closed() {
  if (!owner_) co_return CloseInfo{};
  auto c = owner_->core;
  co_return co_await run_on(c->strand(), c->wait_closed());
}

// Does not hop to the strand: the core keeps a mutex-guarded copy of the close info for this call.
std::optional<CloseInfo> Connection::close_reason() const {
  if (!owner_) return std::nullopt;
  return owner_->core->close_reason();
}

}  // namespace platform::quic
