/*
 * Turns a DXtrade base address into the push-stream WebSocket address, opens that stream and
 * collects the platform's initial state, then feeds live events to a receiver from a thread of its
 * own. handshake() opens a PushConnection, reads frames for a collecting window and folds their
 * messages into an AppState, handing the still-open connection on in the Handshake. stream() takes
 * that connection over in a new thread that reads frames, turns them into BrokerEvents for an
 * EventSender, sends keep-alive pings and gives up after a silent spell. DxTradeStreamer::start()
 * joins the two ends: it makes the event channel and starts stream() with the connection and the
 * shared SessionStop, which can interrupt the read from another thread.
 */
#include "tessiv_core/dxtrade/push_stream.hpp"

#include <algorithm>

#include <platform/text/ascii.hpp>

#include "push_connection.hpp"
#include "session_stop.hpp"
#include "tessiv_core/dxtrade/messages.hpp"
#include "url.hpp"

namespace tessiv_core::dxtrade {

namespace ws {

namespace {

using Clock = std::chrono::steady_clock;

// Where `from` (lower case) occurs in `text` in any letter case, from `at` on.
std::size_t find_any_case(const std::string& text, std::string_view from, std::size_t at) {
  // Tries each start position where `from` still fits; a `from` longer than `text` gives npos at
  // once.
  for (; at + from.size() <= text.size(); ++at) {
    bool same = true;
    // Only `text` is lowered, so `from` must already be lower case: "HTTPS" in the text matches
    // "https", but an upper-case pattern would match no letters.
    for (std::size_t i = 0; i < from.size() && same; ++i) same = platform::text::ascii_lower(text[at + i]) == from[i];
    if (same) return at;
  }
  return std::string::npos;
}

// Schemes are case-insensitive: "HTTPS://" is rewritten as "https://" is.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = find_any_case(text, from, 0); at != std::string::npos;
       at = find_any_case(text, from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string push_url(const std::string& base_url) {
  // Every occurrence of either scheme is rewritten, not only the leading one.
  const std::string address = replace_all(replace_all(base_url, "https://", "wss://"), "http://", "ws://");
  // The connector path and its fixed query are appended unchanged; nothing in base_url is encoded.
  return address +
         "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
         "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
         "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new"
         "&guest-mode=false";
}

void apply_message(AppState& state, DxTradeMessage message) {
  // One message may yield several broker events; they are applied to the state in the order
  // produced.
  for (auto& event : std::move(message).into_broker_events()) state.apply(std::move(event));
}

void close(PushConnectionPtr connection) {
  // A null pointer is ignored, so callers can pass a connection that was never opened or was
  // already handed on.
  if (connection) connection->close();
}

Result<Handshake> handshake(const std::string& base_url, const std::string& cookie_header, const PushTimings& timings,
                            const std::optional<std::string>& ca_file) {
  OpenRequest req;
  req.url = push_url(base_url);
  // The Host header is the authority of the http(s) base address; a base that split_url cannot
  // take fails before any connection is tried.
  auto parts = platform::text::split_url(base_url);
  if (!parts) return fail(Error::websocket(std::move(parts.error())));
  req.host_header = std::move(parts->authority);
  req.cookie = cookie_header;
  // The Origin is the base address as given, not the rewritten ws(s) one.
  req.origin = base_url;
  req.ca_file = ca_file;
  req.timeout = timings.open_timeout;
  // Values are checked before connecting: a CR or LF would end a header line early and a NUL would
  // cut it. The view is built with length 3 so the NUL is part of the set.
  for (const auto* value : {&req.host_header, &req.cookie, &req.origin}) {
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(Error::websocket("Failed to build WS request: header value holds CR, LF or NUL"));
    }
  }
  auto opened = PushConnection::open(req);
  if (!opened) return fail(Error::websocket(opened.error()));
  PushConnectionPtr conn = std::move(*opened);

  Handshake out;
  // Each read waits at most collect_read_timeout, so the deadline is rechecked at least that often
  // and collecting may overrun it by up to one read timeout.
  auto deadline = Clock::now() + timings.collect_window;
  bool after_accounts = false;
  std::size_t messages = 0;
  std::string text;
  for (;;) {
    if (Clock::now() > deadline) break;
    const auto r = conn->read(timings.collect_read_timeout, text);
    // A quiet spell or a non-text frame just leads to the next read until the deadline.
    if (r == PushConnection::Read::Timeout || r == PushConnection::Read::Other) continue;
    if (r == PushConnection::Read::Failed) {
      conn->close();
      return fail(Error::websocket("push stream failed while collecting the initial state: " + text));
    }
    // A close after at least one message ends collecting normally with what has arrived; a close
    // before any message is a failure.
    if (r == PushConnection::Read::Closed) {
      if (messages == 0) {
        conn->close();
        return fail(Error::websocket("push stream closed before sending any message"));
      }
      break;
    }
    ParsedFrame frame = parse_atmosphere_frame(text);
    // Until the accounts arrive each frame's tracking id replaces the previous one; afterwards one
    // is taken only if none was seen yet.
    if (frame.tracking_id && (!after_accounts || out.tracking_id.empty())) out.tracking_id = *frame.tracking_id;
    bool saw_accounts = false;
    for (auto& message : frame.messages) {
      ++messages;
      saw_accounts = saw_accounts || std::holds_alternative<DxTradeMessage::Accounts>(message.value);
      apply_message(out.state, std::move(message));
    }
    // The first frame with accounts resets the deadline to window_after_accounts from now, which
    // may shorten or lengthen the wait; later account frames leave it alone.
    if (saw_accounts && !after_accounts) {
      after_accounts = true;
      deadline = Clock::now() + timings.window_after_accounts;
    }
  }
  // A window that ends without any message still counts as connected, with an empty state.
  out.state.set_status("Connected");
  out.state.set_connected(true);
  out.connection = std::move(conn);
  return out;
}

namespace {

// Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Why a read ended the stream, in words a trader can read.
std::string lost_reason(PushConnection::Read r, const std::string& text) {
  // For Closed, `text` already holds the close code and any reason from read(), e.g. "1001: going
  // away".
  if (r == PushConnection::Read::Closed) return "push stream closed by the platform (" + text + ")";
  // No close frame: what a browser reports as close code 1006.
  static constexpr std::string_view kEnded[] = {"End of file", "end of stream", "stream truncated",
                                                "Connection reset by peer", "Broken pipe"};
  // Failures whose text contains one of these phrases are labelled 1006; any other failure keeps
  // its own message.
  for (auto e : kEnded) {
    if (text.find(e) != std::string::npos) return "push stream closed by the platform (1006): " + text;
  }
  return "push stream failed: " + text;
}

}  // namespace

std::thread stream(PushConnectionPtr connection, EventSender events, const PushTimings& timings,
                   std::shared_ptr<SessionStop> stop) {
  return std::thread([conn = std::move(connection), events = std::move(events), timings,
                      stop = std::move(stop)]() mutable {
    using Clock = PushConnection::Clock;
    // Each timing is held to at least 1 ms, so a zero or negative setting cannot make the silence
    // limit trip at once or the ping condition hold on every pass.
    const auto read_timeout = std::max(timings.stream_read_timeout, std::chrono::milliseconds(1));
    const auto ping_after = std::max(timings.keepalive_ping_after, std::chrono::milliseconds(1));
    const auto limit = std::max(timings.keepalive_limit, std::chrono::milliseconds(1));
    // Attaching lets the session's stop interrupt the blocking read from another thread; it is
    // detached again before the connection is closed.
    if (stop) stop->attach(conn.get());
    std::optional<std::string> lost;
    std::string text;
    auto idle_due = Clock::now() + read_timeout;
    // min() marks that no ping has been sent yet.
    auto last_ping = Clock::time_point::min();
    for (;;) {
      const auto now = Clock::now();
      const auto quiet_since = conn->last_arrival();
      // Silence is measured from the last arrival of any frame, pongs included, so answered pings
      // keep the link alive; after `limit` of silence it counts as lost.
      if (now - quiet_since >= limit) {
        lost = "push stream silent: nothing from the platform for " + seconds_text(limit) +
               ", keep-alive pings unanswered";
        break;
      }
      // A ping goes out once the link has been quiet for ping_after and the previous ping, if any,
      // is at least ping_after old, so at most one per ping_after.
      if (now - quiet_since >= ping_after && (last_ping == Clock::time_point::min() || now - last_ping >= ping_after)) {
        conn->ping();
        last_ping = now;
      }
      auto next_ping =
          std::max(quiet_since, last_ping == Clock::time_point::min() ? quiet_since : last_ping) + ping_after;
      // The read wakes at the earliest of the idle-event time, the silence limit and the next ping
      // time. Example: last arrival t, last ping t+10 s, ping_after 10 s, limit 30 s, idle due
      // t+15 s, now t+12 s: next ping t+20 s, wake t+15 s, wait 3001 ms.
      const auto wake = std::min({idle_due, quiet_since + limit, next_ping});
      // The extra millisecond makes the read end at or just after `wake` rather than just before
      // it; the 1 ms floor turns a wake time already passed into a short wait instead of zero or
      // negative.
      const auto wait =
          std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now) + std::chrono::milliseconds(1),
                   std::chrono::milliseconds(1));
      const auto r = conn->read(wait, text);
      // Interrupted means the session was stopped: the loop ends without a lost-connection event.
      if (r == PushConnection::Read::Interrupted) break;
      if (r == PushConnection::Read::Timeout) {
        // Idle goes out only once read_timeout has passed since the last frame or last Idle; other
        // timeouts just let the loop ping or check silence.
        if (Clock::now() >= idle_due) {
          idle_due = Clock::now() + read_timeout;
          // A refused send means the receiver is gone; the stream ends quietly.
          if (!events.send(BrokerEvent::Idle{})) break;
        }
        continue;
      }
      // Only Closed and Failed reach here; both end the stream with a reason.
      if (r != PushConnection::Read::Text && r != PushConnection::Read::Other) {
        lost = lost_reason(r, text);
        break;
      }
      // Any frame, text or not, postpones the next Idle event.
      idle_due = Clock::now() + read_timeout;
      // A receiver that went away ends the stream at the next frame too, even one without any
      // event (a heartbeat): a platform that keeps sending would otherwise keep it open.
      if (events.is_closed()) break;
      if (r == PushConnection::Read::Other) continue;
      bool receiver_gone = false;
      // Events go out in frame order; the first refused send stops both loops and the rest of the
      // frame is dropped.
      for (auto& message : parse_atmosphere_frame(text).messages) {
        for (auto& event : std::move(message).into_broker_events()) {
          if (!events.send(std::move(event))) {
            receiver_gone = true;
            break;
          }
        }
        if (receiver_gone) break;
      }
      if (receiver_gone) break;
    }
    // A link that ended by itself is announced, unless the session was stopped meanwhile: that
    // is an ordinary disconnect.
    if (lost) {
      if (stop) {
        stop->send_unless_stopped(events, BrokerEvent::ConnectionLost{*lost});
      } else {
        events.send(BrokerEvent::ConnectionLost{*lost});
      }
    }
    if (stop) stop->detach();
    // The connection is closed on this thread whatever ended the loop.
    conn->close();
  });
}

}  // namespace ws

DxTradeStreamer::DxTradeStreamer(ws::PushConnectionPtr connection, const PushTimings& timings,
                                 std::shared_ptr<SessionStop> stop)
    : connection_(std::move(connection)), timings_(timings), stop_(std::move(stop)) {}

DxTradeStreamer::~DxTradeStreamer() = default;

// Rvalue-qualified: the connection and the stop move into the feeder thread, leaving this streamer
// without them. The returned EventStream owns both the receiver and that thread.
Result<EventStream> DxTradeStreamer::start() && {
  auto [sender, receiver] = make_event_channel();
  std::thread feeder = ws::stream(std::move(connection_), std::move(sender), timings_, std::move(stop_));
  return EventStream{std::move(receiver), std::move(feeder)};
}

}  // namespace tessiv_core::dxtrade
