/*
 * Checks read_frame_envelopes, which cuts one pushed frame into envelopes and an optional tracking
 * id. Parts are separated by bars, and a number before a bar may give the length of the next
 * message in UTF-16 units. A length that fits lets a message keep bars inside it, and one that
 * does not fit leaves the plain split at bars. The tests compare the types and tracking id found,
 * and the troubleshooting lines written to push_debug.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessiv_core/dxtrade/push_debug.hpp"
#include "tessiv_core/dxtrade/frame.hpp"

namespace dx = tessiv_core::dxtrade;

namespace {

// Eight, four, four, four and twelve hexadecimal digits joined by dashes, the shape taken as a
// tracking id; kUpperId is the same in capitals.
const std::string kId = "a1b2c3d4-e5f6-7890-abcd-ef1234567890";
const std::string kUpperId = "A1B2C3D4-E5F6-7890-ABCD-EF1234567890";

// Joins pieces (GCC 12 warns falsely on some chains of std::string operator+).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out.append(p);
  return out;
}

std::vector<std::string> types_of(const dx::FrameEnvelopes& f) {
  std::vector<std::string> out;
  for (const auto& e : f.envelopes) out.push_back(e.type);
  return out;
}

// The envelopes of the frame split at every "|", with no regard to lengths.
std::vector<std::string> plain_split_types(std::string_view frame) {
  std::vector<std::string> out;
  // Each piece, the last one after the final bar included, is read as a frame on its own, so a
  // message with a bar inside is lost here.
  while (true) {
    const auto bar = frame.find('|');
    for (auto& t : types_of(dx::read_frame_envelopes(frame.substr(0, bar)))) out.push_back(t);
    if (bar == std::string_view::npos) return out;
    frame.remove_prefix(bar + 1);
  }
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  // Greedy match: each element of whole advances i when it equals the next wanted element of part,
  // so part must appear in order, with gaps allowed.
  std::size_t i = 0;
  for (const auto& w : whole) {
    if (i < part.size() && part[i] == w) ++i;
  }
  return i == part.size();
}

}  // namespace

TEST(DxFrame, CutsPartsAndFindsTrackingId) {
  // The INSTRUMENTS message holds "|" and characters of 2, 3 and 4 UTF-8 bytes; its length
  // prefix counts 74 UTF-16 units (79 bytes).
  const std::string instruments = R"({"type":"INSTRUMENTS","body":[{"symbol":"X|Y","description":"Café €|😀"}]})";
  struct Row {
    const char* name;
    std::string frame;
    std::optional<std::string> id;
    std::vector<std::string> types;
  };
  // Traced lengths: {"type":"A","body":1} is 21 units, so 21 measures it exactly and 22 takes in
  // the trailing bar. 26 covers 12 + 1 + 12 plus the bar, and 49 covers 12 + 1 + 36. In the byte
  // rows é is 2 bytes but 1 unit, so 21 reaches one past the message. 79 is the INSTRUMENTS byte
  // count, a length that does not fit, so that frame is split at the inner bars and INSTRUMENTS is
  // lost.
  const Row rows[] = {
      {"length, envelope, trailing bar", R"(21|{"type":"A","body":1}|)", std::nullopt, {"A"}},
      {"tracking id alone", kId, kId, {}},
      {"upper-case tracking id", kUpperId + "|", kUpperId, {}},
      {"36 digits are a length", cat({std::string(36, '7'), "|"}), std::nullopt, {}},
      {"second id-shaped part is no id", kId + "|" + kUpperId, kId, {}},
      {"one letter outside a-f", "g1b2c3d4-e5f6-7890-abcd-ef1234567890", std::nullopt, {}},
      {"empty frame", "", std::nullopt, {}},
      {"only bars", "|||", std::nullopt, {}},
      {"id, then messages", kId + "|21|{\"type\":\"A\",\"body\":1}12|{\"type\":\"B\"}", kId, {"A", "B"}},
      {"handshake form", "36|" + kId + "|30|X|", kId, {}},
      {"bar inside message kept by its length",
       "74|" + instruments + "|12|{\"type\":\"B\"}|",
       std::nullopt,
       {"INSTRUMENTS", "B"}},
      {"messages back to back", "74|" + instruments + "12|{\"type\":\"B\"}", std::nullopt, {"INSTRUMENTS", "B"}},
      {"bar inside message, no length: lost", instruments + "|12|{\"type\":\"B\"}", std::nullopt, {"B"}},
      {"byte count is no usable length: split", "79|" + instruments + "|12|{\"type\":\"B\"}|", std::nullopt, {"B"}},
      {"wrong length, no bar in message", R"(5|{"type":"A"}|)", std::nullopt, {"A"}},
      {"length past the end", R"(99|{"type":"A"})", std::nullopt, {"A"}},
      {"malformed message does not stop the rest",
       R"(12|{"type":"B"}|9|{"type":1}|12|{"type":"C"}|)",
       std::nullopt,
       {"B", "C"}},
      {"no prefixes at all", R"({"type":"A"}|{"type":"B"}|)", std::nullopt, {"A", "B"}},
      {"length stops inside a surrogate pair", "1|😀|12|{\"type\":\"B\"}", std::nullopt, {"B"}},
      {"white space around a measured message", "16|  {\"type\":\"A\"}\n |", std::nullopt, {"A"}},
      // Lengths that measure something else than one message: the measured text is split.
      {"length counts the trailing bar", R"(22|{"type":"A","body":1}|)", std::nullopt, {"A"}},
      {"one length over two messages", R"(26|{"type":"A"}|{"type":"B"}|)", std::nullopt, {"A", "B"}},
      {"length in bytes ends the frame", R"(21|{"type":"A","s":"é"}|)", std::nullopt, {"A"}},
      {"length in bytes before the next length",
       R"(21|{"type":"A","s":"é"}|12|{"type":"B"}|)",
       std::nullopt,
       {"A", "B"}},
      {"one length over a message and a tracking id", "49|{\"type\":\"A\"}|" + kId + "|", kId, {"A"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto f = dx::read_frame_envelopes(r.frame);
    EXPECT_EQ(f.tracking_id, r.id);
    EXPECT_EQ(types_of(f), r.types);
    // The cut by lengths only ever adds messages to what the plain split finds.
    EXPECT_TRUE(is_subsequence(plain_split_types(r.frame), types_of(f)));
  }
}

TEST(DxFrame, MeasuredMessageKeepsItsText) {
  const auto f =
      dx::read_frame_envelopes(R"(74|{"type":"INSTRUMENTS","body":[{"symbol":"X|Y","description":"Café €|😀"}]}|)");
  ASSERT_EQ(f.envelopes.size(), 1u);
  EXPECT_EQ(f.envelopes[0].body[0]["symbol"], "X|Y");
  EXPECT_EQ(f.envelopes[0].body[0]["description"], "Café €|😀");
}

TEST(DxFrame, TroubleshootingLines) {
  const std::string long_text = cat({std::string(199, 'x'), "é", "yz"});  // 202 characters
  const std::string long_json = cat({"{\"type\":", std::string(290, ' '), "€€€€€€€€€€€€"});
  struct Row {
    const char* name;
    std::string frame;
    std::vector<std::string> lines;
  };
  // A non-JSON part is logged with its length in characters, not bytes, and cut to 200 characters.
  // A second id-shaped part is logged as non-JSON. The part with a leading space is logged whole,
  // space included. Type and accountId appear as compact JSON, with null when accountId is
  // missing.
  const Row rows[] = {
      {"got message",
       R"({"type":"ORDERS","accountId":12345}|{"type":"Q"})",
       {"[ws] Got message type=\"ORDERS\" accountId=12345", "[ws] Got message type=\"Q\" accountId=null"}},
      {"second tracking id", kId + "|" + kId, {"[ws] Non-JSON frame part (36 chars): " + kId}},
      {"non-JSON cut at 200 characters",
       long_text,
       {cat({"[ws] Non-JSON frame part (202 chars): ", std::string(199, 'x'), "é"})}},
      {"white space before the brace", " {bad", {"[ws] Non-JSON frame part (5 chars):  {bad"}},
      {"failed envelope cut at 300 characters", long_json, {"[ws] Failed to parse envelope: "}},
      {"heartbeat", "X", {"[ws] Non-JSON frame part (1 chars): X"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh capture for each row, so the lines of one row never count toward the next.
    tessiv_core::DebugCapture capture(dx::push_debug());
    dx::read_frame_envelopes(r.frame);
    ASSERT_EQ(capture.lines().size(), r.lines.size());
    for (std::size_t i = 0; i < r.lines.size(); ++i) {
      // Only the failing-envelope row is matched by prefix, since its line carries more after the
      // expected prefix, up to the raw text behind the separator.
      if (std::string(r.name).rfind("failed envelope", 0) == 0) {
        const std::string line = capture.lines()[i];
        EXPECT_EQ(line.rfind(r.lines[i], 0), 0u) << line;
        // The raw text is cut after 300 characters: 298 ASCII characters and two of the "€".
        EXPECT_EQ(line.substr(line.find(" | raw: ") + 8), long_json.substr(0, 298 + 2 * 3));
      } else {
        EXPECT_EQ(capture.lines()[i], r.lines[i]);
      }
    }
  }
}

TEST(DxFrame, SplitMessageGivesLinesForItsPieces) {
  tessiv_core::DebugCapture capture(dx::push_debug());
  // Without a length, the bar inside the string splits the message: {"type":"A","body":"x fails as
  // an envelope and y"} is logged as a 3-character non-JSON part, so no envelope is left.
  const auto f = dx::read_frame_envelopes(R"({"type":"A","body":"x|y"})");
  EXPECT_TRUE(f.envelopes.empty());
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].rfind("[ws] Failed to parse envelope: ", 0), 0u);
  EXPECT_EQ(capture.lines()[1], "[ws] Non-JSON frame part (3 chars): y\"}");
}
