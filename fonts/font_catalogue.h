// The font catalogue: the two print fonts and the characters they cover.
//
// A library of its own below the server, which serves the fonts, and the
// desktop programs, which check the fonts folder before they start a server;
// it needs only core and platform.
//
// Card sheets are previewed and printed in the page with the same two subset
// fonts of Noto Sans SC, which the server ships beside its program, checks at
// start (exact size and SHA-256, no fallback to other fonts), keeps in memory
// and serves under "/fonts/". Beside them ship the narrowed faces that
// scripts/make_fonts makes from the two, one per compressed card text, which
// are checked, kept and served the same way. The regular font's character
// map (the TrueType `cmap` table, subtable formats 4 and 12) tells the page
// which characters print, so that it can warn about text the font lacks.
//
// Contract: load_fonts throws AppError "font_missing" or "font_corrupt" and
// nothing else expected; the cmap readers never throw for damaged data (every
// big-endian read past the end of the data yields 0, so a truncated table
// reads as zeros). All functions are pure apart from load_fonts (reads files)
// and read_regular_font_coverage (writes its warning to the given stream);
// the results are written once at start and only read afterwards, so no lock
// is involved.
#ifndef NORVANE_FONTS_FONT_CATALOGUE_H_
#define NORVANE_FONTS_FONT_CATALOGUE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane {

// One font file that the program ships: its name in the font folder, the
// address the page loads it from, and its exact size and SHA-256 (64
// lowercase hexadecimal digits).
struct ExpectedFont {
  std::string_view file_name;
  std::string_view url_path;
  std::size_t size;
  std::string_view sha256;
};

// The shipped fonts in their fixed order: regular, then bold. These are the
// files the page's font gate downloads and proves.
const std::array<ExpectedFont, 2>& expected_fonts();

// The narrowed faces of the card texts (company line, label, title, value),
// each made from one of the shipped fonts; served beside them.
const std::array<ExpectedFont, 4>& narrowed_faces();

// The file name of the regular font, whose coverage the page is told.
inline constexpr std::string_view kRegularFontName = "NotoSansSC-Regular.subset.ttf";

// Code points that the regular font maps to a glyph other than glyph 0.
struct FontCoverage {
  // Inclusive [first, last] ranges, ascending; two ranges never touch.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  // Number of distinct covered code points.
  std::size_t count = 0;
  // Empty on success; else why the map could not be read (then ranges is
  // empty and count 0).
  std::string error;
};

// Reads every expected font from the folder, in table order, and returns
// file name -> whole file. A missing, unreadable or empty file throws
// "font_missing"; another size or digest throws "font_corrupt".
std::map<std::string, std::string> load_fonts(const std::filesystem::path& font_dir);

// Reads every narrowed face from the folder, in table order, as load_fonts
// reads the fonts (the same errors).
std::map<std::string, std::string> load_narrowed_faces(const std::filesystem::path& font_dir);

// The coverage of the regular font among the loaded ones. When its map cannot
// be read, writes one warning line to `warnings` and returns the coverage
// with its error; the caller goes on.
FontCoverage read_regular_font_coverage(const std::map<std::string, std::string>& fonts,
                                        std::ostream& warnings);

// The covered code points of a font file; sets `error` instead of throwing.
FontCoverage read_cmap_coverage(const std::string& font);

// Picks the best format-4 or format-12 subtable of the cmap table at
// `cmap_offset`. Returns its absolute offset and sets *format, or returns 0
// when there is none.
std::size_t choose_cmap_subtable(const std::string& font, std::size_t cmap_offset,
                                 uint16_t* format);

// Append the code points that a subtable at `offset` maps to a real glyph.
void read_cmap_format4(const std::string& font, std::size_t offset, std::vector<uint32_t>* out);
void read_cmap_format12(const std::string& font, std::size_t offset, std::vector<uint32_t>* out);

// Big-endian values at an offset; 0 when they would pass the end of the data.
uint16_t read_be16(const std::string& data, std::size_t offset);
uint32_t read_be32(const std::string& data, std::size_t offset);

// The body of GET "/api/fonts/coverage": "available", "count", "ranges" and
// "fonts" (name, url, bytes and sha256 of each expected font).
nlohmann::json font_coverage_json(const FontCoverage& coverage);

// The stored bytes of the font served under "/fonts/" + name; throws
// AppError "not_found" "字体不存在：" + name when no font has that name.
const std::string& font_bytes(const std::map<std::string, std::string>& fonts,
                              const std::string& name);

}  // namespace norvane

#endif  // NORVANE_FONTS_FONT_CATALOGUE_H_
