#pragma once
// PNG files read back for the tests (screenshots): 8-bit RGB or RGBA, not interlaced,
// which is what browsers write.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace client_robot::testing {

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB each, row by row

  // How many pixels are exactly `colour` (0xRRGGBB).
  size_t Count(uint32_t colour) const;
};

// The image of a PNG file's bytes; the error says why it cannot be read.
std::expected<RgbImage, std::string> DecodePng(const std::string& bytes);

}  // namespace client_robot::testing
