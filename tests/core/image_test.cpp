// The image header reader on hand-built headers (each case shows one rule of
// the walk) and on real files drawn by ImageMagick, and the replay of the
// fuzz corpus through the fuzz target's own checks.
#include "core/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/image_fuzz_input.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using namespace std::string_literals;

// Writes the low 16 bits of v high byte first, so 640 (0x0280) becomes "\x02\x80"; higher bits are
// lost in the char casts.
std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// Writes the high half before the low half, so 13 becomes "\0\0\0\x0D", the big-endian form both
// formats use.
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// Builds a 29-byte PNG start: 8-byte signature, chunk length 13, chunk type, width, height, then
// bit depth 8, colour type 2 and three zero bytes, with no CRC. The height ends at byte 24, so the
// 23-byte cut in the cases stops one byte short of it. The type parameter lets a case put another
// chunk first.
std::string png(uint32_t width, uint32_t height, const std::string& type = "IHDR") {
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + type + be32(width) + be32(height) +
         std::string("\x08\x02\x00\x00\x00", 5);
}

const std::string kSoi("\xFF\xD8", 2);
const std::string kEoi("\xFF\xD9", 2);

// A segment: marker code, length field, payload.
std::string segment(unsigned char code, const std::string& payload) {
  // The length field counts its own two bytes plus the payload. The 7-byte APP0 payload therefore
  // gets length 9, and a segment is always 4 bytes longer than its payload.
  return std::string{'\xFF', static_cast<char>(code)} + be16(static_cast<uint32_t>(payload.size() + 2)) + payload;
}
// A start-of-frame segment: precision 8, height, width, one component.
std::string frame(unsigned char code, uint32_t height, uint32_t width) {
  // Height comes before width in the frame, as in the argument order here. The payload is 1+2+2+4
  // = 9 bytes, so the length field reads 11, well above the 7 the reader needs.
  return segment(code, std::string(1, '\x08') + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4));
}
// kApp0 is 11 bytes. The "runs past the end" case keeps only 6 of them, so its length of 9
// promises 7 payload bytes while only 2 remain.
const std::string kApp0 = segment(0xE0, std::string("JFIF\0\x01\x01", 7));
const std::string kScan = segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));

// For hand-built headers, bytes holds the input. For fixture files, bytes stays empty and name is
// the file name to read.
struct Case {
  const char* name;
  std::string bytes;
  int32_t kind;
  int32_t width;
  int32_t height;
};

TEST(SniffImageTest, HeadersOfEveryRule) {
  const std::string baseline = kSoi + kApp0 + frame(0xC0, 480, 640) + kScan + kEoi;
  // The cases pin a few edge behaviours. A zero PNG width still reports the parsed numbers with
  // kind none. Marker 0xC4 falls in the frame-code range but is skipped. A zero-height frame stops
  // the walk instead of trying the next frame. A 4-byte payload gives length 6, below the minimum
  // of 7.
  const std::vector<Case> cases = {
      {"png 640x480", png(640, 480), kImagePng, 640, 480},
      {"png width 0 keeps the numbers", png(0, 480), kImageNone, 0, 480},
      {"png first chunk not IHDR", png(640, 480, "gAMA"), kImageNone, 0, 0},
      {"png cut to 23 bytes", png(640, 480).substr(0, 23), kImageNone, 0, 0},
      {"png width past 31 bits", png(0x80000000u, 480), kImageNone, 0, 0},
      {"jpeg baseline", baseline, kImageJpeg, 640, 480},
      {"jpeg progressive", kSoi + kApp0 + frame(0xC2, 90, 120) + kScan, kImageJpeg, 120, 90},
      {"jpeg scan before any frame", kSoi + kApp0 + kScan + frame(0xC0, 480, 640), kImageNone, 0, 0},
      {"jpeg huffman tables are no frame", kSoi + segment(0xC4, std::string(17, '\0')) + frame(0xC1, 20, 10),
       kImageJpeg, 10, 20},
      {"jpeg fill bytes before the frame", kSoi + kApp0 + "\xFF\xFF\xFF" + frame(0xC0, 200, 300), kImageJpeg, 300, 200},
      {"jpeg fill bytes before every marker", kSoi + "\xFF\xFF" + kApp0 + "\xFF" + frame(0xC0, 7, 9), kImageJpeg, 9, 7},
      {"jpeg stray bytes and bare markers", kSoi + "\x00\x12\xFF\xD0\xFF\x01"s + frame(0xC0, 5, 6), kImageJpeg, 6, 5},
      {"jpeg segment runs past the end", kSoi + kApp0.substr(0, 6), kImageNone, 0, 0},
      {"jpeg frame cut short", kSoi + kApp0 + frame(0xC0, 480, 640).substr(0, 8), kImageNone, 0, 0},
      {"jpeg frame height 0 ends the walk", kSoi + frame(0xC0, 0, 640) + frame(0xC0, 480, 640), kImageNone, 0, 0},
      {"jpeg frame length below 7", kSoi + segment(0xC0, "\x08\x01\xE0\x02") + frame(0xC0, 480, 640), kImageNone, 0, 0},
      {"jpeg length below 2", kSoi + std::string("\xFF\xE0\x00\x01", 4) + frame(0xC0, 480, 640), kImageNone, 0, 0},
      {"jpeg ends in fill bytes", kSoi + kApp0 + "\xFF\xFF\xFF\xFF", kImageNone, 0, 0},
      {"gif", "GIF89a\x10\x00\x10\x00"s, kImageNone, 0, 0},
      {"bmp", "BM" + std::string(52, '\0'), kImageNone, 0, 0},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, kImageNone, 0, 0},
      {"three bytes", "\xFF\xD8\xFF", kImageNone, 0, 0},
      {"empty", "", kImageNone, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageInfo info = sniff_image(c.bytes);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    // Each hand-built header must also pass every check of the fuzz target, shown by an empty
    // result string.
    EXPECT_EQ(fuzzing::check_image_input(c.bytes), "");
  }
}

TEST(SniffImageTest, FilesDrawnByImageMagick) {
  // The fixtures are read from the source tree, so the test doesn't depend on the build directory.
  const std::filesystem::path dir = testing::source_dir() / "tests" / "fixtures" / "logos";
  const std::vector<Case> cases = {
      {"logo-100x100.png", "", kImagePng, 100, 100},
      {"logo-300x500.png", "", kImagePng, 300, 500},
      {"logo-300x100.jpg", "", kImageJpeg, 300, 100},
      {"logo-120x90-progressive.jpg", "", kImageJpeg, 120, 90},
      // The offsets of the frame count from the 0xFF right before its code;
      // from the first fill byte they would read 0x1108 for the height.
      {"logo-200x200-fill.jpg", "", kImageJpeg, 200, 200},
      {"logo.svg", "", kImageNone, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::read_file(dir / c.name);
    // An unreadable or missing fixture would come back empty and be sniffed as kImageNone, which
    // would silently satisfy the svg case.
    ASSERT_FALSE(bytes.empty());
    const ImageInfo info = sniff_image(bytes);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
  }
}

TEST(SniffImageTest, EveryCorpusInputPassesTheFuzzChecks) {
  const std::filesystem::path corpus = testing::source_dir() / "tests" / "fuzz" / "corpus" / "image";
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    // Subfolders and other non-regular entries in the corpus folder are skipped and not counted.
    if (!entry.is_regular_file()) continue;
    ++inputs;
    const std::string bytes = testing::read_file(entry.path());
    EXPECT_EQ(fuzzing::check_image_input(bytes), "") << entry.path();
    // Every prefix too: a cut-off upload must never be read past its end.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      EXPECT_EQ(fuzzing::check_image_input(std::string_view(bytes).substr(0, n)), "") << entry.path() << " " << n;
    }
  }
  // Guards against an empty corpus folder, where the loop would pass without checking anything.
  EXPECT_GT(inputs, 0u) << "no corpus in " << corpus;
}

}  // namespace
}  // namespace norvane
