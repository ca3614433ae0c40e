/*
 * Turns the bytes of a PNG into 0xRRGGBB pixels and counts those of one colour. DecodePng walks
 * the chunks for the format and the compressed data, inflates that data in one go, then undoes the
 * row filters from top to bottom, since a row may be predicted from the one above.
 */
#include "support/png_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace client_robot::testing {
namespace {

uint32_t BigEndian(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // The cast stops bytes from 0x80 up being sign-extended over the higher bits; 00 00 01 2C gives
  // 300. The caller makes sure that four bytes exist.
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The predictor of the Paeth filter.
int Paeth(int left, int up, int up_left) {
  const int estimate = left + up - up_left;
  const int to_left = std::abs(estimate - left);
  const int to_up = std::abs(estimate - up);
  const int to_up_left = std::abs(estimate - up_left);
  // Ties go to left, then up, as the PNG standard demands. Left 10, up 20 and up_left 12 give the
  // estimate 18, at distances 8, 2 and 6: up is chosen.
  if (to_left <= to_up && to_left <= to_up_left) return left;
  return to_up <= to_up_left ? up : up_left;
}

}  // namespace

size_t RgbImage::Count(uint32_t colour) const {
  return static_cast<size_t>(std::count(pixels.begin(), pixels.end(), colour));
}

std::expected<RgbImage, std::string> DecodePng(const std::string& bytes) {
  if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    return std::unexpected("not a PNG file");
  }
  RgbImage image;
  int channels = 0;
  std::string compressed;
  // Besides its data a chunk has 12 bytes: length, type and CRC, 4 each. Other chunk types are
  // stepped over.
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const uint32_t length = BigEndian(bytes, at);
    const std::string type = bytes.substr(at + 4, 4);
    if (at + 12 + length > bytes.size()) return std::unexpected("a chunk runs past the end");
    const size_t data = at + 8;
    if (type == "IHDR") {
      if (length < 13) return std::unexpected("short IHDR");
      image.width = BigEndian(bytes, data);
      image.height = BigEndian(bytes, data + 4);
      const int depth = static_cast<unsigned char>(bytes[data + 8]);
      const int colour_type = static_cast<unsigned char>(bytes[data + 9]);
      const int interlace = static_cast<unsigned char>(bytes[data + 12]);
      if (depth != 8 || (colour_type != 2 && colour_type != 6) || interlace != 0) {
        return std::unexpected("only 8-bit RGB or RGBA without interlacing is read");
      }
      channels = colour_type == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream, so they are joined before inflating.
      compressed.append(bytes, data, length);
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  if (channels == 0 || image.width == 0 || image.height == 0) return std::unexpected("no IHDR");
  const size_t stride = static_cast<size_t>(image.width) * channels;
  // A filter byte leads each row: 3 RGB pixels by 2 rows make stride 9 and 20 bytes.
  std::string raw((stride + 1) * image.height, '\0');
  uLongf raw_length = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_length,
                 reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK ||
      raw_length != raw.size()) {
    return std::unexpected("the image data does not inflate to its size");
  }
  std::vector<unsigned char> previous(stride, 0);
  std::vector<unsigned char> row(stride);
  image.pixels.reserve(static_cast<size_t>(image.width) * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    const size_t start = y * (stride + 1);
    const int filter = static_cast<unsigned char>(raw[start]);
    for (size_t x = 0; x < stride; ++x) {
      const int value = static_cast<unsigned char>(raw[start + 1 + x]);
      // Prediction uses the same channel of the neighbouring pixel, hence `channels` bytes back;
      // left of the first pixel counts as 0.
      const int left = x >= static_cast<size_t>(channels) ? row[x - channels] : 0;
      const int up = previous[x];
      const int up_left = x >= static_cast<size_t>(channels) ? previous[x - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = left; break;
        case 2: predicted = up; break;
        case 3: predicted = (left + up) / 2; break;
        case 4: predicted = Paeth(left, up, up_left); break;
        default: return std::unexpected("unknown row filter " + std::to_string(filter));
      }
      // The sum wraps modulo 256, as the filters are defined: 200 + 100 is stored as 44.
      row[x] = static_cast<unsigned char>(value + predicted);
    }
    for (size_t x = 0; x < stride; x += channels) {
      // The alpha byte of an RGBA pixel is dropped.
      image.pixels.push_back(static_cast<uint32_t>(row[x]) << 16 | row[x + 1] << 8 | row[x + 2]);
    }
    std::swap(previous, row);
  }
  return image;
}

}  // namespace client_robot::testing
