// The XLSX writer: fixed package parts around one inline-string grid per
// sheet, zipped in memory with libzip.
//
// All part texts are built before the archive is opened, so a bad sheet list
// fails before any compression work, and they stay alive in this function
// until zip_close, which is when libzip actually reads and deflates them.
#include "ledger/xlsx_writer.h"

#include <zip.h>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace norvane {
namespace {

constexpr const char kErrorCode[] = "xlsx_write_failed";
// The library's usual default, fixed so that the output does not change
// with libzip's own choice.
constexpr zip_uint32_t kDeflateLevel = 6;
constexpr const char kExportSheetName[] = "设备台账";

constexpr const char kXmlDeclaration[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

constexpr const char kPackageRels[] =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";

constexpr const char kStyles[] =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
    "<borders count=\"1\"><border/></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
    "</styleSheet>";

[[noreturn]] void fail(const char* message) { throw AppError(kErrorCode, message); }

// "A" for position 0, "Z" for 25, "AA" for 26: bijective base 26.
std::string column_letters(std::size_t position) {
  constexpr std::size_t kLetters = 26;
  std::string letters;
  std::size_t n = position + 1;
  while (n > 0) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % kLetters));
    n = (n - 1) / kLetters;
  }
  return letters;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_forbidden_control(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// True when the underscore at text[i] would read back as the start of an
// "_xHHHH_" form: "_x" and four hex digits, then an underscore or a control
// character (whose own escape begins with one).
bool starts_x_escape(std::string_view text, std::size_t i) {
  constexpr std::size_t kFormLength = 7;
  if (text.size() - i < kFormLength) return false;
  const auto closing = static_cast<unsigned char>(text[i + 6]);
  return text[i + 1] == 'x' && is_hex_digit(text[i + 2]) && is_hex_digit(text[i + 3]) &&
         is_hex_digit(text[i + 4]) && is_hex_digit(text[i + 5]) &&
         (closing == '_' || is_forbidden_control(closing));
}

void append_sheet_xml(std::string& out, const XlsxSheet& sheet) {
  out += kXmlDeclaration;
  out += "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    const std::string row_number = std::to_string(r + 1);
    out += "<row r=\"";
    out += row_number;
    out += "\">";
    const auto& cells = sheet.rows[r];
    for (std::size_t c = 0; c < cells.size(); ++c) {
      out += "<c r=\"";
      out += column_letters(c);
      out += row_number;
      out += "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
      out += xml_escape(cells[c]);
      out += "</t></is></c>";
    }
    out += "</row>";
  }
  out += "</sheetData></worksheet>";
}

// Owns the in-memory archive while it is being written. The buffer source is
// held by a reference of our own (zip_source_keep) so that its bytes can be
// read back after zip_close has released the archive's reference.
class ArchiveWriter {
 public:
  ArchiveWriter() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (source_ != nullptr) {
      archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
      if (archive_ == nullptr) {
        zip_source_free(source_);
        source_ = nullptr;
      } else {
        zip_source_keep(source_);
      }
    }
    zip_error_fini(&error);
    if (archive_ == nullptr) fail("生成 xlsx 失败：无法创建 zip");
  }
  ~ArchiveWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (source_ != nullptr) zip_source_free(source_);
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  zip_t* archive() { return archive_; }

  // Writes the archive into the buffer source and returns its bytes.
  std::string finish() {
    if (zip_close(archive_) != 0) fail("生成 xlsx 失败：收尾失败");
    archive_ = nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(source_, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
        zip_source_open(source_) != 0) {
      fail("生成 xlsx 失败：收尾失败");
    }
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t got = zip_source_read(source_, bytes.data(), st.size);
    zip_source_close(source_);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) fail("生成 xlsx 失败：收尾失败");
    return bytes;
  }

 private:
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
};

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '_':
        if (starts_x_escape(text, i)) {
          out += "_x005F_";
        } else {
          out += '_';
        }
        break;
      default:
        if (is_forbidden_control(c)) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "_x00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
          out += '_';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void add_zip_entry(struct zip* archive, const char* name, const std::string& content) {
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  if (source == nullptr) fail("生成 xlsx 失败：写入 zip 条目出错");
  const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    fail("生成 xlsx 失败：写入 zip 条目出错");
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                               kDeflateLevel) != 0) {
    fail("生成 xlsx 失败：写入 zip 条目出错");
  }
}

std::string write_xlsx(const std::vector<XlsxSheet>& sheets) {
  if (sheets.empty()) fail("生成 xlsx 失败：至少需要一个工作表");

  std::string content_types = kXmlDeclaration;
  content_types +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  std::string workbook = kXmlDeclaration;
  workbook +=
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  std::string workbook_rels = kXmlDeclaration;
  workbook_rels += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";

  std::vector<std::string> sheet_names;
  std::vector<std::string> sheet_texts;
  sheet_names.reserve(sheets.size());
  sheet_texts.reserve(sheets.size());
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const XlsxSheet& sheet = sheets[i];
    if (sheet.name.empty()) fail("生成 xlsx 失败：工作表名称不能为空");
    const std::string n = std::to_string(i + 1);
    content_types += "<Override PartName=\"/xl/worksheets/sheet" + n +
                     ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
                     "spreadsheetml.worksheet+xml\"/>";
    workbook += "<sheet name=\"" + xml_escape(sheet.name) + "\" sheetId=\"" + n + "\" r:id=\"rId" +
                n + "\"/>";
    workbook_rels += "<Relationship Id=\"rId" + n +
                     "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                     "relationships/worksheet\" Target=\"worksheets/sheet" +
                     n + ".xml\"/>";
    sheet_names.push_back("xl/worksheets/sheet" + n + ".xml");
    sheet_texts.emplace_back();
    append_sheet_xml(sheet_texts.back(), sheet);
  }

  content_types +=
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "</Types>";
  workbook += "</sheets></workbook>";
  workbook_rels += "<Relationship Id=\"rId" + std::to_string(sheets.size() + 1) +
                   "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                   "relationships/styles\" Target=\"styles.xml\"/></Relationships>";
  const std::string package_rels = std::string(kXmlDeclaration) + kPackageRels;
  const std::string styles = std::string(kXmlDeclaration) + kStyles;

  ArchiveWriter writer;
  add_zip_entry(writer.archive(), "[Content_Types].xml", content_types);
  add_zip_entry(writer.archive(), "_rels/.rels", package_rels);
  add_zip_entry(writer.archive(), "xl/workbook.xml", workbook);
  add_zip_entry(writer.archive(), "xl/_rels/workbook.xml.rels", workbook_rels);
  add_zip_entry(writer.archive(), "xl/styles.xml", styles);
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    add_zip_entry(writer.archive(), sheet_names[i].c_str(), sheet_texts[i]);
  }
  return writer.finish();
}

std::string export_devices_xlsx(const std::vector<std::vector<std::string>>& rows) {
  return write_xlsx({XlsxSheet{kExportSheetName, rows}});
}

}  // namespace norvane
