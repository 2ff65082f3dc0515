// One fuzz input run through the XLSX reader and writer, shared by the
// libFuzzer target and the test that replays the committed corpus.
//
// An input beginning "PK" goes to read_xlsx as it is (mutated archives).
// Any other input is a flag byte and a body:
// - flag bit 8 clear: the body is a sheet XML, a NUL byte and a
//   shared-strings XML, zipped here so that mutations reach the XML scanner
//   instead of failing the archive checksum. Bit 1 names the sheet
//   "sheet2.xml" (the directory walk), bit 2 writes the entry names in other
//   letter case, bit 4 deflates instead of storing.
// - flag bit 8 set: the body is a grid (rows split at 0x1D, cells at 0x1E,
//   at most 64 cells a row) that write_xlsx then read_xlsx must give back.
//   Writing deflates six entries, by far the slowest step, so only these
//   inputs take it.
// Every input, as one text, must come back from xml_unescape(xml_escape()),
// bytes that are not UTF-8 as U+FFFD.
// read_xlsx may refuse an input only with AppError "bad_xlsx"; anything
// else escaping it is a fault. A workbook it reads, read again under a text
// limit, must give the same rows as read_xlsx_sheet, each text a short
// stand-in that trims, checks and cuts as the whole text does.
#ifndef NORVANE_TESTS_FUZZ_XLSX_FUZZ_INPUT_H_
#define NORVANE_TESTS_FUZZ_XLSX_FUZZ_INPUT_H_

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "ledger/xlsx_reader.h"
#include "ledger/xlsx_writer.h"
#include "tests/support/zip_archive.h"

namespace norvane::fuzzing {

constexpr unsigned kFlagSecondSheet = 1;
constexpr unsigned kFlagOtherCase = 2;
constexpr unsigned kFlagDeflate = 4;
constexpr unsigned kFlagGrid = 8;
constexpr char kRowSeparator = '\x1D';
constexpr char kCellSeparator = '\x1E';
constexpr std::size_t kMaxCells = 64;

inline std::string zip_parts(unsigned flags, std::string_view sheet, std::string_view shared) {
  const bool other_case = (flags & kFlagOtherCase) != 0;
  // The directory walk compares bytes, so only sheet1.xml changes its case.
  const char* sheet_name = (flags & kFlagSecondSheet) != 0 ? "xl/worksheets/sheet2.xml"
                           : other_case                    ? "XL/Worksheets/Sheet1.XML"
                                                           : "xl/worksheets/sheet1.xml";
  const char* shared_name = other_case ? "xl/SHAREDSTRINGS.xml" : "xl/sharedStrings.xml";
  const zip_int32_t method = (flags & kFlagDeflate) != 0 ? ZIP_CM_DEFLATE : ZIP_CM_STORE;

  // A failure of libzip yields no archive, which the reader refuses.
  try {
    return testing::make_zip({{shared_name, std::string(shared), method}, {sheet_name, std::string(sheet), method}});
  } catch (const std::runtime_error&) {
    return {};
  }
}

inline std::string workbook_from_input(std::string_view input) {
  if (input.substr(0, 2) == "PK" || input.empty()) return std::string(input);
  const auto flags = static_cast<unsigned char>(input[0]);
  const std::string_view rest = input.substr(1);
  const std::size_t nul = rest.find('\0');
  const std::string_view sheet = rest.substr(0, nul);
  const std::string_view shared = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return zip_parts(flags, sheet, shared);
}

inline std::vector<std::vector<std::string>> grid_from_input(std::string_view input) {
  std::vector<std::vector<std::string>> rows;
  std::size_t row_start = 0;
  while (row_start <= input.size()) {
    std::size_t row_end = input.find(kRowSeparator, row_start);
    if (row_end == std::string_view::npos) row_end = input.size();
    const std::string_view row = input.substr(row_start, row_end - row_start);
    rows.emplace_back();
    if (!row.empty()) {
      std::size_t cell_start = 0;
      while (cell_start <= row.size() && rows.back().size() < kMaxCells) {
        std::size_t cell_end = row.find(kCellSeparator, cell_start);
        if (cell_end == std::string_view::npos) cell_end = row.size();
        rows.back().emplace_back(row.substr(cell_start, cell_end - cell_start));
        cell_start = cell_end + 1;
      }
    }
    row_start = row_end + 1;
  }
  return rows;
}

constexpr std::size_t kTextLimit = 20;
// Room for the stand-in of a text under kTextLimit: its kept code points of
// at most four bytes each, and two marks.
constexpr std::size_t kStandInBytes = (kTextLimit + 1) * 4 + 4;

// The text before the byte that begins its (limit + 1)-th code point.
inline std::string first_code_points(std::string_view text, std::size_t limit) {
  std::size_t starts = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++starts > limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// "" when `stand_in` answers the trim, the checks and the cut to at most
// kTextLimit code points as `whole` does.
inline std::string check_stand_in(const std::string& whole, const std::string& stand_in) {
  if (stand_in.size() > kStandInBytes) return "a stand-in is longer than its limit allows";
  if (trim_spaces(stand_in) != stand_in) return "a stand-in is not trimmed";
  const std::string trimmed = trim_spaces(whole);
  if (is_valid_utf8(stand_in) != is_valid_utf8(trimmed)) return "a stand-in differs in being UTF-8";
  if (!is_valid_utf8(trimmed)) return {};
  if (is_xml_text(stand_in) != is_xml_text(trimmed)) return "a stand-in differs in what XML can hold";
  for (std::size_t limit = 0; limit <= kTextLimit; ++limit) {
    const std::string cut = first_code_points(trimmed, limit);
    if (first_code_points(stand_in, limit) != cut) return "a stand-in cuts to another text";
    if ((cut.size() < trimmed.size()) != (first_code_points(stand_in, limit).size() < stand_in.size())) {
      return "a stand-in is cut where the text is not, or not where it is";
    }
  }
  return {};
}

// "" when the input passes every check, else what went wrong.
inline std::string check_input(std::string_view input) {
  if (xml_unescape(xml_escape(input)) != to_valid_utf8(input)) return "xml_unescape(xml_escape(text)) differs";
  const bool grid_mode = input.substr(0, 2) != "PK" && !input.empty() &&
                         (static_cast<unsigned char>(input[0]) & kFlagGrid) != 0;
  if (grid_mode) {
    auto grid = grid_from_input(input.substr(1));
    const auto read = read_xlsx(write_xlsx({XlsxSheet{"s", grid}}));
    for (auto& row : grid) {
      for (auto& cell : row) cell = to_valid_utf8(cell);
    }
    if (read != grid) return "write_xlsx then read_xlsx differs";
    return {};
  }
  const std::string bytes = workbook_from_input(input);
  XlsxSheetRows whole;
  try {
    read_xlsx(bytes);
    whole = read_xlsx_sheet(bytes);
  } catch (const AppError& e) {
    if (e.code != "bad_xlsx") return "read_xlsx threw AppError " + e.code;
    return {};
  }
  std::size_t row = 0;
  std::string failure;
  try {
    for_each_xlsx_row(bytes, kXlsxMaxColumns, kTextLimit, [&](std::size_t number, std::vector<std::string>& cells) {
      if (!failure.empty()) return;
      if (row >= whole.rows.size() || whole.numbers[row] != number || whole.rows[row].size() != cells.size()) {
        failure = "rows read under a text limit differ";
        return;
      }
      for (std::size_t c = 0; c < cells.size() && failure.empty(); ++c) {
        failure = check_stand_in(whole.rows[row][c], cells[c]);
      }
      ++row;
    });
  } catch (const AppError& e) {
    return "a read under a text limit threw AppError " + e.code + " where the whole read did not";
  }
  if (failure.empty() && row != whole.rows.size()) failure = "rows read under a text limit differ";
  return failure;
}

}  // namespace norvane::fuzzing

#endif  // NORVANE_TESTS_FUZZ_XLSX_FUZZ_INPUT_H_
