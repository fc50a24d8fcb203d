#pragma once
// The application's icon: one picture drawn at any size, and the files installers list (PNG
// pictures and one ICO holding them).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessiv2::ui {

// The picture at size x size pixels, RGBA, 4 bytes a pixel, rows top to bottom. It is drawn on a
// 32 x 32 grid and scaled by whole pixels, so size 32 is the window icon itself.
std::vector<std::uint8_t> icon_rgba(int size);

// A PNG file (8-bit RGBA, not interlaced) of a square RGBA picture.
std::string png_file(int size, std::span<const std::uint8_t> rgba);

// One picture of an ICO file: its side in pixels and its PNG file.
struct IcoImage {
  int size;
  std::string png;
};
// An ICO file holding the pictures as PNG entries (sides up to 256).
std::string ico_file(std::span<const IcoImage> images);

// The sides of the installers' PNG files, also the pictures of the ICO file.
inline constexpr int kIconSizes[] = {32, 128, 256};

}  // namespace tessiv2::ui
