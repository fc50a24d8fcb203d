// The whole road of a recorded push session: frames -> messages -> broker events -> AppState ->
// the page's snapshot text, compared with a golden file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tessiv_core/dxtrade/messages.hpp"
#include "tessiv_core/snapshot.hpp"
#include "tessiv_core/state.hpp"
#include "test_paths.hpp"

namespace dx = tessiv_core::dxtrade;

namespace {

std::string read_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(TESSIV_TEST_DATA_DIR) / "dxtrade" / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(DxPushSession, FramesToSnapshot) {
  std::istringstream frames(read_file("push_session.txt"));
  tessiv_core::AppState state;
  std::string tracking_id;
  std::size_t messages = 0, events = 0;
  for (std::string frame; std::getline(frames, frame);) {
    auto parsed = dx::parse_atmosphere_frame(frame);
    if (parsed.tracking_id && tracking_id.empty()) tracking_id = *parsed.tracking_id;
    for (auto& m : parsed.messages) {
      ++messages;
      for (auto& e : std::move(m).into_broker_events()) {
        ++events;
        state.apply(std::move(e));
      }
    }
  }
  state.set_status("Connected");
  state.set_connected(true);

  EXPECT_EQ(tracking_id, "5f0c2a9e-7b1d-4c3e-9a8f-0123456789ab");
  EXPECT_EQ(messages, 15u);  // every message of the session, the damaged and unknown ones included
  EXPECT_EQ(events, 11u);
  std::string golden = read_file("push_session_snapshot.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(tessiv_core::snapshot_text(state), golden);
}
