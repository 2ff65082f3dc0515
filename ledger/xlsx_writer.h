// Writes XLSX workbooks in memory: the ledger export and the import template.
//
// Contract: `write_xlsx` turns a list of sheets, each a grid of texts, into
// the bytes of a minimal Office Open XML spreadsheet package. Every cell is an
// inline string with no style, there is no shared-strings part and no
// document properties, and every entry is deflated at level 6. Nothing is
// written to disk; a failure throws AppError "xlsx_write_failed" and yields
// no bytes. The functions share no state and may run on any thread.
//
// Cell texts are UTF-8. Control characters that XML 1.0 forbids are written
// in the spreadsheet escape form "_xHHHH_" (see `xml_escape`), which Excel,
// LibreOffice and `read_xlsx` turn back into the character.
#ifndef NORVANE_LEDGER_XLSX_WRITER_H_
#define NORVANE_LEDGER_XLSX_WRITER_H_

#include <string>
#include <string_view>
#include <vector>

// libzip's archive handle (zip_t); only add_zip_entry exposes it.
struct zip;

namespace norvane {

// One worksheet to write.
struct XlsxSheet {
  std::string name;                             // tab name; must not be empty
  std::vector<std::vector<std::string>> rows;   // from the top; from column A
};

// The bytes of an .xlsx file holding the sheets in order. Throws
// "xlsx_write_failed" for an empty list, a sheet without a name, or a
// failure of the ZIP library.
std::string write_xlsx(const std::vector<XlsxSheet>& sheets);

// A workbook of one sheet named "设备台账" holding the rows.
std::string export_devices_xlsx(const std::vector<std::vector<std::string>>& rows);

// The escaping of every text the writer puts into a part, element text and
// attribute value alike: "&", "<", ">", the double quote and "'" become
// entities; U+0000 to U+0008, U+000B, U+000C and U+000E to U+001F become
// "_xHHHH_" (four upper-case hexadecimal digits); an underscore that would
// otherwise read back as the start of such a form becomes "_x005F_", so
// that `xml_unescape` of the result gives the text back byte for byte. All
// other bytes, tab, line feed, carriage return and multi-byte UTF-8
// included, pass unchanged.
std::string xml_escape(std::string_view text);

// Adds `content` to the archive under `name`, deflated at level 6. The
// archive reads `content` only when it is closed, so the string must stay
// alive and unchanged until then. Throws "xlsx_write_failed" on refusal.
void add_zip_entry(struct zip* archive, const char* name, const std::string& content);

}  // namespace norvane

#endif  // NORVANE_LEDGER_XLSX_WRITER_H_
