/*
 * Checks the icon files on disk against the drawing code. decode_png reads a PNG chunk by chunk,
 * verifying each CRC, and inflates its pixel rows. The tests check each PNG's side and two alpha
 * samples, compare the 32-pixel picture with the window icon from window_shell_settings, and match
 * each ICO directory entry against the separate PNG file.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessiv2_ui/icon.hpp"
#include "tessiv2_ui/window_settings.hpp"
#include "test_paths.hpp"

namespace {

std::string read_file(const std::string& name) {
  std::ifstream in(std::string(TESSIV_ICON_DIR) + "/" + name, std::ios::binary);
  // A missing file fails the test but still returns an empty string, so later checks run and
  // report their own failures.
  EXPECT_TRUE(in) << "missing icon file " << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t u32be(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}
std::uint32_t u16le(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | (std::uint32_t(std::uint8_t(s[at + 1])) << 8);
}
std::uint32_t u32le(const std::string& s, std::size_t at) { return u16le(s, at) | (u16le(s, at + 2) << 16); }

// A decoded PNG: side and RGBA pixels (only what our files use: 8-bit RGBA, filter type 0 rows).
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

Picture decode_png(const std::string& png) {
  Picture pic;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so a chunk needs at
  // least 12 bytes and the next one starts 12 + length further on.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = u32be(png, at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, length);
    const std::string body = png.substr(at + 4, 4 + length);
    EXPECT_EQ(u32be(png, at + 8 + length),
              crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())))
        << "chunk " << type;
    if (type == "IHDR") {
      pic.width = u32be(data, 0);
      pic.height = u32be(data, 4);
      EXPECT_EQ(data.substr(8, 5), std::string("\x08\x06\x00\x00\x00", 5)) << "8-bit RGBA, not interlaced";
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + length;
  }
  const std::size_t row = pic.width * 4;
  // The buffer holds exactly one filter byte plus width * 4 pixel bytes per row, so a 32-pixel
  // picture inflates to 129 * 32 = 4128 bytes; a shorter result fails the size check.
  std::vector<std::uint8_t> raw((row + 1) * pic.height);
  uLongf size = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())),
            Z_OK);
  EXPECT_EQ(size, raw.size());
  for (std::size_t y = 0; y < pic.height; ++y) {
    // Only filter type 0 is decoded, so any other filter byte is reported rather than unfiltered.
    EXPECT_EQ(raw[y * (row + 1)], 0) << "row " << y << " filter";
    pic.rgba.insert(pic.rgba.end(), raw.begin() + y * (row + 1) + 1, raw.begin() + (y + 1) * (row + 1));
  }
  return pic;
}

}  // namespace

TEST(IconFiles, PngFilesHaveTheirSidesAndThe32PixelOneIsTheWindowIcon) {
  auto settings = tessiv2::ui::window_shell_settings();
  ASSERT_TRUE(settings) << settings.error();
  ASSERT_TRUE(settings->icon);
  for (std::uint32_t side : {32u, 128u, 256u}) {
    SCOPED_TRACE(side);
    auto pic = decode_png(read_file(std::to_string(side) + "x" + std::to_string(side) + ".png"));
    EXPECT_EQ(pic.width, side);
    EXPECT_EQ(pic.height, side);
    ASSERT_EQ(pic.rgba.size(), std::size_t(side) * side * 4);
    // The same picture at every size: the corner is clear, the tile's middle opaque.
    EXPECT_EQ(pic.rgba[3], 0);
    EXPECT_EQ(pic.rgba[(std::size_t(side / 2) * side + side / 2) * 4 + 3], 0xff);
    if (side == 32) {
      EXPECT_EQ(pic.rgba, settings->icon->rgba);
      EXPECT_EQ(settings->icon->width, 32);
      EXPECT_EQ(settings->icon->height, 32);
    }
  }
}

TEST(IconFiles, IcoHoldsTheThreePngPictures) {
  const std::string ico = read_file("tessiv2.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(u16le(ico, 0), 0u);
  EXPECT_EQ(u16le(ico, 2), 1u) << "an icon, not a cursor";
  ASSERT_EQ(u16le(ico, 4), 3u);
  const std::uint32_t sides[] = {32, 128, 256};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(sides[i]);
    // Each 16-byte directory entry holds width and height bytes at 0 and 1, bits per pixel at 6,
    // the PNG's byte count at 8 and its offset at 12.
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t stored = sides[i] == 256 ? 0 : sides[i];  // 0 stands for 256
    EXPECT_EQ(std::uint8_t(ico[entry]), stored);
    EXPECT_EQ(std::uint8_t(ico[entry + 1]), stored);
    EXPECT_EQ(u16le(ico, entry + 6), 32u) << "bits a pixel";
    const std::uint32_t size = u32le(ico, entry + 8), offset = u32le(ico, entry + 12);
    ASSERT_LE(std::size_t(offset) + size, ico.size());
    const std::string png = ico.substr(offset, size);
    EXPECT_EQ(png, read_file(std::to_string(sides[i]) + "x" + std::to_string(sides[i]) + ".png"));
    auto pic = decode_png(png);
    EXPECT_EQ(pic.width, sides[i]);
  }
}
