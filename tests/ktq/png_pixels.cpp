#include "png_pixels.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace ktq_test {
namespace {

uint32_t big_endian(const std::string& bytes, size_t at) {
  auto byte = [&](size_t n) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + n])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

bool inflate_all(const std::string& compressed, std::string& out, size_t expected) {
  out.assign(expected, '\0');
  uLongf size = static_cast<uLongf>(expected);
  int result = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                          reinterpret_cast<const Bytef*>(compressed.data()),
                          static_cast<uLong>(compressed.size()));
  return result == Z_OK && size == expected;
}

int paeth(int left, int up, int up_left) {
  int estimate = left + up - up_left;
  int to_left = std::abs(estimate - left), to_up = std::abs(estimate - up),
      to_up_left = std::abs(estimate - up_left);
  if (to_left <= to_up && to_left <= to_up_left) return left;
  return to_up <= to_up_left ? up : up_left;
}

// Undoes the per-row filters in place; each row starts with its filter type.
bool unfilter(std::string& data, size_t row_bytes, uint32_t height, size_t channels) {
  std::vector<uint8_t> previous(row_bytes, 0);
  for (uint32_t y = 0; y < height; ++y) {
    auto row = reinterpret_cast<uint8_t*>(&data[y * (row_bytes + 1)]);
    uint8_t filter = row[0];
    uint8_t* line = row + 1;
    for (size_t n = 0; n < row_bytes; ++n) {
      int left = n >= channels ? line[n - channels] : 0;
      int up = previous[n];
      int up_left = n >= channels ? previous[n - channels] : 0;
      int add = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          add = left;
          break;
        case 2:
          add = up;
          break;
        case 3:
          add = (left + up) / 2;
          break;
        case 4:
          add = paeth(left, up, up_left);
          break;
        default:
          return false;
      }
      line[n] = static_cast<uint8_t>(line[n] + add);
    }
    std::memcpy(previous.data(), line, row_bytes);
  }
  return true;
}

}  // namespace

bool decode_png(const std::string& bytes, Pixels& pixels, std::string& error) {
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 8 || bytes.compare(0, 8, kSignature, 8) != 0) {
    error = "no PNG signature";
    return false;
  }
  std::string compressed;
  uint8_t depth = 0, color = 0, interlace = 0;
  for (size_t at = 8; at + 12 <= bytes.size();) {
    uint32_t length = big_endian(bytes, at);
    if (at + 12 + length > bytes.size()) break;
    std::string type = bytes.substr(at + 4, 4);
    if (type == "IHDR" && length >= 13) {
      pixels.width = big_endian(bytes, at + 8);
      pixels.height = big_endian(bytes, at + 12);
      depth = static_cast<uint8_t>(bytes[at + 16]);
      color = static_cast<uint8_t>(bytes[at + 17]);
      interlace = static_cast<uint8_t>(bytes[at + 20]);
    } else if (type == "IDAT") {
      compressed += bytes.substr(at + 8, length);
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  size_t channels = color == 2 ? 3 : color == 6 ? 4 : 0;
  if (depth != 8 || channels == 0 || interlace != 0 || pixels.width == 0 || pixels.height == 0 ||
      pixels.width > 20000 || pixels.height > 20000) {
    error = "not an 8-bit RGB or RGBA PNG without interlacing";
    return false;
  }
  size_t row_bytes = pixels.width * channels;
  std::string data;
  if (!inflate_all(compressed, data, (row_bytes + 1) * pixels.height)) {
    error = "the image data does not inflate to its size";
    return false;
  }
  if (!unfilter(data, row_bytes, pixels.height, channels)) {
    error = "an unknown row filter";
    return false;
  }
  pixels.rgb.clear();
  pixels.rgb.reserve(static_cast<size_t>(pixels.width) * pixels.height);
  for (uint32_t y = 0; y < pixels.height; ++y) {
    auto line = reinterpret_cast<const uint8_t*>(&data[y * (row_bytes + 1) + 1]);
    for (uint32_t x = 0; x < pixels.width; ++x) {
      const uint8_t* pixel = line + x * channels;
      pixels.rgb.push_back(static_cast<uint32_t>(pixel[0]) << 16 |
                           static_cast<uint32_t>(pixel[1]) << 8 | pixel[2]);
    }
  }
  return true;
}

}  // namespace ktq_test
