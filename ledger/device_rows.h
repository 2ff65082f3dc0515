// The ledger's bulk operations on rows of text cells: merging duplicates,
// importing the rows of a sheet and producing the rows of an export. Turning
// workbooks into rows and back belongs to the XLSX reader and writer; this
// header knows nothing of workbooks.
//
// The sheet has four columns, titled by device_sheet_header: device name,
// location, control range, maintenance phone. The template, the export and the
// import share them.
//
// Import (DeviceService::import_rows) checks the header row, trims every cell,
// skips rows whose four cells are empty and cuts the others to the ledger's
// 20 code points a field (never inside a character). A row equal to a stored record is
// counted as a duplicate and stored all the same. The whole file is one
// transaction: a cell that is not valid UTF-8 ("bad_xlsx", naming the row) or
// a cell holding a character that XML cannot carry (a control character,
// U+FFFE or U+FFFF; "bad_xlsx", naming the row and the column), more than
// kMaxImportRows rows to store ("bad_xlsx", naming the limit) or a row
// without name, location or control range ("invalid_device", its message
// led by "第 N 行：") stores nothing. Rows are named by their number
// in the sheet as a spreadsheet program shows it. Merge (DeviceService::dedupe) keeps the smallest id of every group
// of equal name, location and control range. Both write their summary audit
// row in the same transaction when an actor is named.
#ifndef NORVANE_LEDGER_DEVICE_ROWS_H_
#define NORVANE_LEDGER_DEVICE_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

struct DedupeReport {
  int64_t removed = 0;    // records deleted by the merge
  int64_t remaining = 0;  // records in the table afterwards
};

struct ImportReport {
  int32_t imported = 0;       // rows stored
  int32_t skipped_empty = 0;  // data rows whose four cells were empty
  int32_t duplicates = 0;     // stored rows equal to a record stored before them
  int32_t truncated = 0;      // stored rows with at least one cell cut
};

// Where the rows of an import stand in their sheet, for the messages that
// name a row. numbers[i] is the number a spreadsheet program shows for row
// i (all of them, or none: the rows are then 1, 2, 3 ...); blank_rows
// counts rows without any cell that the reader left out of the list, each
// a skipped empty row.
struct SheetPlace {
  std::vector<std::size_t> numbers;
  std::size_t blank_rows = 0;
};

// The most data rows one import stores. An office ledger holds thousands of
// devices; the limit is ten times the largest of them, so that an export of
// any real ledger imports whole, while the records an import holds before
// its transaction stay within some tens of MiB.
inline constexpr std::size_t kMaxImportRows = 100'000;

// Devices read by one page of an export.
inline constexpr int32_t kExportPageRows = 1000;

// Below this many rows an import stores row by row: a small file gains little
// from the other paths, and the bulk path's schema change (the indexes are
// dropped and made again) makes every connection read the schema anew.
inline constexpr std::size_t kBulkImportMinRows = 1000;

// How an import stores its rows. All paths store the same records and report
// the same counts.
enum class ImportPath {
  kRowByRow,  // each row checked for a duplicate, stored and indexed for search
  // Row by row, but the keyword index takes all the rows in one statement
  // after the last: an import of many rows into a larger table.
  kDeferredSearchIndex,
  // Indexes rebuilt after the rows, one pass of the keyword index, duplicates
  // found in memory: an import that at least doubles the table. Rebuilding an
  // index costs in proportion to the whole table, keeping it row by row in
  // proportion to the rows added; on a table as large as the import the
  // rebuild was still faster, on one twice as large no longer.
  kBulk,
};

ImportPath import_path(int64_t stored_rows, std::size_t import_rows);

// The four column titles, made once and kept for the life of the process.
const std::vector<std::string>& device_sheet_header();

// The cells joined by separator, an empty cell written as "（空）".
std::string join_header_cells(const std::vector<std::string>& cells, std::string_view separator);

}  // namespace norvane

#endif  // NORVANE_LEDGER_DEVICE_ROWS_H_
