// Writes the installers' icon files into a folder: 32x32.png, 128x128.png, 256x256.png and
// tessiv2.ico (the three pictures), all the window icon's picture.
//   make_icons <folder>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "tessiv2_ui/icon.hpp"

namespace {
bool write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::cerr << "make_icons: cannot write " << path << "\n";
  return static_cast<bool>(out);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_icons <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::vector<tessiv2::ui::IcoImage> images;
  for (int size : tessiv2::ui::kIconSizes) {
    auto png = tessiv2::ui::png_file(size, tessiv2::ui::icon_rgba(size));
    const auto name = std::to_string(size) + "x" + std::to_string(size) + ".png";
    if (!write(folder / name, png)) return 1;
    images.push_back({size, std::move(png)});
  }
  return write(folder / "tessiv2.ico", tessiv2::ui::ico_file(images)) ? 0 : 1;
}
