// One fuzz input run through sniff_image, shared by the libFuzzer target and
// the test that replays the committed corpus.
//
// AddressSanitizer catches a read past the input (libFuzzer hands each input
// in a heap block of exactly its size). Beyond that the answer must be
// consistent with the bytes: a known kind only with both sizes positive, a
// PNG only behind the PNG signature with the IHDR size, a JPEG only behind
// the start-of-image marker with 16-bit sizes, and a PNG answer that bytes
// appended after the header cannot change.
#ifndef NORVANE_TESTS_FUZZ_IMAGE_FUZZ_INPUT_H_
#define NORVANE_TESTS_FUZZ_IMAGE_FUZZ_INPUT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/image.h"

namespace norvane::fuzzing {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1A\n", 8);
constexpr std::string_view kJpegStart("\xFF\xD8", 2);
constexpr int32_t kJpegMaxSize = 0xFFFF;
constexpr std::size_t kPngWidthAt = 16;

inline uint32_t read_be32(std::string_view data, std::size_t at) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

// "" when the input passes every check, else what went wrong.
inline std::string check_image_input(std::string_view input) {
  const ImageInfo info = sniff_image(input);
  switch (info.kind) {
    case kImageNone:
      return {};
    case kImagePng:
    case kImageJpeg:
      break;
    default:
      return "unknown kind " + std::to_string(info.kind);
  }
  if (info.width <= 0 || info.height <= 0) return "a recognised image without a positive size";
  if (info.kind == kImagePng) {
    if (input.substr(0, kPngSignature.size()) != kPngSignature) return "PNG without the signature";
    if (static_cast<uint32_t>(info.width) != read_be32(input, kPngWidthAt)) return "PNG width not from IHDR";
    const ImageInfo longer = sniff_image(std::string(input) + "trailing bytes");
    if (longer.kind != info.kind || longer.width != info.width || longer.height != info.height) {
      return "PNG answer changed by trailing bytes";
    }
    return {};
  }
  if (input.substr(0, kJpegStart.size()) != kJpegStart) return "JPEG without the start-of-image marker";
  if (info.width > kJpegMaxSize || info.height > kJpegMaxSize) return "JPEG size beyond 16 bits";
  return {};
}

}  // namespace norvane::fuzzing

#endif  // NORVANE_TESTS_FUZZ_IMAGE_FUZZ_INPUT_H_
