// The tunnel's shared QUIC connection: made, authenticated, reused, replaced and shut.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <platform/text/json_text.hpp>

#include "control_reply.hpp"
#include "platform/quic/client.hpp"
#include "platform/runtime/interval.hpp"
#include "quic_client_control.hpp"
#include "tunnel_internal.hpp"

namespace vessum::tunnel_client {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
namespace quic = platform::quic;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

tl::unexpected<SessionError> failed(std::string message, std::string cause = {}) {
  return tl::unexpected(SessionError{std::move(message), std::move(cause)});
}

// A new connection to the relay, authenticated with the API key.
// Awaited at once by ensure_connection, whose caller owns the state.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
awaitable<tl::expected<SharedConnection, SessionError>> connect_and_auth(Shared& shared) {
  auto ex = co_await asio::this_coro::executor;
  auto target = quic_client::resolve_quic_url(shared.quic_url);
  if (!target) co_return failed(target.error());
  log(spdlog::level::info, "Tunnel connecting to {} ({})", shared.quic_url,
      quic_client::endpoint_text(target->addresses.front()));
  quic::ClientConfig config{target->server_name, std::string(kAlpn), shared.tls.extra_ca_file,
                            shared.options.transport};
  auto connected = co_await quic::connect_first(ex, target->addresses, std::move(config));
  if (!connected) co_return failed(connected.error().message);
  quic::Connection conn = std::move(*connected);
  log(spdlog::level::info, "Tunnel QUIC connected to {}", quic_client::endpoint_text(conn.remote_endpoint()));

  auto control = co_await conn.open_bidi();
  if (!control) co_return failed(control.error().message);
  const std::string auth = quic_client::auth_line(shared.api_key);
  if (auto w = co_await control->write(bytes_of(auth)); !w) co_return failed(w.error().message);
  auto reply = co_await read_reply(*control, shared.options.reply_timeout, "Tunnel auth reply");
  if (!reply) co_return failed(reply.error());
  if (!control_reply_accepted(*reply, kOkToken))
    co_return failed("Tunnel auth failed: " + reply_text(std::move(*reply), shared.api_key));
  log(spdlog::level::info, "Tunnel authenticated with {}", shared.quic_url);
  co_return SharedConnection{std::move(conn), std::move(*control)};
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

std::string service_line(std::string_view service) { return "{\"service\":" + platform::text::json::string_literal(service) + "}\n"; }

std::string reply_text(std::string reply, std::string_view api_key) {
  if (api_key.empty()) return reply;
  for (auto at = reply.find(api_key); at != std::string::npos; at = reply.find(api_key, at + 3))
    reply.replace(at, api_key.size(), "***");
  return reply;
}

void Refusals::record(std::string text) {
  std::lock_guard g(m_);
  latest_ = std::move(text);
}

std::optional<std::string> Refusals::latest() const {
  std::lock_guard g(m_);
  return latest_;
}

// Awaited at once: read_reply by connect_and_auth and run_session, which hold the stream (the
// line read ends before the race returns); ensure_connection by run_session and shut_slot by the
// accept loop, which own the state through its shared pointer.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
awaitable<tl::expected<std::string, std::string>> read_reply(quic::Stream& stream, std::chrono::milliseconds limit,
                                                             std::string_view what) {
  auto raced = co_await (quic_client::read_line(stream) || platform::runtime::sleep_for(limit));
  if (raced.index() == 1) co_return tl::unexpected(std::string(what) + " timed out");
  co_return std::move(std::get<0>(raced));
}

awaitable<tl::expected<quic::Connection, SessionError>> ensure_connection(Shared& shared) {
  // Held across the whole connect: connections arriving meanwhile wait, then reuse its result.
  auto slot = co_await shared.slot.lock();
  if (slot->shut) co_return failed("Tunnel is shut down");
  if (slot->current && !slot->current->conn.close_reason()) co_return slot->current->conn;
  if (slot->current) log(spdlog::level::info, "Tunnel QUIC connection lost, reconnecting...");
  auto made = co_await connect_and_auth(shared);
  if (!made) co_return tl::unexpected(std::move(made.error()));  // the slot stays as it was
  quic::Connection conn = made->conn;
  // The replaced connection and its control stream are freed together.
  slot->current = std::move(*made);
  co_return conn;
}

awaitable<void> shut_slot(Shared& shared) {
  std::optional<SharedConnection> last;
  {
    auto slot = co_await shared.slot.lock();  // behind a connect under way
    slot->shut = true;
    last = std::move(slot->current);
    slot->current.reset();
  }
  if (last) {
    const std::string reason = "shutdown";
    co_await last->conn.close(0, reason);
  }
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace vessum::tunnel_client
