/*
 * Tests the window shell settings and the embedded page assets. The settings test checks the
 * single window's fixed fields, the icon and the asset count. The asset test Brotli-decodes the
 * embedded index document, takes the script and stylesheet paths from their tags and checks that
 * each names an embedded asset. A table test checks is_semantic_version.
 */
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include "tessiv2_ui/assets.hpp"
#include "tessiv2_ui/window_settings.hpp"

using namespace tessiv2::ui;

namespace {
std::string unpack(std::span<const std::uint8_t> packed) {
  // A 4 MiB buffer (1 << 22 bytes); size goes in as the buffer's capacity and comes back as the
  // decoded length, so a larger document fails the expectation.
  std::string out(1 << 22, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(packed.size(), packed.data(), &size, reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  // Trims the zero-filled tail so only the decoded bytes remain.
  out.resize(size);
  return out;
}
// The quoted value that follows `prefix` in `text` (empty when there is none).
std::string attribute_after(const std::string& text, std::string_view prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  at += prefix.size();
  // If there is no closing quote, find gives npos and substr takes the rest of the text.
  return text.substr(at, text.find('"', at) - at);
}
// Linear search by exact path; returns nullptr when no embedded asset matches.
const platform::shell::EmbeddedAsset* asset(std::string_view path) {
  for (const auto& a : embedded_assets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}
}  // namespace

TEST(WindowShellSettings, DescribeTheOneWindowAndItsPage) {
  auto s = window_shell_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->product_name, "tessiv2");
  EXPECT_EQ(s->version, "0.9.0");
  EXPECT_EQ(s->identifier, "com.orvane.tessiv2");
  EXPECT_EQ(s->content_security_policy, "default-src 'self'; style-src 'self' 'unsafe-inline';");
  ASSERT_EQ(s->windows.size(), 1u);
  const auto& w = s->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "tessiv2");
  EXPECT_EQ(w.page, "/index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1400, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1100, 600));
  ASSERT_TRUE(s->icon);
  // 32 x 32 pixels at 4 bytes each (RGBA) gives 4096 bytes.
  EXPECT_EQ(s->icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(s->assets.size(), 3u);
}

TEST(PageAssets, DocumentNamesExactlyTheEmbeddedScriptAndStylesheet) {
  ASSERT_EQ(embedded_assets().size(), 3u);
  const auto* doc = asset("/index.html");
  ASSERT_TRUE(doc);
  const std::string html = unpack(doc->brotli);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>tessiv2</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);

  const std::string script = attribute_after(html, "<script type=\"module\" crossorigin src=\"");
  const std::string style = attribute_after(html, "<link rel=\"stylesheet\" crossorigin href=\"");
  EXPECT_TRUE(script.starts_with("/assets/index-") && script.ends_with(".js")) << script;
  EXPECT_TRUE(style.starts_with("/assets/index-") && style.ends_with(".css")) << style;
  ASSERT_TRUE(asset(script)) << script;
  ASSERT_TRUE(asset(style)) << style;
  EXPECT_FALSE(unpack(asset(script)->brotli).empty());

  // Every script element of the document loads a file: none carries code of its own.
  int scripts = 0;
  // Searching again from at + 1 moves past the tag just counted, so it is not counted twice.
  for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    ++scripts;
    auto close = html.find('>', at);
    ASSERT_NE(close, std::string::npos);
    // The 9 characters are the length of "</script>", which must follow the tag's '>' directly.
    EXPECT_EQ(html.compare(close + 1, 9, "</script>"), 0);
  }
  EXPECT_EQ(scripts, 1);
}
TEST(PageAssets, SemanticVersions) {
  const std::pair<const char*, bool> cases[] = {
      {"0.9.0", true},     {"1.2.3-rc.1+b.5", true}, {"1.2", false},    {"01.2.3", false},
      {"1.2.3-01", false}, {"1.2.3+", false},        {"v1.2.3", false}, {"", false},
  };
  // A failing case prints its text.
  for (auto [text, ok] : cases) EXPECT_EQ(is_semantic_version(text), ok) << text;
}
