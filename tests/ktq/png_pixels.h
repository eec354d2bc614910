// Decodes the PNG files a headless browser writes (8 bits per channel, RGB
// or RGBA, not interlaced), so that a test can look at a screenshot's
// pixels rather than its size.
#ifndef KTQ_TEST_PNG_PIXELS_H
#define KTQ_TEST_PNG_PIXELS_H

#include <cstdint>
#include <string>
#include <vector>

namespace ktq_test {

struct Pixels {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> rgb;  // 0xRRGGBB, row by row
};

// False with `error` set when the bytes are no PNG of that kind.
bool decode_png(const std::string& bytes, Pixels& pixels, std::string& error);

}  // namespace ktq_test

#endif
