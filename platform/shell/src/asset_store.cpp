/*
 * Serves embedded page files by path. contains and find scan the asset list in order for an exact
 * path match, and find decompresses the stored Brotli bytes on each request, pairing the body with
 * a content type chosen from the path's ending. An unknown path gives an empty optional and bytes
 * that fail to decompress give an error text naming the path, so callers can tell a missing file
 * from a broken one.
 */
#include "asset_store.hpp"

#include <array>

#include <brotli/decode.h>

namespace platform::shell {

bool AssetStore::contains(std::string_view path) const {
  for (const auto& a : assets_) {
    if (a.path == path) return true;
  }
  return false;
}

std::optional<tl::expected<ServedFile, std::string>> AssetStore::find(std::string_view path) const {
  for (const auto& a : assets_) {
    if (a.path != path) continue;
    // Decompressed anew on every call, since nothing is cached, so each request pays the full
    // decompression cost.
    auto body = brotli_decompress(a.brotli);
    if (!body) return tl::unexpected("cannot decompress " + std::string(path) + ": " + body.error());
    return ServedFile{content_type_for(path), std::move(*body)};
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : types) {
    // The ending is compared as-is and is case-sensitive, and the first table entry that matches
    // wins; e.g. "/index.html" has size 11, so substr(6) is ".html" and the answer is "text/html;
    // charset=utf-8", while "/INDEX.HTML" falls through to the octet-stream default.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

tl::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return tl::unexpected(std::string("out of memory"));
  std::string out;
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  std::array<std::uint8_t, 16384> buf{};
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is offered at once and the output is drained in 16 KiB chunks. The loop ends on
  // success, on error, or on NEEDS_MORE_INPUT, which here means the stream stopped early because
  // no more input exists.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  }
  std::string error;
  if (r == BROTLI_DECODER_RESULT_ERROR) {
    error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
  } else if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || avail_in != 0) {
    error = "truncated or trailing data";
  }
  // The decoder is destroyed on every path before returning, and whatever was decoded is dropped
  // when an error was found.
  BrotliDecoderDestroyInstance(st);
  if (!error.empty()) return tl::unexpected(error);
  return out;
}

}  // namespace platform::shell
