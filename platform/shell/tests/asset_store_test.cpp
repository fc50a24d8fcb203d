/*
 * Checks that the asset store serves Brotli-compressed files decompressed, each with a content
 * type taken from its path. It also checks that unknown paths, corrupt data and truncated data are
 * refused.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "asset_store.hpp"

using namespace platform::shell;

namespace {
std::vector<std::uint8_t> compress(const std::string& s) {
  // The encoder's worst-case size plus some slack; n carries the buffer size in and the compressed
  // size out.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, s.size(), reinterpret_cast<const std::uint8_t*>(s.data()),
                                    &n, out.data()));
  out.resize(n);
  return out;
}
}  // namespace

TEST(AssetStore, ServesDecompressedFilesWithTheirTypes) {
  const std::string html = "<!doctype html><div id=\"app\"></div>";
  std::string js(100000, 'x');
  for (std::size_t i = 0; i < js.size(); i += 7) js[i] = static_cast<char>('a' + i % 26);
  auto html_br = compress(html), js_br = compress(js);
  const std::vector<std::uint8_t> garbage{1, 2, 3, 4, 5};
  AssetStore store({{"/index.html", html_br}, {"/assets/index-1.js", js_br}, {"/bad.css", garbage}});

  auto page = store.find("/index.html");
  // find answers on two levels: the outer test is whether the path is known, and the inner one
  // whether its bytes decompressed. '/bad.css' below is known but fails the inner test.
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->body, html);
  EXPECT_EQ((*page)->content_type, "text/html; charset=utf-8");
  auto script = store.find("/assets/index-1.js");
  ASSERT_TRUE(script && *script);
  EXPECT_EQ((*script)->body, js);
  EXPECT_EQ((*script)->content_type, "text/javascript; charset=utf-8");

  EXPECT_FALSE(store.find("/missing.js"));
  // Lookup is case-sensitive.
  EXPECT_FALSE(store.find("/INDEX.html"));
  auto bad = store.find("/bad.css");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);

  auto truncated = html_br;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(brotli_decompress(truncated));
}

TEST(AssetStore, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.css", "text/css; charset=utf-8"},
      {"/a.svg", "image/svg+xml"},
      {"/a.woff2", "font/woff2"},
      {"/a", "application/octet-stream"},
      {"/a.html.br", "application/octet-stream"},
  };
  // '/a.html.br' falls back to octet-stream, so only the last extension decides the type.
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}
