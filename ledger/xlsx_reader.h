// Reads the cell texts of one worksheet of an uploaded XLSX workbook.
//
// Contract: `read_xlsx` takes the bytes of a workbook (untrusted input from
// any signed-in user) and returns the rows of "xl/worksheets/sheet1.xml",
// else of the first worksheet entry in the archive's directory: one vector
// per row element in document order, each holding the row's texts by column
// (0 for A, only A to BL kept), padded with empty texts up to its rightmost
// filled cell. It is a small text scanner, not an XML parser: it knows the
// structures spreadsheet programs write for plain values (shared strings,
// inline strings, "<v>" values) and reads malformed markup as far as its
// markers go. Every failure is AppError "bad_xlsx": no bytes, not a ZIP
// archive, no worksheet, a damaged entry, an entry or a workbook that
// inflates past its cap, or a result past its caps. Entry names are
// looked up ignoring ASCII letter case. No shared state; any thread.
#ifndef NORVANE_LEDGER_XLSX_READER_H_
#define NORVANE_LEDGER_XLSX_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// libzip's archive handle (zip_t).
struct zip;

namespace norvane {

// What one read may inflate: per entry and over the whole workbook. A zip
// bomb far smaller than the upload limit could otherwise fill memory.
inline constexpr std::uint64_t kXlsxMaxEntryBytes = 64ull << 20;
inline constexpr std::uint64_t kXlsxMaxInflatedBytes = 64ull << 20;
// What the result may hold, so that a sheet within the inflate cap cannot
// grow into gigabytes of strings: a short cell far to the right pads its row
// to 64 texts, and every cell naming one long shared string copies it.
// Cells count with their padding; 64 columns by 65,536 rows.
inline constexpr std::size_t kXlsxMaxCells = std::size_t{64} << 16;
inline constexpr std::uint64_t kXlsxMaxTextBytes = 64ull << 20;

std::vector<std::vector<std::string>> read_xlsx(const std::string& bytes);

// The rows of the same worksheet for an import, with the number a
// spreadsheet program shows for each (the row element's r attribute, else
// one more than the row before). Rows that keep no cell are left out and
// only counted, the first row excepted: it is the header.
struct XlsxSheetRows {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::size_t> numbers;  // one per row of `rows`
  std::size_t blank_rows = 0;        // rows left out
};
XlsxSheetRows read_xlsx_sheet(const std::string& bytes);

// The uncompressed bytes of the entry `name` (ASCII case ignored), or the
// empty text when there is no such entry. An entry that cannot be inflated,
// fails its checksum or would take the workbook's running total
// `inflated_total` past kXlsxMaxInflatedBytes, or is itself larger than
// kXlsxMaxEntryBytes, throws "bad_xlsx".
std::string zip_entry_text(struct zip* archive, const char* name, std::uint64_t& inflated_total);

// The unescaped texts of the fragment's t elements, joined without separator
// (rich-text runs and phonetic runs alike).
std::string xml_t_text(std::string_view fragment);

// The raw value of `name`="..." in a start tag (one blank before the name,
// double quotes), or the empty text.
std::string xml_attribute(std::string_view tag, std::string_view name);

// Undoes the escaping of a cell text, in the order a spreadsheet program
// applies it. First XML: "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" and
// character references "&#N;" and "&#xH;" (with ";" at most 10 bytes after
// "&"); a reference to 0, to a surrogate or past U+10FFFF and any other "&"
// stay as written. Then the spreadsheet form "_xHHHH_" (either letter case):
// a UTF-16 unit, a surrogate pair written as two such forms joined into one
// character; a lone surrogate stays as written.
std::string xml_unescape(std::string_view text);

}  // namespace norvane

#endif  // NORVANE_LEDGER_XLSX_READER_H_
