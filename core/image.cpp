// PNG and JPEG header reading for the company-logo upload.
//
// Every read is bounds-checked against the input before it happens; the
// fuzz target in tests/fuzz holds this file to that under AddressSanitizer.
#include "core/image.h"

#include <cstddef>

namespace norvane {

namespace {

constexpr unsigned char kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::string_view kIhdr = "IHDR";
// Signature (8), chunk length (4), chunk type (4), width (4), height (4).
constexpr std::size_t kPngHeaderBytes = 24;
constexpr std::size_t kPngTypeAt = 12;
constexpr std::size_t kPngWidthAt = 16;
constexpr std::size_t kPngHeightAt = 20;
// PNG sizes are 31-bit numbers; a larger one is not a PNG we can describe.
constexpr uint32_t kPngMaxSize = 0x7FFFFFFF;

constexpr std::size_t kJpegMinBytes = 4;
constexpr unsigned char kMarkerPrefix = 0xFF;
constexpr unsigned char kStartOfImage = 0xD8;
constexpr unsigned char kStartOfScan = 0xDA;
// Markers without a length field: restarts, start and end of image, TEM.
constexpr unsigned char kFirstBareMarker = 0xD0;
constexpr unsigned char kLastBareMarker = 0xD9;
constexpr unsigned char kTemMarker = 0x01;
// Start-of-frame markers are C0 to CF but for DHT (C4), JPG (C8) and DAC (CC).
constexpr unsigned char kFirstFrameMarker = 0xC0;
constexpr unsigned char kLastFrameMarker = 0xCF;
constexpr unsigned char kHuffmanTables = 0xC4;
constexpr unsigned char kJpgExtension = 0xC8;
constexpr unsigned char kArithmeticTables = 0xCC;
// Offsets from the marker's own 0xFF (the one right before its code):
// FF code, length (2), precision (1), height (2), width (2).
constexpr std::size_t kMarkerBytes = 2;
constexpr std::size_t kLengthAt = 2;
constexpr std::size_t kMarkerWithLength = 4;
constexpr std::size_t kFrameHeightAt = 5;
constexpr std::size_t kFrameWidthAt = 7;
constexpr uint32_t kMinSegmentLength = 2;
constexpr uint32_t kMinFrameLength = 7;

unsigned char byte_at(std::string_view data, std::size_t at) { return static_cast<unsigned char>(data[at]); }

uint32_t be16(std::string_view data, std::size_t at) {
  return (uint32_t{byte_at(data, at)} << 8) | byte_at(data, at + 1);
}

uint32_t be32(std::string_view data, std::size_t at) { return (be16(data, at) << 16) | be16(data, at + 2); }

bool is_frame_marker(unsigned char code) {
  return code >= kFirstFrameMarker && code <= kLastFrameMarker && code != kHuffmanTables && code != kJpgExtension &&
         code != kArithmeticTables;
}

bool has_no_length(unsigned char code) {
  return (code >= kFirstBareMarker && code <= kLastBareMarker) || code == kTemMarker;
}

bool is_png(std::string_view data) {
  if (data.size() < kPngHeaderBytes) return false;
  for (std::size_t i = 0; i < sizeof kPngSignature; ++i) {
    if (byte_at(data, i) != kPngSignature[i]) return false;
  }
  return data.substr(kPngTypeAt, kIhdr.size()) == kIhdr;
}

ImageInfo png_info(std::string_view data) {
  const uint32_t width = be32(data, kPngWidthAt);
  const uint32_t height = be32(data, kPngHeightAt);
  ImageInfo info;
  if (width > kPngMaxSize || height > kPngMaxSize) return info;
  info.width = static_cast<int32_t>(width);
  info.height = static_cast<int32_t>(height);
  if (width != 0 && height != 0) info.kind = kImagePng;
  return info;
}

ImageInfo jpeg_info(std::string_view data) {
  ImageInfo info;
  const std::size_t n = data.size();
  std::size_t pos = kMarkerBytes;
  while (pos + kJpegMinBytes <= n) {
    if (byte_at(data, pos) != kMarkerPrefix) {
      ++pos;
      continue;
    }
    // Any number of 0xFF fill bytes may come before the code; the marker is
    // the last 0xFF and its code, and every offset counts from that 0xFF.
    std::size_t code_at = pos;
    while (code_at < n && byte_at(data, code_at) == kMarkerPrefix) ++code_at;
    if (code_at >= n) break;
    const unsigned char code = byte_at(data, code_at);
    const std::size_t marker = code_at - 1;
    if (has_no_length(code)) {
      pos = code_at + 1;
      continue;
    }
    if (marker + kMarkerWithLength > n) break;
    const uint32_t length = be16(data, marker + kLengthAt);
    if (length < kMinSegmentLength) break;
    const std::size_t next = marker + kMarkerBytes + length;
    if (next > n) break;
    if (is_frame_marker(code)) {
      if (length < kMinFrameLength) break;
      const uint32_t height = be16(data, marker + kFrameHeightAt);
      const uint32_t width = be16(data, marker + kFrameWidthAt);
      if (height != 0 && width != 0) {
        info.kind = kImageJpeg;
        info.width = static_cast<int32_t>(width);
        info.height = static_cast<int32_t>(height);
      }
      break;
    }
    if (code == kStartOfScan) break;
    pos = next;
  }
  return info;
}

}  // namespace

ImageInfo sniff_image(std::string_view bytes) {
  if (is_png(bytes)) return png_info(bytes);
  if (bytes.size() < kJpegMinBytes) return {};
  if (byte_at(bytes, 0) != kMarkerPrefix || byte_at(bytes, 1) != kStartOfImage) return {};
  return jpeg_info(bytes);
}

}  // namespace norvane
