// The print fonts: the start check of the shipped files, the cmap reader over
// small hand-made fonts, and the coverage of the fonts that ship.
#include "fonts/font_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// ---- Builders of minimal sfnt data (big-endian) ---------------------------

void put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 8 & 0xFF));
  out->push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string* out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

struct Segment {
  uint16_t start;
  uint16_t end;
  uint16_t delta;
  uint16_t range_offset;
};

// A format-4 subtable; `glyphs` is the glyphIdArray that idRangeOffsets point
// into.
std::string format4(std::initializer_list<Segment> segments, std::vector<uint16_t> glyphs = {}) {
  std::string s;
  uint16_t seg_count_x2 = static_cast<uint16_t>(2 * segments.size());
  put16(&s, 4);
  put16(&s, static_cast<uint16_t>(16 + 4 * seg_count_x2 + 2 * glyphs.size()));
  put16(&s, 0);  // language
  put16(&s, seg_count_x2);
  put16(&s, 0);  // searchRange, entrySelector, rangeShift: unused by readers
  put16(&s, 0);
  put16(&s, 0);
  for (const Segment& seg : segments) put16(&s, seg.end);
  put16(&s, 0);  // reservedPad
  for (const Segment& seg : segments) put16(&s, seg.start);
  for (const Segment& seg : segments) put16(&s, seg.delta);
  for (const Segment& seg : segments) put16(&s, seg.range_offset);
  for (uint16_t g : glyphs) put16(&s, g);
  return s;
}

struct Group {
  uint32_t first;
  uint32_t last;
  uint32_t start_glyph;
};

std::string format12(std::initializer_list<Group> groups) {
  std::string s;
  put16(&s, 12);
  put16(&s, 0);
  put32(&s, static_cast<uint32_t>(16 + 12 * groups.size()));
  put32(&s, 0);  // language
  put32(&s, static_cast<uint32_t>(groups.size()));
  for (const Group& g : groups) {
    put32(&s, g.first);
    put32(&s, g.last);
    put32(&s, g.start_glyph);
  }
  return s;
}

struct Encoding {
  uint16_t platform;
  uint16_t encoding;
  std::string subtable;
};

std::string cmap_table(const std::vector<Encoding>& encodings) {
  std::string header;
  put16(&header, 0);
  put16(&header, static_cast<uint16_t>(encodings.size()));
  std::string bodies;
  uint32_t offset = static_cast<uint32_t>(4 + 8 * encodings.size());
  for (const Encoding& e : encodings) {
    put16(&header, e.platform);
    put16(&header, e.encoding);
    put32(&header, offset + static_cast<uint32_t>(bodies.size()));
    bodies += e.subtable;
  }
  return header + bodies;
}

// A font file of the given tables: the sfnt header, one directory record per
// table (tag, checksum 0, offset, length), then the tables in order.
std::string sfnt(const std::vector<std::pair<std::string, std::string>>& tables) {
  std::string font;
  put32(&font, 0x00010000);
  put16(&font, static_cast<uint32_t>(tables.size()));
  put16(&font, 0);  // searchRange, entrySelector, rangeShift: unused by readers
  put16(&font, 0);
  put16(&font, 0);
  uint32_t offset = static_cast<uint32_t>(12 + 16 * tables.size());
  std::string bodies;
  for (const auto& [tag, table] : tables) {
    font += tag;
    put32(&font, 0);
    put32(&font, offset + static_cast<uint32_t>(bodies.size()));
    put32(&font, static_cast<uint32_t>(table.size()));
    bodies += table;
  }
  return font + bodies;
}

// A font with an empty "head" table, to be passed over, then `table` under
// `tag`.
std::string font_with(const std::string& table, const char* tag = "cmap") {
  return sfnt({{"head", ""}, {tag, table}});
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

bool covers(const FontCoverage& coverage, uint32_t c) {
  return std::any_of(coverage.ranges.begin(), coverage.ranges.end(),
                     [c](const auto& r) { return r.first <= c && c <= r.second; });
}

// ---- Low-level reads --------------------------------------------------------

TEST(FontReadTest, BigEndianValuesAndZeroPastTheEnd) {
  std::string data("\x12\x34\x56\x78\x9A", 5);
  EXPECT_EQ(read_be16(data, 0), 0x1234);
  EXPECT_EQ(read_be16(data, 3), 0x789A);
  EXPECT_EQ(read_be16(data, 4), 0);
  EXPECT_EQ(read_be32(data, 0), 0x12345678u);
  EXPECT_EQ(read_be32(data, 1), 0x3456789Au);
  EXPECT_EQ(read_be32(data, 2), 0u);
  EXPECT_EQ(read_be32(data, static_cast<std::size_t>(-1)), 0u);
}

// ---- Format 4 ---------------------------------------------------------------

TEST(CmapFormat4Test, DeltasRangeOffsetsAndMissingGlyphs) {
  // Segment 0: '0'..'2' with delta -0x30, so '0' maps to glyph 0 (missing).
  // Segment 1: 'A'..'D' through the glyph array plus delta 1; 'C' has 0
  // there, which stays the missing glyph whatever the delta.
  // Segment 2: 0xFFF0..0xFFFF with delta -16, which maps every code to a
  // real glyph; 0xFFFF itself is never covered all the same.
  // Segment 3: start above end, nothing.
  // Segment 4: the 0xFFFF end marker.
  // idRangeOffset of segment 1 counts from its own position: its own entry and
  // the three after it (8 bytes) reach the glyph array.
  std::string sub = format4({{0x30, 0x32, 0x10000 - 0x30, 0},
                             {0x41, 0x44, 1, 8},
                             {0xFFF0, 0xFFFF, 0xFFF0, 0},
                             {0x60, 0x50, 1, 0},
                             {0xFFFF, 0xFFFF, 1, 0}},
                            {7, 8, 0, 9});
  std::vector<uint32_t> points;
  read_cmap_format4(sub, 0, &points);
  std::vector<uint32_t> expected = {0x31, 0x32, 0x41, 0x42, 0x44};
  for (uint32_t c = 0xFFF0; c < 0xFFFF; ++c) expected.push_back(c);
  EXPECT_EQ(points, expected);
}

TEST(CmapFormat4Test, DeltaWrapsModulo65536AndOddSegCountRoundsDown) {
  std::string sub = format4({{0x20, 0x21, 0xFFE0, 0}, {0xFFFF, 0xFFFF, 1, 0}});
  // 0x20 + 0xFFE0 = 0x10000 -> glyph 0; 0x21 -> glyph 1.
  std::vector<uint32_t> points;
  read_cmap_format4(sub, 0, &points);
  EXPECT_EQ(points, std::vector<uint32_t>{0x21});

  // segCountX2 5 is read as 4: still two segments.
  sub[7] = 5;
  points.clear();
  read_cmap_format4(sub, 0, &points);
  EXPECT_EQ(points, std::vector<uint32_t>{0x21});
}

TEST(CmapFormat4Test, TruncatedSubtableReadsAsZeros) {
  std::string sub = format4({{0x41, 0x5A, 1, 0}, {0xFFFF, 0xFFFF, 1, 0}});
  // Cut inside the idDelta array: the deltas read as 0, so 'A'..'Z' map to
  // glyphs 0x41..0x5A and stay covered; nothing past the end is read.
  sub.resize(16 + 2 * 4 + 1);
  std::vector<uint32_t> points;
  read_cmap_format4(sub, 0, &points);
  EXPECT_EQ(points.size(), 26u);
}

// ---- Format 12 --------------------------------------------------------------

TEST(CmapFormat12Test, GroupsStartGlyphZeroAndSkippedGroups) {
  std::string sub = format12({{0x4E00, 0x9FFF, 5},
                              {0x20, 0x7E, 0},
                              {0x200, 0x100, 1},           // reversed
                              {0x30000, 0x50001, 1},       // wider than 0x20000
                              {0x20000, 0x40000, 1}});     // exactly 0x20000 wide
  std::vector<uint32_t> points;
  read_cmap_format12(sub, 0, &points);
  ASSERT_EQ(points.size(), 20992u + (0x7E - 0x21 + 1) + 0x20001u);
  EXPECT_EQ(points.front(), 0x4E00u);
  EXPECT_EQ(points[20991], 0x9FFFu);
  EXPECT_EQ(points[20992], 0x21u);
  EXPECT_EQ(points.back(), 0x40000u);
}

TEST(CmapFormat12Test, GroupAtTheTopOfTheRangeAndDamagedCount) {
  std::string sub = format12({{0xFFFFFFFE, 0xFFFFFFFF, 3}});
  std::vector<uint32_t> points;
  read_cmap_format12(sub, 0, &points);
  EXPECT_EQ(points, (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF}));

  // A group count far beyond the data: the groups that are there count, the
  // rest read as empty.
  std::string damaged = format12({{0x41, 0x42, 1}});
  damaged[12] = '\xFF';
  points.clear();
  read_cmap_format12(damaged, 0, &points);
  EXPECT_EQ(points, (std::vector<uint32_t>{0x41, 0x42}));
}

// ---- Subtable choice and whole-font coverage --------------------------------

TEST(CmapChoiceTest, PrefersFullUnicodeKeepsFirstOnTiesAndSkipsOtherFormats) {
  std::string bmp = format4({{0x41, 0x41, 1, 0}, {0xFFFF, 0xFFFF, 1, 0}});
  std::string full = format12({{0x61, 0x61, 1}});
  std::string other_format("\x00\x06\x00\x00", 4);
  struct Case {
    const char* name;
    std::vector<Encoding> encodings;
    std::size_t chosen;  // index into encodings; npos for none
    uint16_t format;
  } cases[] = {
      {"3/1 f4 then 3/10 f12", {{3, 1, bmp}, {3, 10, full}}, 1, 12},
      {"3/10 f12 then 3/1 f4", {{3, 10, full}, {3, 1, bmp}}, 0, 12},
      {"0/3 scores below 3/1", {{0, 3, full}, {3, 1, bmp}}, 1, 4},
      {"0/4 equals 3/10: first kept", {{0, 4, bmp}, {3, 10, full}}, 0, 4},
      {"0/6 above 3/1", {{3, 1, bmp}, {0, 6, full}}, 1, 12},
      {"0/3 above 3/0", {{3, 0, bmp}, {0, 3, full}}, 1, 12},
      {"platform 1 alone", {{1, 0, bmp}}, 0, 4},
      {"3/0 score 0 beats nothing", {{1, 0, other_format}, {3, 0, full}}, 1, 12},
      {"score 0 ties keep first", {{1, 0, bmp}, {2, 0, full}}, 0, 4},
      {"format 6 only", {{3, 1, other_format}}, std::string::npos, 0},
      {"no subtables", {}, std::string::npos, 0},
  };
  for (const Case& c : cases) {
    std::string cmap = cmap_table(c.encodings);
    uint16_t format = 0;
    std::size_t got = choose_cmap_subtable(cmap, 0, &format);
    if (c.chosen == std::string::npos) {
      EXPECT_EQ(got, 0u) << c.name;
      continue;
    }
    std::size_t expected = read_be32(cmap, 4 + 8 * c.chosen + 4);
    EXPECT_EQ(got, expected) << c.name;
    EXPECT_EQ(format, c.format) << c.name;
  }
}

TEST(CmapCoverageTest, FoldsSortedDistinctCodePointsIntoRanges) {
  // Two subtables overlap in order that is not ascending; the chosen 3/10
  // format-12 one has groups out of order and overlapping.
  std::string font = font_with(cmap_table(
      {{3, 1, format4({{0x41, 0x41, 1, 0}, {0xFFFF, 0xFFFF, 1, 0}})},
       {3, 10, format12({{0x4E00, 0x4E02, 9}, {0x30, 0x39, 1}, {0x3A, 0x3B, 20}, {0x4E01, 0x4E05, 12}})}}));
  FontCoverage coverage = read_cmap_coverage(font);
  EXPECT_EQ(coverage.error, "");
  EXPECT_EQ(coverage.ranges, (Ranges{{0x30, 0x3B}, {0x4E00, 0x4E05}}));
  EXPECT_EQ(coverage.count, 12u + 6u);
  EXPECT_FALSE(covers(coverage, 0x41));
}

TEST(CmapCoverageTest, EmptyMapIsNoError) {
  std::string font = font_with(cmap_table({{3, 1, format4({{0xFFFF, 0xFFFF, 1, 0}})}}));
  FontCoverage coverage = read_cmap_coverage(font);
  EXPECT_EQ(coverage.error, "");
  EXPECT_TRUE(coverage.ranges.empty());
  EXPECT_EQ(coverage.count, 0u);
}

TEST(CmapCoverageTest, DamagedFontsGiveTheirReason) {
  std::string good_cmap = cmap_table({{3, 1, format4({{0x41, 0x41, 1, 0}, {0xFFFF, 0xFFFF, 1, 0}})}});
  std::string no_tables = font_with(good_cmap);
  no_tables[4] = no_tables[5] = 0;
  std::string records_cut = font_with(good_cmap).substr(0, 12 + 16 + 8);
  std::string zero_offset = font_with(good_cmap);
  for (int i = 0; i < 4; ++i) zero_offset[12 + 16 + 8 + i] = 0;
  std::string cmap_past_end = font_with("");
  std::string format6_only = font_with(cmap_table({{3, 1, std::string("\x00\x06\x00\x00", 4)}}));

  struct Case {
    const char* name;
    std::string font;
    const char* error;
  } cases[] = {
      {"empty", "", "字体文件过短"},
      {"eleven bytes", std::string(11, '\0'), "字体文件过短"},
      {"twelve zero bytes", std::string(12, '\0'), "找不到 cmap 表"},
      {"numTables 0", no_tables, "找不到 cmap 表"},
      {"no cmap tag", font_with(good_cmap, "CMAP"), "找不到 cmap 表"},
      {"record cut short", records_cut, "找不到 cmap 表"},
      {"cmap offset 0", zero_offset, "找不到 cmap 表"},
      {"cmap header past the end", cmap_past_end, "cmap 里没有格式 4/12 的子表"},
      {"format 6 only", format6_only, "cmap 里没有格式 4/12 的子表"},
  };
  for (const Case& c : cases) {
    FontCoverage coverage = read_cmap_coverage(c.font);
    EXPECT_EQ(coverage.error, c.error) << c.name;
    EXPECT_TRUE(coverage.ranges.empty()) << c.name;
    EXPECT_EQ(coverage.count, 0u) << c.name;
  }
}

TEST(CmapCoverageTest, OnlyTheFirstCmapRecordIsUsed) {
  std::string bad = cmap_table({{3, 1, std::string("\x00\x06\x00\x00", 4)}});
  std::string good = cmap_table({{3, 1, format4({{0x41, 0x41, 1, 0}, {0xFFFF, 0xFFFF, 1, 0}})}});
  EXPECT_EQ(read_cmap_coverage(sfnt({{"cmap", good}, {"cmap", bad}})).ranges, (Ranges{{0x41, 0x41}}));
  EXPECT_EQ(read_cmap_coverage(sfnt({{"cmap", bad}, {"cmap", good}})).error,
            "cmap 里没有格式 4/12 的子表");
}

TEST(RegularFontCoverageTest, WarnsOnceWhenTheMapCannotBeRead) {
  std::ostringstream warnings;
  FontCoverage coverage = read_regular_font_coverage(
      {{"NotoSansSC-Regular.subset.ttf", "short"}, {"NotoSansSC-Bold.subset.ttf", ""}}, warnings);
  EXPECT_EQ(coverage.error, "字体文件过短");
  EXPECT_EQ(warnings.str(), "警告：解析子集字体 cmap 失败：字体文件过短\n");

  nlohmann::json body = font_coverage_json(coverage);
  EXPECT_EQ(body["available"], false);
  EXPECT_EQ(body["count"], 0);
  EXPECT_EQ(body["ranges"], nlohmann::json::array());
}

// ---- The shipped fonts --------------------------------------------------------

// The build copies the committed fonts into a `fonts` folder beside the
// test program, as beside the server.
fs::path shipped_font_dir() { return platform::program_dir() / "fonts"; }

class ShippedFontsTest : public ::testing::Test {
 protected:
  // A private copy of the shipped fonts that a test may damage.
  void copy_fonts() {
    for (const ExpectedFont& f : expected_fonts()) {
      fs::copy_file(shipped_font_dir() / std::string(f.file_name), dir_ / std::string(f.file_name));
    }
  }

  // Runs load_fonts on the copy and returns the AppError it throws.
  AppError load_error() {
    try {
      load_fonts(dir_.path());
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "load_fonts did not throw";
    return AppError(err::kInternal, "");
  }

  TempDir dir_;
};

TEST_F(ShippedFontsTest, TableMatchesTheCommittedFilesAndCoversTheCardText) {
  std::map<std::string, std::string> fonts = load_fonts(shipped_font_dir());
  ASSERT_EQ(fonts.size(), 2u);
  for (const ExpectedFont& f : expected_fonts()) {
    EXPECT_EQ(fonts.at(std::string(f.file_name)).size(), f.size);
    EXPECT_EQ(f.url_path, "/fonts/" + std::string(f.file_name));
  }

  std::ostringstream warnings;
  FontCoverage coverage = read_regular_font_coverage(fonts, warnings);
  EXPECT_EQ(warnings.str(), "");
  EXPECT_EQ(coverage.error, "");
  // As fontTools counts the committed regular font's Windows Unicode map.
  EXPECT_EQ(coverage.count, 7277u);
  EXPECT_EQ(coverage.ranges.size(), 3565u);
  ASSERT_GE(coverage.ranges.size(), 2u);
  EXPECT_EQ(coverage.ranges[0], (std::pair<uint32_t, uint32_t>{0x20, 0x7E}));
  EXPECT_EQ(coverage.ranges[1], (std::pair<uint32_t, uint32_t>{0xA0, 0xFF}));

  for (uint32_t c : decode_utf8("设备管理卡物业公司电话：（）—，。ＡＢ１２")) {
    EXPECT_TRUE(covers(coverage, c)) << std::hex << c;
  }
  // An emoji, a hanzi outside GB 2312 (丂), a Hangul syllable, and U+FFFF.
  for (uint32_t c : {0x1F600u, 0x4E02u, 0xAC00u, 0xFFFFu}) {
    EXPECT_FALSE(covers(coverage, c)) << std::hex << c;
  }

  nlohmann::json body = font_coverage_json(coverage);
  EXPECT_EQ(body["available"], true);
  EXPECT_EQ(body["count"], coverage.count);
  EXPECT_EQ(body["ranges"][0], nlohmann::json::array({0x20, 0x7E}));
  EXPECT_EQ(body["ranges"].size(), coverage.ranges.size());
  ASSERT_EQ(body["fonts"].size(), 2u);
  EXPECT_EQ(body["fonts"][0]["name"], "NotoSansSC-Regular.subset.ttf");
  EXPECT_EQ(body["fonts"][0]["url"], "/fonts/NotoSansSC-Regular.subset.ttf");
  EXPECT_EQ(body["fonts"][0]["bytes"], fonts.at("NotoSansSC-Regular.subset.ttf").size());
  EXPECT_EQ(body["fonts"][0]["sha256"], sha256_hex(fonts.at("NotoSansSC-Regular.subset.ttf")));
  EXPECT_EQ(body["fonts"][1]["name"], "NotoSansSC-Bold.subset.ttf");
  EXPECT_EQ(body["fonts"][1]["sha256"], sha256_hex(fonts.at("NotoSansSC-Bold.subset.ttf")));
}

TEST(FontBytesTest, ByNameOrNotFound) {
  std::map<std::string, std::string> fonts = {{"NotoSansSC-Bold.subset.ttf", "bold bytes"}};
  EXPECT_EQ(font_bytes(fonts, "NotoSansSC-Bold.subset.ttf"), "bold bytes");
  try {
    font_bytes(fonts, "other.ttf");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "not_found");
    EXPECT_STREQ(e.what(), "字体不存在：other.ttf");
  }
}

TEST_F(ShippedFontsTest, TruncatedRegularFontIsCorrupt) {
  copy_fonts();
  fs::path regular = dir_ / "NotoSansSC-Regular.subset.ttf";
  std::string bytes = testing::read_file(regular);
  bytes.pop_back();
  testing::write_file(regular, bytes);

  const ExpectedFont& expected = expected_fonts()[0];
  AppError e = load_error();
  EXPECT_EQ(e.code, "font_corrupt");
  EXPECT_EQ(std::string(e.what()),
            "字体校验失败 " + platform::utf8_from_path(regular) + "：期望 " + std::to_string(expected.size) +
                " 字节 / SHA256 " + std::string(expected.sha256) + "，实得 " +
                std::to_string(expected.size - 1) + " 字节 / SHA256 " + sha256_hex(bytes) +
                "（多为重新子集后未重建，或文件被截断）");
}

TEST_F(ShippedFontsTest, SameSizeOtherBytesIsCorrupt) {
  copy_fonts();
  fs::path bold = dir_ / "NotoSansSC-Bold.subset.ttf";
  std::string bytes = testing::read_file(bold);
  bytes[bytes.size() / 2] ^= 1;
  testing::write_file(bold, bytes);
  AppError e = load_error();
  EXPECT_EQ(e.code, "font_corrupt");
  EXPECT_NE(std::string(e.what()).find(platform::utf8_from_path(bold)), std::string::npos);
}

TEST_F(ShippedFontsTest, MissingOrEmptyFontIsMissing) {
  const std::string tail = "：打印与预览必须用同一份子集，缺字体时不做降级，直接中止启动";
  fs::path regular = dir_ / "NotoSansSC-Regular.subset.ttf";
  fs::path bold = dir_ / "NotoSansSC-Bold.subset.ttf";

  // Empty folder: the regular font is checked first.
  AppError e = load_error();
  EXPECT_EQ(e.code, "font_missing");
  EXPECT_EQ(std::string(e.what()), "缺少随包字体 " + platform::utf8_from_path(regular) + tail);

  // The regular font passes; the deleted bold one is named.
  copy_fonts();
  fs::remove(bold);
  e = load_error();
  EXPECT_EQ(e.code, "font_missing");
  EXPECT_EQ(std::string(e.what()), "缺少随包字体 " + platform::utf8_from_path(bold) + tail);

  // An empty file, and a folder in the file's place, count as missing too.
  testing::write_file(bold, "");
  EXPECT_EQ(load_error().code, "font_missing");
  fs::remove(bold);
  fs::create_directory(bold);
  EXPECT_EQ(load_error().code, "font_missing");
}

// ---- The narrowed faces -----------------------------------------------------

// The font a narrowed face is made from: the part of its name before the
// first dot, plus ".subset.ttf".
std::string narrowed_face_source(std::string_view face) {
  return std::string(face.substr(0, face.find('.'))) + ".subset.ttf";
}

TEST(NarrowedFacesTest, TableMatchesTheCommittedFilesEachMadeFromItsFont) {
  std::map<std::string, std::string> faces = load_narrowed_faces(shipped_font_dir());
  std::map<std::string, std::string> fonts = load_fonts(shipped_font_dir());
  ASSERT_EQ(faces.size(), narrowed_faces().size());
  for (const ExpectedFont& f : narrowed_faces()) {
    SCOPED_TRACE(f.file_name);
    const std::string& face = faces.at(std::string(f.file_name));
    EXPECT_EQ(f.url_path, "/fonts/" + std::string(f.file_name));
    EXPECT_EQ(sha256_hex(face), f.sha256);
    // The same characters as the font it narrows, in other bytes.
    const std::string& source = fonts.at(narrowed_face_source(f.file_name));
    FontCoverage narrowed = read_cmap_coverage(face);
    EXPECT_EQ(narrowed.error, "");
    EXPECT_EQ(narrowed.ranges, read_cmap_coverage(source).ranges);
    EXPECT_NE(face, source);
  }
}

// Each face, damaged or removed in a copy of all of them, stops the load
// with the fonts' own errors and names its file.
TEST_F(ShippedFontsTest, DamagedOrMissingNarrowedFaceStopsTheLoad) {
  const std::string missing_tail = "：打印与预览必须用同一份子集，缺字体时不做降级，直接中止启动";
  for (const ExpectedFont& f : narrowed_faces()) {
    SCOPED_TRACE(f.file_name);
    for (const ExpectedFont& each : narrowed_faces()) {
      fs::copy_file(shipped_font_dir() / std::string(each.file_name), dir_ / std::string(each.file_name),
                    fs::copy_options::overwrite_existing);
    }
    fs::path file = dir_ / std::string(f.file_name);
    std::string bytes = testing::read_file(file);
    bytes[bytes.size() / 2] ^= 1;
    testing::write_file(file, bytes);
    try {
      load_narrowed_faces(dir_.path());
      ADD_FAILURE() << "a damaged face loaded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "font_corrupt");
      EXPECT_EQ(std::string(e.what()),
                "字体校验失败 " + platform::utf8_from_path(file) + "：期望 " + std::to_string(f.size) + " 字节 / SHA256 " +
                    std::string(f.sha256) + "，实得 " + std::to_string(f.size) + " 字节 / SHA256 " +
                    sha256_hex(bytes) + "（多为重新子集后未重建，或文件被截断）");
    }

    fs::remove(file);
    try {
      load_narrowed_faces(dir_.path());
      ADD_FAILURE() << "a missing face loaded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "font_missing");
      EXPECT_EQ(std::string(e.what()), "缺少随包字体 " + platform::utf8_from_path(file) + missing_tail);
    }
  }
}

}  // namespace
}  // namespace norvane
