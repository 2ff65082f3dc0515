// Reads the cell texts of one worksheet of an uploaded XLSX workbook.
//
// Contract: `read_xlsx` takes the bytes of a workbook (untrusted input from
// any signed-in user) and returns the rows of "xl/worksheets/sheet1.xml",
// else of the first worksheet entry in the archive's directory: one vector
// per row element in document order, each holding the row's texts by column
// (0 for A, only A to BL kept), padded with empty texts up to its rightmost
// filled cell. It reads SpreadsheetML as spreadsheet programs write it:
// elements under any prefix bound to the spreadsheet namespace (or under
// none), attributes in either kind of quotes, cells without a reference
// (each follows the cell before it), shared strings, inline strings and
// "<v>" values, rich-text runs joined and phonetic runs left out. It is a
// small streaming tokenizer, not a validating parser: malformed markup is
// read as far as its tags go. Every failure is AppError "bad_xlsx": no
// bytes, not a ZIP archive, no worksheet, a damaged entry, an entry or a
// workbook that inflates past its cap, or a result past its caps. Entry
// names are looked up ignoring ASCII letter case. No shared state; any
// thread.
//
// The parts are inflated and scanned a chunk at a time and texts are
// unescaped as they arrive, so reading holds the shared strings, one row and
// a chunk, never a part's whole text; comments, CDATA sections and the like
// are passed over, not gathered. `for_each_xlsx_row` hands the rows over one
// by one for a caller that keeps only what it needs of them: the columns it
// asks for, and of each text no more than its length check needs.
#ifndef NORVANE_LEDGER_XLSX_READER_H_
#define NORVANE_LEDGER_XLSX_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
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
// Columns A to BL.
inline constexpr std::size_t kXlsxMaxColumns = 64;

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

// Receives one row: its number and its texts (at most the columns asked
// for, padded as in read_xlsx). The texts may be moved from; the vector is
// reused for the next row. An exception thrown here ends the read with it.
using XlsxRowSink = std::function<void(std::size_t number, std::vector<std::string>& cells)>;

// What one for_each_xlsx_row kept, so that a caller can see that it holds
// no more than it asked for.
struct XlsxReadStats {
  std::size_t blank_rows = 0;  // rows left out
  // The shared strings as kept: their texts and the index over them.
  std::size_t shared_string_bytes = 0;
  // The most bytes of a part held at once while a tag, a text or other
  // markup waits for its end. Only a start tag is held whole.
  std::size_t held_markup_bytes = 0;
};

// A text limit that keeps every text whole.
inline constexpr std::size_t kXlsxWholeTexts = static_cast<std::size_t>(-1);

// Hands the rows of the worksheet to `sink` in document order as
// read_xlsx_sheet lists them, keeping the first `columns` columns (at most
// kXlsxMaxColumns) of each. Cells of other columns are passed over unread;
// the shared strings are kept only as far as this call hands them over.
//
// With `text_limit` below kXlsxWholeTexts, no text is kept whole: each is
// handed over without the ASCII white space at its ends (as trim_spaces
// drops it); one that is longer than text_limit + 1 code points after that
// as its first text_limit + 1 code points (at most 4 bytes each) followed by
// a byte 0xFF when the text is not valid UTF-8, else by U+0001 when it holds
// a character that is_xml_text refuses, and then by "…". A caller that trims
// a text, checks it with is_valid_utf8 and is_xml_text and cuts it to at
// most text_limit code points thus gets the same answer from what it is
// handed as from the whole text. The text caps count whole texts, as
// read_xlsx does.
XlsxReadStats for_each_xlsx_row(const std::string& bytes, std::size_t columns, std::size_t text_limit,
                                const XlsxRowSink& sink);

// The uncompressed bytes of the entry `name` (ASCII case ignored), or the
// empty text when there is no such entry. An entry that cannot be inflated,
// fails its checksum or would take the workbook's running total
// `inflated_total` past kXlsxMaxInflatedBytes, or is itself larger than
// kXlsxMaxEntryBytes, throws "bad_xlsx".
std::string zip_entry_text(struct zip* archive, const char* name, std::uint64_t& inflated_total);

// The unescaped texts of the fragment's t elements outside phonetic runs
// (rPh), joined without separator: the text of a shared or inline string.
std::string xml_t_text(std::string_view fragment);

// The raw value of the attribute `name` in a start tag (quoted with double
// or single quotes, white space allowed around "="), or the empty text.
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
