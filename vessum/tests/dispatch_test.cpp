/*
 * Tests relay::dispatch_l2_message, which turns each L2Message kind into records on the feed
 * channels, and the gap warnings of relay::track_sequence. Each test makes channels with
 * make_feed_channels, dispatches into the sender side and reads the receiver side back with
 * try_receive, so only records already queued are compared. The bool a dispatch returns is checked
 * against which receiver was dropped. The GapLog fixture routes spdlog's default logger into a
 * string stream so each warning is compared as exact text, then restores the old logger.
 */
#include "relay_feed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace vessum;
using l2_types::L2Message;
using l2_types::SnapshotEntry;

namespace {

// Runs one dispatch to its end on a private io_context.
bool dispatch(L2Message msg, FeedSenders& s) {
  boost::asio::io_context ioc;
  std::optional<bool> stop;
  // Rethrows a coroutine exception out of run() so it fails the test; otherwise the handler keeps
  // the returned bool.
  boost::asio::co_spawn(ioc, relay::dispatch_l2_message(std::move(msg), s), [&](std::exception_ptr e, bool r) {
    if (e) std::rethrow_exception(e);
    stop = r;
  });
  ioc.run();
  // If the coroutine never completed, stop stays empty: a failure is recorded and false is
  // returned in place of a result.
  EXPECT_TRUE(stop.has_value()) << "dispatch did not finish";
  return stop.value_or(false);
}

template <typename T>
std::vector<T> drain(Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = rx.try_receive()) out.push_back(std::move(*v));
  return out;
}

L2Message depth_msg(std::int32_t op, std::string side) {
  return {L2Message::Depth{"ANY", 4, op, std::move(side), 10.25, 300, "ARCA"}};
}

// Operations 0, 1 and 2 pass through and any other value comes out as 1, so {-1, "bid"} expects 1.
// Only the exact text "bid" gives a bid; empty, upper-case, trailing-space and "sell" sides all
// become asks.
TEST(Dispatch, DepthOperationAndSide) {
  struct Case {
    std::int32_t op;
    std::string side;
    std::uint8_t want_op;
    bool want_ask;
  };
  const std::vector<Case> cases = {
      {0, "bid", 0, false}, {1, "bid", 1, false}, {2, "bid", 2, false}, {-1, "bid", 1, false},
      {3, "bid", 1, false}, {99, "ask", 1, true}, {0, "ask", 0, true},  {0, "", 0, true},
      {0, "BID", 0, true},  {0, "bid ", 0, true}, {0, "sell", 0, true},
  };
  // One channel pair serves every case; draining after each dispatch leaves exactly that case's
  // record to compare.
  auto [tx, rx] = make_feed_channels();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + " '" + c.side + "'");
    EXPECT_FALSE(dispatch(depth_msg(c.op, c.side), tx));
    EXPECT_EQ(drain(rx.depth), (std::vector<book::DepthUpdate>{{4, c.want_op, c.want_ask, 10.25, 300, "ARCA"}}));
  }
}

// Each kind reaches only its own receiver and loses its symbol. An LULD message keeps its two
// prices without the trailing field, and the connected flag stays false.
TEST(Dispatch, EachKindReachesItsChannel) {
  auto [tx, rx] = make_feed_channels();
  EXPECT_FALSE(dispatch({L2Message::Trade{"OTHER", "09:30:01", 1.5, 7, "N"}}, tx));
  EXPECT_FALSE(dispatch({L2Message::RtVolume{"X", 1000.0, 10.5}}, tx));
  EXPECT_FALSE(dispatch({L2Message::ContractInfo{"X", "X Corp", "Tech", "Software"}}, tx));
  EXPECT_FALSE(dispatch({L2Message::DepthStatus{"X", "depth halted"}}, tx));
  EXPECT_FALSE(dispatch({L2Message::Luld{"X", 11.0, 9.0, "A"}}, tx));
  EXPECT_EQ(drain(rx.trades), (std::vector<l2_types::TradeUpdate>{{"09:30:01", 1.5, 7, "N"}}));
  EXPECT_EQ(drain(rx.rt_volume), (std::vector<l2_types::RtVolumeUpdate>{{1000.0, 10.5}}));
  EXPECT_EQ(drain(rx.company_info), (std::vector<CompanyInfoRecord>{CompanyInfo{"X Corp", "Tech", "Software"}}));
  EXPECT_EQ(drain(rx.status), (std::vector<StatusRecord>{"depth halted"}));
  EXPECT_EQ(drain(rx.luld), (std::vector<luld::LuldUpdate>{{11.0, 9.0}}));
  EXPECT_TRUE(drain(rx.depth).empty());
  EXPECT_FALSE(rx.connected_flag->load());
}

// An empty snapshot queues nothing. Otherwise bid rows and then ask rows come out in order as
// operation 0, each side taken from the entry's own text rather than its list: the second bid
// entry says "ask" and becomes {1, 0, true, 10.1, 200, ""}.
TEST(Dispatch, SnapshotReplaysRowsAsInsertsInOrder) {
  auto [tx, rx] = make_feed_channels();
  EXPECT_FALSE(dispatch({L2Message::Snapshot{"X", {}, {}}}, tx));
  EXPECT_TRUE(drain(rx.depth).empty());
  std::vector<SnapshotEntry> bids = {{0, "bid", 10.0, 100, "A"}, {1, "ask", 10.1, 200, ""}};
  std::vector<SnapshotEntry> asks = {{0, "ask", 10.2, 300, "C"}};
  EXPECT_FALSE(dispatch({L2Message::Snapshot{"X", bids, asks}}, tx));
  EXPECT_EQ(drain(rx.depth),
            (std::vector<book::DepthUpdate>{
                {0, 0, false, 10.0, 100, "A"}, {1, 0, true, 10.1, 200, ""}, {0, 0, true, 10.2, 300, "C"}}));
}

// In this table the bool is true when the receiver for a single depth message, a trade or an RT
// volume record is gone. A snapshot with depth dropped, company info, status, LULD, and a trade
// with only depth dropped all give false.
TEST(Dispatch, DroppedReceivers) {
  struct Case {
    const char* name;
    std::function<void(FeedChannels&)> drop;
    L2Message msg;
    bool stop;
  };
  const std::vector<Case> cases = {
      {"depth", [](auto& c) { c.depth.reset(); }, depth_msg(1, "bid"), true},
      {"depth, snapshot",
       [](auto& c) { c.depth.reset(); },
       {L2Message::Snapshot{"X", {{0, "bid", 1, 1, ""}, {1, "bid", 1, 1, ""}}, {}}},
       false},
      {"trades", [](auto& c) { c.trades.reset(); }, {L2Message::Trade{"X", "t", 1, 1, ""}}, true},
      {"rt_volume", [](auto& c) { c.rt_volume.reset(); }, {L2Message::RtVolume{"X", 1, 1}}, true},
      {"company_info", [](auto& c) { c.company_info.reset(); }, {L2Message::ContractInfo{"X", "a", "b", "c"}}, false},
      {"status", [](auto& c) { c.status.reset(); }, {L2Message::DepthStatus{"X", "m"}}, false},
      {"luld", [](auto& c) { c.luld.reset(); }, {L2Message::Luld{"X", 1, 2, std::nullopt}}, false},
      {"depth dropped, trade still flows",
       [](auto& c) { c.depth.reset(); },
       {L2Message::Trade{"X", "t", 1, 1, ""}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_feed_channels();
    c.drop(rx);
    EXPECT_EQ(dispatch(c.msg, tx), c.stop);
  }
}

TEST(Dispatch, SendWaitsForRoomInsteadOfDropping) {
  // A full depth channel holds the dispatch until the consumer reads.
  auto [tx, rx] = make_feed_channels();
  for (std::size_t i = 0; i < capacity::depth; ++i) {
    book::DepthUpdate u{static_cast<std::int32_t>(i), 0, false, 1.0, 1, ""};
    ASSERT_EQ(tx.depth.try_send(u), platform::runtime::TrySend::Sent);
  }
  boost::asio::io_context ioc;
  std::optional<bool> stop;
  boost::asio::co_spawn(ioc, relay::dispatch_l2_message(depth_msg(0, "ask"), tx),
                        [&](std::exception_ptr, bool r) { stop = r; });
  // poll() runs only handlers that are ready, so the dispatch, parked on the full channel, has not
  // completed.
  ioc.poll();
  EXPECT_FALSE(stop.has_value());
  EXPECT_EQ(rx.depth.try_receive()->position, 0);
  // The parked send now completes: the channel is full again with the new record, and the result
  // is false.
  ioc.run();
  EXPECT_EQ(stop, false);
  EXPECT_EQ(rx.depth.size(), capacity::depth);
}

class GapLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the previous default logger for TearDown; otherwise later tests would write into this
    // fixture's stream after it is destroyed.
    previous_ = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %n %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }
  std::string lines() {
    auto s = out_.str();
    out_.str("");
    return s;
  }
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A warning comes only when seq is past last + 1, counting seq - last - 1 in unsigned arithmetic.
// For example, 500 to 505 gives 4, and from the maximum value 3 gives 3. A last of 0, a step back
// or a repeat writes nothing. Each call leaves last equal to seq.
TEST_F(GapLog, WarnsOnForwardGapsOnly) {
  struct Step {
    std::uint64_t last, seq;
    std::uint64_t missed;  // 0: nothing written
  };
  const std::vector<Step> steps = {
      {0, 500, 0},
      {500, 501, 0},
      {500, 505, 4},
      {505, 400, 0},
      {400, 400, 0},
      {0, 9, 0},
      {std::numeric_limits<std::uint64_t>::max(), 0, 0},  // wraps: the next number
      {std::numeric_limits<std::uint64_t>::max(), 3, 3},  // wraps: 0, 1 and 2 missed
  };
  auto line = [](const char* target, const char* what, const Step& s) {
    if (s.missed == 0) return std::string();
    return "warning " + std::string(target) + " " + what + ": " + std::to_string(s.missed) +
           " messages missed (last=" + std::to_string(s.last) + ", got=" + std::to_string(s.seq) + ")\n";
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.last) + " -> " + std::to_string(s.seq));
    std::uint64_t last = s.last;
    relay::track_sequence(s.seq, last, relay::Log("vessum::quic_client"), "L2 QUIC seq gap");
    EXPECT_EQ(last, s.seq);
    EXPECT_EQ(lines(), line("vessum::quic_client", "L2 QUIC seq gap", s));
    last = s.last;
    // The same step runs again with the WebSocket target and label, last reset in between, so both
    // callers share count and format.
    relay::track_sequence(s.seq, last, relay::Log("vessum::ws_client"), "L2 seq gap");
    EXPECT_EQ(last, s.seq);
    EXPECT_EQ(lines(), line("vessum::ws_client", "L2 seq gap", s));
  }
}

}  // namespace
