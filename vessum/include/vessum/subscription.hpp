#pragma once
// What a relay client is asked to stream, and what it hands back.
//
//   auto started = vessum::ws_client::subscribe(rt.executor(), vessum::Subscription{...});
//   auto started = vessum::quic_client::subscribe(rt.executor(), vessum::Subscription{...});
//
// Both clients take the same record and answer the same shape: either the running feed (its six
// receivers, its connected flag and the handle of its task) or the text of why nothing was
// started. The task ends when the shutdown signal is set (or its sender is dropped), or when a
// depth, trade or RT-volume receiver is dropped; on its end it drops the senders, so every
// receiver sees its channel closed. A service that replaces a feed sets the old feed's shutdown
// signal and awaits `task.join()` before it subscribes again.
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "vessum/feed_channels.hpp"
#include "vessum/relay_tls.hpp"

namespace vessum {

struct Subscription {
  std::string url;                                  // ws://, wss:// (WebSocket client) or quic:// (QUIC client)
  std::string symbol;                               // used exactly as given (the caller trims and upper-cases it)
  std::optional<std::string> api_key;               // never logged; refused over ws:// to a remote host
  bool luld_enabled = false;                        // also subscribe to the symbol's LULD bands
  bool l1_only = false;                             // level-1 feed: no depth records are delivered
  platform::runtime::WatchReceiver<bool> shutdown;  // true (or the sender dropped) ends the feed
  RelayTls tls;                                     // further trust anchors for wss:// and QUIC
};

struct RunningFeed {
  FeedChannels channels;
  platform::runtime::TaskHandle task;  // the feed's task: join() waits for its end
};

// The running feed, or why the start was refused (a text fit for the user and the log; it never
// holds the API key). A refused start starts nothing and logs one warning.
using Started = tl::expected<RunningFeed, std::string>;

}  // namespace vessum
