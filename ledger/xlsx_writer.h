// Writes XLSX workbooks: the ledger export and the import template.
//
// Contract: `write_xlsx` turns a list of sheets, each a grid of texts, into
// the bytes of a minimal Office Open XML spreadsheet package. Every cell is an
// inline string, there is no shared-strings part and no document properties,
// and every entry is deflated at level 6. The first `text_columns` columns of
// a sheet carry the text number format ("@", built-in format 49) as their
// column style and on every cell written there, so that what a clerk types
// into them later (a phone with a leading 0, a date) stays text in a
// spreadsheet program; other cells carry no style. A failure throws AppError
// "xlsx_write_failed" and yields no workbook. The functions share no state
// and may run on any thread.
//
// `write_xlsx_streamed` writes the same package for sheets whose rows are
// produced a batch at a time, into streams the caller provides (files, for
// a ledger of any size): memory then holds one batch and the compressor's
// buffers, not the sheet.
//
// Cell texts are UTF-8. Characters that XML 1.0 forbids (control
// characters, U+FFFE, U+FFFF) are written in the spreadsheet escape form
// "_xHHHH_" (see `xml_escape`), which Excel, LibreOffice and `read_xlsx`
// turn back into the character: a record an older ledger holds with one
// exports whole instead of making a file no program opens. Bytes that are
// not UTF-8 have no such form and are written as U+FFFD.
#ifndef NORVANE_LEDGER_XLSX_WRITER_H_
#define NORVANE_LEDGER_XLSX_WRITER_H_

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// libzip's archive handle (zip_t); only add_zip_entry exposes it.
struct zip;

namespace norvane {

// The ledger sheet's four columns (device name, location, control range,
// phone) are all text columns.
inline constexpr std::size_t kLedgerTextColumns = 4;

// One worksheet to write.
struct XlsxSheet {
  std::string name;                             // tab name; must not be empty
  std::vector<std::vector<std::string>> rows;   // from the top; from column A
  std::size_t text_columns = 0;                 // columns A... formatted as text
};

// The rows of a sheet a batch at a time: fills `batch` (handed over empty)
// and returns true, or returns false once no rows are left. An exception
// thrown here leaves the writer with it.
using XlsxRowBatches = std::function<bool(std::vector<std::vector<std::string>>& batch)>;

// A worksheet whose rows are produced while it is written.
struct XlsxStreamedSheet {
  std::string name;
  XlsxRowBatches batches;
  std::size_t text_columns = 0;
};

// The bytes of an .xlsx file holding the sheets in order. Throws
// "xlsx_write_failed" for an empty list, a sheet without a name, or a
// failure of the ZIP library.
std::string write_xlsx(const std::vector<XlsxSheet>& sheets);

// The package of write_xlsx written into `archive`, an empty stream open for
// reading and writing. The sheets' XML is written into `scratch` (the same
// kind of stream) first, batch by batch, and compressed from there. Both
// streams are left at an unspecified position. Sheet names are checked
// before any batch is asked for.
void write_xlsx_streamed(const std::vector<XlsxStreamedSheet>& sheets, std::iostream& scratch,
                         std::iostream& archive);

// A workbook of one sheet named "设备台账" holding the rows, its four ledger
// columns formatted as text.
std::string export_devices_xlsx(const std::vector<std::vector<std::string>>& rows);
// The same workbook, streamed from batches of rows.
void export_devices_xlsx_streamed(XlsxRowBatches batches, std::iostream& scratch, std::iostream& archive);

// The escaping of every text the writer puts into a part, element text and
// attribute value alike: "&", "<", ">", the double quote and "'" become
// entities; U+0000 to U+0008, U+000B, U+000C, U+000E to U+001F, U+FFFE and
// U+FFFF become "_xHHHH_" (four upper-case hexadecimal digits); an
// underscore that would otherwise read back as the start of such a form
// becomes "_x005F_", so that `xml_unescape` of the result gives a UTF-8
// text back byte for byte. Each byte that does not begin a well-formed UTF-8
// sequence becomes U+FFFD (see `to_valid_utf8`). All other characters, tab,
// line feed and carriage return included, pass unchanged.
std::string xml_escape(std::string_view text);

// Adds `content` to the archive under `name`, deflated at level 6. The
// archive reads `content` only when it is closed, so the string must stay
// alive and unchanged until then. Throws "xlsx_write_failed" on refusal.
void add_zip_entry(struct zip* archive, const char* name, const std::string& content);

}  // namespace norvane

#endif  // NORVANE_LEDGER_XLSX_WRITER_H_
