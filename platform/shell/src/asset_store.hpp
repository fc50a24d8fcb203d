// The page files the shell serves, decompressed on request.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/shell/shell.hpp"

namespace platform::shell {

struct ServedFile {
  std::string content_type;
  std::string body;
};

class AssetStore {
 public:
  explicit AssetStore(std::vector<EmbeddedAsset> assets) : assets_(std::move(assets)) {}
  bool contains(std::string_view path) const;
  // Absent for an unknown path; an error when the stored bytes do not decompress.
  std::optional<tl::expected<ServedFile, std::string>> find(std::string_view path) const;

 private:
  std::vector<EmbeddedAsset> assets_;
};

// Content type of a file by its name's ending ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view path);
tl::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data);

}  // namespace platform::shell
