/*
 * Tests the shell's Reply, the JSON envelope, invoke-message parsing, the main-thread queue and
 * the in-memory shell. Each Reply test records into a Recorded through a sink that captures it by
 * reference. The Recorded must therefore outlive the Reply, because the Reply's destructor may
 * still call the sink.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "json_text.hpp"
#include "main_queue.hpp"
#include "platform/shell/memory_shell.hpp"

using namespace platform::shell;

namespace {
struct Recorded {
  int calls = 0;
  bool ok = false;
  std::string text;
};
Reply recording(Recorded& r) {
  return Reply([&r](bool ok, std::string text) {
    ++r.calls;
    r.ok = ok;
    r.text = std::move(text);
  });
}
}  // namespace

TEST(Reply, AnswersOnceAndNeverLeavesTheCallPending) {
  Recorded first;
  {
    Reply reply = recording(first);
    reply.resolve("{\"a\":1}");
    // Both late answers are ignored, because the first resolve emptied the sink; leaving the scope
    // calls nothing either.
    reply.reject("late");
    reply.resolve("2");
    EXPECT_TRUE(reply.answered());
  }
  EXPECT_EQ(first.calls, 1);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.text, "{\"a\":1}");

  Recorded not_json;
  // The temporary Reply is destroyed at the end of this statement; calls staying at 1 shows that
  // its destructor did not answer again.
  recording(not_json).resolve("{broken");
  EXPECT_EQ(not_json.calls, 1);
  EXPECT_FALSE(not_json.ok);

  Recorded dropped;
  { Reply reply = recording(dropped); }
  EXPECT_EQ(dropped.calls, 1);
  EXPECT_FALSE(dropped.ok);

  Recorded replaced, moved;
  Reply a = recording(replaced);
  Reply b = recording(moved);
  a = std::move(b);  // the call a held must not be lost silently
  EXPECT_EQ(replaced.calls, 1);
  EXPECT_FALSE(replaced.ok);
  a.resolve("null");
  EXPECT_EQ(moved.calls, 1);
  EXPECT_TRUE(moved.ok);
}

TEST(ReplyEnvelope, CarriesAwkwardTextIntact) {
  // A quote, a backslash, a script end tag, the two Unicode line and paragraph separators, and a
  // newline: each must come back unchanged after parsing.
  const std::string awkward = "q\"uote \\ back </script> line\u2028sep\u2029 \n end";
  auto err = nlohmann::json::parse(reply_envelope(false, awkward));
  EXPECT_EQ(err["ok"], false);
  EXPECT_EQ(err["error"], awkward);

  // The ok branch takes JSON text, so the value is serialized first.
  const std::string value = nlohmann::json(awkward).dump();
  auto ok = nlohmann::json::parse(reply_envelope(true, value));
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["value"], awkward);
}

TEST(InvokeMessage, AcceptsOnlyNameAndArgumentObject) {
  struct Case {
    std::string text;
    bool ok;
    std::string command;
  };
  // The rejected cases are arguments that are an array or broken JSON, arguments sent as an object
  // instead of a string, a message that is not an array, a missing element, and text that is not
  // JSON.
  const Case cases[] = {
      {R"(["get_version","{}"])", true, "get_version"},
      {R"(["save","{\"k\":[1,2]}"])", true, "save"},
      {R"(["save","[1]"])", false, ""},
      {R"(["save","{"])", false, ""},
      {R"(["save",{}])", false, ""},
      {R"({"cmd":"save"})", false, ""},
      {R"(["save"])", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    auto m = parse_invoke_message(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (m && c.ok) {
      EXPECT_EQ(m->command, c.command);
    }
  }
  auto m = parse_invoke_message(R"(["x","{\"b\":1,\"a\":2}"])");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->args_json, R"({"b":1,"a":2})");  // handed on as sent, key order kept
}

TEST(MainQueue, RunsEverythingInIssueOrder) {
  int wakes = 0;
  MainQueue queue([&] { ++wakes; });
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::pair<int, int>> seen;  // touched only while draining on this thread
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread posts its own index and a running count, so the order within each thread can
      // be checked after the drain.
      for (int i = 0; i < kEach; ++i) queue.post([&seen, t, i] { seen.emplace_back(t, i); });
    });
  }
  for (auto& th : threads) th.join();
  queue.drain();
  ASSERT_EQ(seen.size(), std::size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);
  EXPECT_GE(wakes, 1);

  // What a closure posts runs after what was already queued.
  std::string order;
  queue.post([&] {
    order += 'a';
    queue.post([&] { order += 'c'; });
  });
  queue.post([&] { order += 'b'; });
  queue.drain();
  // 'c' was posted during the drain and still ran in that same drain, after 'b'.
  EXPECT_EQ(order, "abc");
}

TEST(MemoryShell, RecordsEventsWindowsStateAndAnswers) {
  auto shell = std::make_shared<MemoryShell>();
  EXPECT_TRUE(shell->emit("ev", "null"));
  // emit refuses a payload that is not JSON, and after fail_emit it fails with the given text;
  // neither attempt is recorded.
  EXPECT_FALSE(shell->emit("ev", "{oops"));
  shell->fail_emit("no pages");
  EXPECT_EQ(shell->emit("ev", "1").error(), "no pages");
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].payload_json, "null");

  auto w = shell->get_window("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(shell->get_window("other"));
  EXPECT_TRUE(w->set_title("t"));
  EXPECT_EQ(shell->title("main"), "t");
  EXPECT_TRUE(w->close());
  EXPECT_TRUE(shell->closed("main"));
  EXPECT_FALSE(w->set_title("after close"));
  EXPECT_FALSE(shell->get_window("main"));

  EXPECT_TRUE(shell->manage(std::make_shared<int>(1)));
  EXPECT_FALSE(shell->manage(std::make_shared<int>(2)));  // the first registration stays
  EXPECT_EQ(*shell->state<int>(), 1);
  EXPECT_FALSE(shell->state<double>());

  auto call = shell->call("cmd", R"({"a":1})");
  // The reply is answered from another thread, and the answer is read through the call's future.
  std::thread([reply = std::move(call.invocation.reply)]() mutable { reply.resolve("42"); }).join();
  auto answer = call.answer.get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "42");
}
