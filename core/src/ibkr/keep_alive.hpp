// Whether TWS still answers, watched for the whole life of a session.
#pragma once

#include <memory>

#include "tessiv_core/ibkr/session.hpp"

namespace tessiv_core::ibkr {

// Starts the session's keep-alive thread: after options.keep_alive_idle without anything from
// TWS it asks TWS the time; when nothing at all arrives within options.keep_alive_limit of
// asking, TWS no longer answers. Then it holds back the connection's orders, ends the session as
// lost (ConnectionLost "TWS not answering: ...") and gives the connection up, so whatever waits
// on TWS (a fetch, a search, a cancel's confirmation) ends at once with that reason instead of
// waiting out its own timeout. It runs from the connect on, whether or not the event threads
// run, and ends with the session (its stop, its loss, or its handle going away). `events` is an
// end of the session's channel, held so that the channel's end still means that every thread of
// the session has ended. An error when the system gives no thread.
Result<void> start_keep_alive(const std::shared_ptr<IbkrHandle>& handle, EventSender events,
                              const IbkrOptions& options);

}  // namespace tessiv_core::ibkr
