// The print fonts: the table of shipped files, their check at start, the
// cmap reader that gives the regular font's coverage, and the answers of the
// coverage and font routes.
//
// The cmap reader follows the OpenType layout (all values big-endian): the
// table directory at offset 0, the cmap header with its encoding records,
// and subtable formats 4 (BMP segments) and 12 (32-bit groups).
#include "fonts/font_catalogue.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/error.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

// The digests and sizes of the files in fonts/, as scripts/make_fonts makes
// them. Remaking the fonts with other package versions changes both.
constexpr std::array<ExpectedFont, 2> kExpectedFonts = {{
    {"NotoSansSC-Regular.subset.ttf", "/fonts/NotoSansSC-Regular.subset.ttf", 1836452,
     "a909b64d23e008e9c3cf925baaaaea75cfe8989d2e9c2bc5c43dce275f4e79f9"},
    {"NotoSansSC-Bold.subset.ttf", "/fonts/NotoSansSC-Bold.subset.ttf", 1873904,
     "2455eacdd5554a423cc163c2aa19ed9a660e7b035e0ee48de087ddc66dca97d2"},
}};

// The narrowed faces scripts/make_fonts makes from the two fonts above with
// the compressions of webclient/styles.css; a changed compression or font
// changes both values.
constexpr std::array<ExpectedFont, 4> kNarrowedFaces = {{
    {"NotoSansSC-Regular.company.ttf", "/fonts/NotoSansSC-Regular.company.ttf", 1836468,
     "58d580fbf3942c9608cf99b29c8f565d69e397716917e39b1cafbc675e2a911c"},
    {"NotoSansSC-Regular.label.ttf", "/fonts/NotoSansSC-Regular.label.ttf", 1836468,
     "b506470f95a3f312dfeffa82cd077fd7ed988363496f927b79611fc54ba3d6e8"},
    {"NotoSansSC-Bold.title.ttf", "/fonts/NotoSansSC-Bold.title.ttf", 1873920,
     "82b81c8957184d2571c057b3652c0235db70a9d50dff73b52f34f927449ed592"},
    {"NotoSansSC-Bold.value.ttf", "/fonts/NotoSansSC-Bold.value.ttf", 1873916,
     "2276639c542979e679b2a868ecef1df5cb2a000bd4329d772a470b2f6c26d601"},
}};

// Table directory: the sfnt header, then one 16-byte record per table
// (tag, checksum, offset, length).
constexpr std::size_t kMinFontSize = 12;
constexpr std::size_t kNumTablesOffset = 4;
constexpr std::size_t kTableRecordsOffset = 12;
constexpr std::size_t kTableRecordSize = 16;
constexpr std::size_t kTableRecordOffsetField = 8;
constexpr std::string_view kCmapTag = "cmap";

// cmap header: version, numSubtables, then 8-byte encoding records
// (platformID, encodingID, offset from the cmap table).
constexpr std::size_t kCmapHeaderSize = 4;
constexpr std::size_t kCmapNumSubtablesOffset = 2;
constexpr std::size_t kEncodingRecordSize = 8;

constexpr uint16_t kPlatformUnicode = 0;
constexpr uint16_t kPlatformWindows = 3;
constexpr uint16_t kWindowsUnicodeBmp = 1;
constexpr uint16_t kWindowsUnicodeFull = 10;
constexpr uint16_t kUnicodeBmpOnly20 = 4;
constexpr uint16_t kUnicodeFullRepertoire = 6;

constexpr uint16_t kFormatSegments = 4;
constexpr uint16_t kFormatGroups = 12;

// Format 4: segCountX2 at 6, endCode array at 14, then a reserved pad, the
// startCode, idDelta and idRangeOffset arrays.
constexpr std::size_t kF4SegCountX2Offset = 6;
constexpr std::size_t kF4EndCodesOffset = 14;
constexpr std::size_t kF4StartCodesOffset = 16;
constexpr uint32_t kF4EndMarker = 0xFFFF;
constexpr uint32_t kGlyphIdModulus = 0x10000;

// Format 12: numGroups at 12, 12-byte groups from 16.
constexpr std::size_t kF12NumGroupsOffset = 12;
constexpr std::size_t kF12GroupsOffset = 16;
constexpr std::size_t kF12GroupSize = 12;
// Wider groups are skipped rather than expanded.
constexpr uint32_t kF12MaxGroupSpan = 0x20000;

constexpr char kFontTooShort[] = "字体文件过短";
constexpr char kNoCmap[] = "找不到 cmap 表";
constexpr char kNoUsableSubtable[] = "cmap 里没有格式 4/12 的子表";

int subtable_score(uint16_t platform, uint16_t encoding) {
  if (platform == kPlatformWindows) {
    if (encoding == kWindowsUnicodeFull) return 3;
    if (encoding == kWindowsUnicodeBmp) return 2;
    return 0;
  }
  if (platform == kPlatformUnicode) {
    if (encoding == kUnicodeBmpOnly20 || encoding == kUnicodeFullRepertoire) return 3;
    return 1;
  }
  return 0;
}

// Every byte of a font file; "" when it cannot be opened or read (a folder
// opens like a file on Linux and fails only when read).
std::string read_font_file(const std::filesystem::path& file) {
  std::string bytes;
  auto ec = platform::read_file_chunks(file, [&](const char* data, std::size_t size) { bytes.append(data, size); });
  return ec ? std::string() : bytes;
}

FontCoverage coverage_error(const char* reason) {
  FontCoverage coverage;
  coverage.error = reason;
  return coverage;
}

// Reads and checks every file of a table, in its order.
template <std::size_t N>
std::map<std::string, std::string> load_table(const std::filesystem::path& font_dir,
                                              const std::array<ExpectedFont, N>& table) {
  std::map<std::string, std::string> fonts;
  for (const ExpectedFont& expected : table) {
    std::filesystem::path file = font_dir / std::string(expected.file_name);
    std::string path = platform::utf8_from_path(file);
    // A missing, unreadable or empty file all read as "".
    std::string bytes = read_font_file(file);
    if (bytes.empty()) {
      throw AppError(err::kFontMissing, "缺少随包字体 " + path +
                                         "：打印与预览必须用同一份子集，缺字体时不做降级，直接中止启动");
    }
    std::string digest = sha256_hex(bytes);
    if (bytes.size() != expected.size || digest != expected.sha256) {
      throw AppError(err::kFontCorrupt, "字体校验失败 " + path + "：期望 " + std::to_string(expected.size) +
                                         " 字节 / SHA256 " + std::string(expected.sha256) + "，实得 " +
                                         std::to_string(bytes.size()) + " 字节 / SHA256 " + digest +
                                         "（多为重新子集后未重建，或文件被截断）");
    }
    fonts.emplace(std::string(expected.file_name), std::move(bytes));
  }
  return fonts;
}

}  // namespace

const std::array<ExpectedFont, 2>& expected_fonts() { return kExpectedFonts; }

const std::array<ExpectedFont, 4>& narrowed_faces() { return kNarrowedFaces; }

std::map<std::string, std::string> load_fonts(const std::filesystem::path& font_dir) {
  return load_table(font_dir, kExpectedFonts);
}

std::map<std::string, std::string> load_narrowed_faces(const std::filesystem::path& font_dir) {
  return load_table(font_dir, kNarrowedFaces);
}

FontCoverage read_regular_font_coverage(const std::map<std::string, std::string>& fonts,
                                        std::ostream& warnings) {
  auto it = fonts.find(std::string(kRegularFontName));
  FontCoverage coverage = read_cmap_coverage(it == fonts.end() ? std::string() : it->second);
  if (!coverage.error.empty()) {
    warnings << "警告：解析子集字体 cmap 失败：" << coverage.error << '\n';
  }
  return coverage;
}

uint16_t read_be16(const std::string& data, std::size_t offset) {
  if (offset > data.size() || data.size() - offset < 2) return 0;
  auto byte = [&](std::size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(data[offset + i])); };
  return static_cast<uint16_t>(byte(0) << 8 | byte(1));
}

uint32_t read_be32(const std::string& data, std::size_t offset) {
  if (offset > data.size() || data.size() - offset < 4) return 0;
  auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[offset + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

FontCoverage read_cmap_coverage(const std::string& font) {
  if (font.size() < kMinFontSize) return coverage_error(kFontTooShort);
  uint16_t num_tables = read_be16(font, kNumTablesOffset);
  if (num_tables == 0) return coverage_error(kNoCmap);

  std::size_t cmap_offset = 0;
  bool found = false;
  for (std::size_t i = 0; i < num_tables && !found; ++i) {
    std::size_t record = kTableRecordsOffset + kTableRecordSize * i;
    if (record + kTableRecordSize > font.size()) return coverage_error(kNoCmap);
    if (font.compare(record, kCmapTag.size(), kCmapTag) != 0) continue;
    cmap_offset = read_be32(font, record + kTableRecordOffsetField);
    found = true;
  }
  if (!found || cmap_offset == 0) return coverage_error(kNoCmap);

  uint16_t format = 0;
  std::size_t subtable = choose_cmap_subtable(font, cmap_offset, &format);
  if (subtable == 0) return coverage_error(kNoUsableSubtable);

  std::vector<uint32_t> points;
  if (format == kFormatGroups) {
    read_cmap_format12(font, subtable, &points);
  } else {
    read_cmap_format4(font, subtable, &points);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  FontCoverage coverage;
  coverage.count = points.size();
  for (uint32_t c : points) {
    if (!coverage.ranges.empty() && coverage.ranges.back().second + 1 == c) {
      coverage.ranges.back().second = c;
    } else {
      coverage.ranges.emplace_back(c, c);
    }
  }
  return coverage;
}

std::size_t choose_cmap_subtable(const std::string& font, std::size_t cmap_offset,
                                 uint16_t* format) {
  if (cmap_offset > font.size() || font.size() - cmap_offset < kCmapHeaderSize) return 0;
  uint16_t num_subtables = read_be16(font, cmap_offset + kCmapNumSubtablesOffset);
  std::size_t best = 0;
  int best_score = -1;
  for (std::size_t i = 0; i < num_subtables; ++i) {
    std::size_t record = cmap_offset + kCmapHeaderSize + kEncodingRecordSize * i;
    uint16_t platform = read_be16(font, record);
    uint16_t encoding = read_be16(font, record + 2);
    std::size_t subtable = cmap_offset + read_be32(font, record + 4);
    if (subtable > font.size() || font.size() - subtable < 2) continue;
    uint16_t subtable_format = read_be16(font, subtable);
    if (subtable_format != kFormatSegments && subtable_format != kFormatGroups) continue;
    int score = subtable_score(platform, encoding);
    if (score > best_score) {
      best = subtable;
      best_score = score;
      *format = subtable_format;
    }
  }
  return best;
}

void read_cmap_format4(const std::string& font, std::size_t offset, std::vector<uint32_t>* out) {
  std::size_t seg_count_x2 = read_be16(font, offset + kF4SegCountX2Offset) & ~std::size_t{1};
  std::size_t seg_count = seg_count_x2 / 2;
  std::size_t end_codes = offset + kF4EndCodesOffset;
  std::size_t start_codes = offset + kF4StartCodesOffset + seg_count_x2;
  std::size_t id_deltas = start_codes + seg_count_x2;
  std::size_t id_range_offsets = id_deltas + seg_count_x2;
  for (std::size_t i = 0; i < seg_count; ++i) {
    uint32_t end_code = read_be16(font, end_codes + 2 * i);
    uint32_t start_code = read_be16(font, start_codes + 2 * i);
    uint32_t id_delta = read_be16(font, id_deltas + 2 * i);
    std::size_t range_offset_pos = id_range_offsets + 2 * i;
    uint32_t id_range_offset = read_be16(font, range_offset_pos);
    if (start_code == kF4EndMarker && end_code == kF4EndMarker) continue;
    for (uint32_t c = start_code; c <= end_code && c < kF4EndMarker; ++c) {
      uint32_t glyph = 0;
      if (id_range_offset == 0) {
        glyph = (c + id_delta) % kGlyphIdModulus;
      } else {
        uint32_t value = read_be16(font, range_offset_pos + id_range_offset + 2 * (c - start_code));
        if (value != 0) glyph = (value + id_delta) % kGlyphIdModulus;
      }
      if (glyph != 0) out->push_back(c);
    }
  }
}

void read_cmap_format12(const std::string& font, std::size_t offset, std::vector<uint32_t>* out) {
  uint32_t num_groups = read_be32(font, offset + kF12NumGroupsOffset);
  for (uint64_t i = 0; i < num_groups; ++i) {
    std::size_t group = offset + kF12GroupsOffset + kF12GroupSize * i;
    // A group wholly past the end reads as [0, 0] with glyph 0, which covers
    // nothing; so do all after it, and a damaged count need not be walked.
    if (group >= font.size()) break;
    uint32_t first = read_be32(font, group);
    uint32_t last = read_be32(font, group + 4);
    uint32_t start_glyph = read_be32(font, group + 8);
    if (last < first || last - first > kF12MaxGroupSpan) continue;
    // 64-bit so that a group ending at 0xFFFFFFFF still ends the loop.
    for (uint64_t c = first; c <= last; ++c) {
      if (c == first && start_glyph == 0) continue;
      out->push_back(static_cast<uint32_t>(c));
    }
  }
}

nlohmann::json font_coverage_json(const FontCoverage& coverage) {
  nlohmann::json ranges = nlohmann::json::array();
  for (const auto& [first, last] : coverage.ranges) ranges.push_back({first, last});
  nlohmann::json fonts = nlohmann::json::array();
  for (const ExpectedFont& font : kExpectedFonts) {
    fonts.push_back({{"name", font.file_name},
                     {"url", font.url_path},
                     {"bytes", font.size},
                     {"sha256", font.sha256}});
  }
  return {{"available", !coverage.ranges.empty()},
          {"count", coverage.count},
          {"ranges", std::move(ranges)},
          {"fonts", std::move(fonts)}};
}

const std::string& font_bytes(const std::map<std::string, std::string>& fonts,
                              const std::string& name) {
  auto it = fonts.find(name);
  if (it == fonts.end()) throw AppError(err::kNotFound, "字体不存在：" + name);
  return it->second;
}

}  // namespace norvane
