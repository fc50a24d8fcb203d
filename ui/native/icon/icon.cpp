/*
 * Draws the application icon from one 32 x 32 pattern and packs pictures into files. icon_rgba
 * samples grid_pixel at any size. png_file wraps an RGBA buffer in a single-IDAT PNG using zlib.
 * ico_file writes an ICO directory that points at PNG files the caller has already built. The put_
 * helpers write big-endian fields for PNG and little-endian fields for ICO, so a caller runs
 * icon_rgba, then png_file, then ico_file.
 */
#include "tessiv2_ui/icon.hpp"

#include <zlib.h>

#include <stdexcept>

namespace tessiv2::ui {
namespace {

constexpr int kGrid = 32;

// One pixel of the picture on its 32 x 32 grid: a dark rounded tile with a light "T" and an
// accent bar.
void grid_pixel(int x, int y, std::uint8_t* p) {
  // dx and dy measure how far the pixel lies outside the square 4..27 on each axis, and inside
  // keeps only pixels within a radius of 4 of that square, which rounds the corners. At (0,0), dx
  // = dy = 4 gives 32 > 16, so the pixel is clear; at (0,10), the sum is 16, so it stays opaque.
  int dx = x < 4 ? 4 - x : (x > 27 ? x - 27 : 0);
  int dy = y < 4 ? 4 - y : (y > 27 ? y - 27 : 0);
  bool inside = dx * dx + dy * dy <= 16;
  std::uint8_t r = 0x1c, g = 0x20, b = 0x27;
  // Colour is chosen apart from alpha, so clear corner pixels still carry the tile colour.
  if ((y >= 7 && y <= 10 && x >= 7 && x <= 24) || (x >= 14 && x <= 17 && y >= 7 && y <= 25)) {
    r = 0xe6, g = 0xe6, b = 0xe6;
  } else if (y >= 23 && y <= 25 && x >= 20 && x <= 25) {
    r = 0x3d, g = 0xb8, b = 0x7a;
  }
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = inside ? 0xff : 0x00;
}

void put_u32be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_u16le(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put_u32le(std::string& out, std::uint32_t v) {
  put_u16le(out, v & 0xffff);
  put_u16le(out, v >> 16);
}

// The CRC covers the four type bytes and the data but not the length, which is why body is
// assembled before the CRC is taken.
void put_chunk(std::string& out, const char (&type)[5], const std::string& data) {
  put_u32be(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32be(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::vector<std::uint8_t> icon_rgba(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Integer scaling maps each output pixel to a grid cell. At size 128, x = 0..3 all read cell
      // 0, so each cell becomes a 4 x 4 block. A size of 0 yields an empty buffer.
      grid_pixel(x * kGrid / size, y * kGrid / size, &rgba[(static_cast<std::size_t>(y) * size + x) * 4]);
    }
  }
  return rgba;
}

std::string png_file(int size, std::span<const std::uint8_t> rgba) {
  const std::size_t row = static_cast<std::size_t>(size) * 4;
  // This check keeps the row loop from reading past rgba; size 32 needs 32 * 128 = 4096 bytes.
  if (size <= 0 || rgba.size() != row * size) throw std::invalid_argument("png_file: picture of the wrong size");
  // Each row starts with its filter type (0: none).
  std::string raw;
  raw.reserve((row + 1) * size);
  for (int y = 0; y < size; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgba.data() + row * y), row);
  }
  // compressBound gives the largest size deflate can produce, and compress2 writes the real length
  // back into packed_size, which then trims the buffer.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("png_file: compression failed");
  }
  packed.resize(packed_size);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32be(header, static_cast<std::uint32_t>(size));
  put_u32be(header, static_cast<std::uint32_t>(size));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

std::string ico_file(std::span<const IcoImage> images) {
  std::string out;
  put_u16le(out, 0);  // reserved
  put_u16le(out, 1);  // icon
  put_u16le(out, static_cast<std::uint32_t>(images.size()));
  // The first PNG starts after the 6-byte header and one 16-byte entry per image, which is 54 for
  // three images; each later PNG follows the previous one's bytes.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& image : images) {
    if (image.size <= 0 || image.size > 256) throw std::invalid_argument("ico_file: sides run from 1 to 256");
    const char side = static_cast<char>(image.size == 256 ? 0 : image.size);  // 0 stands for 256
    out.push_back(side);
    out.push_back(side);
    out.push_back('\0');  // no palette
    out.push_back('\0');  // reserved
    put_u16le(out, 1);    // colour planes
    put_u16le(out, 32);   // bits a pixel
    put_u32le(out, static_cast<std::uint32_t>(image.png.size()));
    put_u32le(out, offset);
    offset += static_cast<std::uint32_t>(image.png.size());
  }
  for (const auto& image : images) out += image.png;
  return out;
}

}  // namespace tessiv2::ui
