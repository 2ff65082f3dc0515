// The XLSX writer: fixed package parts around one inline-string grid per
// sheet, zipped with libzip.
//
// The sheets' XML is written into a scratch stream first and read back from
// there by libzip while it compresses; the archive itself goes into a second
// stream through a write source of our own. So the same code serves a
// template built in memory and an export of any size built in files, and
// libzip always knows an entry's size before compressing it (an entry of
// unknown size would make it write ZIP64 fields into the local header).
// Sheet names are checked before anything is written, so a bad sheet list
// fails before any compression work.
#include "ledger/xlsx_writer.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace norvane {
namespace {

constexpr const char kEntryFailed[] = "生成 xlsx 失败：写入 zip 条目出错";
constexpr const char kCloseFailed[] = "生成 xlsx 失败：收尾失败";
// The library's usual default, fixed so that the output does not change
// with libzip's own choice.
constexpr zip_uint32_t kDeflateLevel = 6;
constexpr const char kExportSheetName[] = "设备台账";
// A sheet's XML is handed to the scratch stream in pieces of about this
// size, so a large batch never doubles in memory as text.
constexpr std::size_t kSheetFlushBytes = 256 * 1024;

constexpr const char kXmlDeclaration[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

constexpr const char kPackageRels[] =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";

// Two cell formats: 0 plain, 1 text (built-in number format 49, "@").
constexpr const char kStyles[] =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
    "<borders count=\"1\"><border/></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"49\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
    "</styleSheet>";
constexpr const char kTextStyleIndex[] = "1";
// The width spreadsheet programs give a column of an 11-point Calibri sheet
// by default. A column element must name a width; without one Excel takes 0
// and hides the column.
constexpr const char kDefaultColumnWidth[] = "9.140625";

[[noreturn]] void fail(const char* message) { throw AppError(err::kXlsxWriteFailed, message); }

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

bool is_forbidden_control(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// The UTF-8 forms of U+FFFE and U+FFFF: EF BF BE and EF BF BF.
constexpr unsigned char kNoncharacterLead = 0xEF;
constexpr unsigned char kNoncharacterMiddle = 0xBF;
constexpr unsigned char kNoncharacterFffe = 0xBE;
constexpr unsigned char kNoncharacterFfff = 0xBF;

// True when text[i] begins U+FFFE or U+FFFF, which XML cannot hold.
bool is_noncharacter_at(std::string_view text, std::size_t i) {
  if (text.size() - i < 3) return false;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  return static_cast<unsigned char>(text[i]) == kNoncharacterLead && b1 == kNoncharacterMiddle &&
         (b2 == kNoncharacterFffe || b2 == kNoncharacterFfff);
}

// True when the underscore at text[i] would read back as the start of an
// "_xHHHH_" form: "_x" and four hex digits, then an underscore or a
// character whose own escape begins with one.
bool starts_x_escape(std::string_view text, std::size_t i) {
  constexpr std::size_t kFormLength = 7;
  if (text.size() - i < kFormLength) return false;
  const auto closing = static_cast<unsigned char>(text[i + 6]);
  return text[i + 1] == 'x' && is_hex_digit(text[i + 2]) && is_hex_digit(text[i + 3]) &&
         is_hex_digit(text[i + 4]) && is_hex_digit(text[i + 5]) &&
         (closing == '_' || is_forbidden_control(closing) || is_noncharacter_at(text, i + 6));
}

void write_or_fail(std::ostream& out, const std::string& text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) fail(kEntryFailed);
}

// Writes one sheet's XML into `out`, a batch of rows at a time; returns the
// number of bytes written.
std::uint64_t write_sheet_xml(std::ostream& out, const XlsxStreamedSheet& sheet) {
  std::uint64_t written = 0;
  std::string text = kXmlDeclaration;
  text += "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  if (sheet.text_columns > 0) {
    text += "<cols><col min=\"1\" max=\"";
    text += std::to_string(sheet.text_columns);
    text += "\" width=\"";
    text += kDefaultColumnWidth;
    text += "\" style=\"";
    text += kTextStyleIndex;
    text += "\"/></cols>";
  }
  text += "<sheetData>";
  auto flush = [&] {
    write_or_fail(out, text);
    written += text.size();
    text.clear();
  };
  std::size_t row_index = 0;
  std::vector<std::vector<std::string>> batch;
  while (sheet.batches && sheet.batches(batch)) {
    for (const auto& cells : batch) {
      const std::string row_number = std::to_string(++row_index);
      text += "<row r=\"";
      text += row_number;
      text += "\">";
      for (std::size_t c = 0; c < cells.size(); ++c) {
        text += "<c r=\"";
        text += column_letters(c);
        text += row_number;
        if (c < sheet.text_columns) {
          text += "\" s=\"";
          text += kTextStyleIndex;
        }
        text += "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
        text += xml_escape(cells[c]);
        text += "</t></is></c>";
      }
      text += "</row>";
      if (text.size() >= kSheetFlushBytes) flush();
    }
    batch.clear();
  }
  text += "</sheetData></worksheet>";
  flush();
  return written;
}

// The state of a libzip source callback: the last error.
struct SourceState {
  zip_error_t error;
  SourceState() { zip_error_init(&error); }
  ~SourceState() { zip_error_fini(&error); }
  SourceState(const SourceState&) = delete;
  SourceState& operator=(const SourceState&) = delete;

  zip_int64_t failed(int code) {
    zip_error_set(&error, code, 0);
    return -1;
  }
};

void stat_with_size(void* data, zip_uint64_t size) {
  auto* st = static_cast<zip_stat_t*>(data);
  zip_stat_init(st);
  st->size = size;
  st->mtime = std::time(nullptr);
  st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
}

// A part's bytes read from a range of the scratch stream. libzip reads one
// entry's source at a time while it closes the archive, so the reads of
// one open run in order and need no seek of their own.
class RangeSource : public SourceState {
 public:
  RangeSource(std::istream& in, std::uint64_t offset, std::uint64_t size) : in_(in), offset_(offset), size_(size) {}

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<RangeSource*>(self)->run(data, length, command);
  }

 private:
  zip_int64_t run(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset_));
        read_ = 0;
        return in_ ? 0 : failed(ZIP_ER_SEEK);
      case ZIP_SOURCE_READ: {
        const zip_uint64_t n = std::min<zip_uint64_t>(length, size_ - read_);
        if (n == 0) return 0;
        in_.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
        if (static_cast<zip_uint64_t>(in_.gcount()) != n) return failed(ZIP_ER_READ);
        read_ += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT:
        stat_with_size(data, size_);
        return sizeof(zip_stat_t);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, length);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        return failed(ZIP_ER_OPNOTSUPP);
    }
  }

  std::istream& in_;
  const std::uint64_t offset_;
  const std::uint64_t size_;
  std::uint64_t read_ = 0;
};

// The archive's own bytes: a writable source over the caller's stream.
// libzip writes the archive front to back, going back only to complete each
// entry's local header; the stream starts empty, so there is no old archive
// to read.
class StreamArchiveSource : public SourceState {
 public:
  explicit StreamArchiveSource(std::iostream& out) : out_(out) {}

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<StreamArchiveSource*>(self)->run(data, length, command);
  }

 private:
  zip_int64_t run(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      // Reading: the archive starts empty, so there is nothing to read.
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_READ:
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_TELL:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
      // A failed archive is discarded by the caller with its stream.
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        return 0;
      case ZIP_SOURCE_COMMIT_WRITE:
        return commit();
      case ZIP_SOURCE_STAT:
        stat_with_size(data, size_);
        return sizeof(zip_stat_t);
      case ZIP_SOURCE_BEGIN_WRITE:
        position_ = 0;
        size_ = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        return write(data, length);
      case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t target = zip_source_seek_compute_offset(position_, size_, data, length, &error);
        if (target < 0) return -1;
        position_ = static_cast<zip_uint64_t>(target);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, length);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
            ZIP_SOURCE_REMOVE, -1);
      default:
        return failed(ZIP_ER_OPNOTSUPP);
    }
  }

  zip_int64_t write(const void* data, zip_uint64_t length) {
    if (position_ != stream_position_) {
      out_.seekp(static_cast<std::streamoff>(position_));
      if (!out_) return failed(ZIP_ER_SEEK);
    }
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    if (!out_) return failed(ZIP_ER_WRITE);
    position_ += length;
    stream_position_ = position_;
    size_ = std::max(size_, position_);
    return static_cast<zip_int64_t>(length);
  }

  zip_int64_t commit() {
    out_.flush();
    return out_ ? 0 : failed(ZIP_ER_WRITE);
  }

  std::iostream& out_;
  zip_uint64_t position_ = 0;
  zip_uint64_t stream_position_ = 0;  // where the stream's put position stands
  zip_uint64_t size_ = 0;
};

// Owns the archive being written into the caller's stream.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(std::iostream& out) : target_(out) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&StreamArchiveSource::callback, &target_, &error);
    if (source != nullptr) {
      archive_ = zip_open_from_source(source, ZIP_TRUNCATE, &error);
      if (archive_ == nullptr) zip_source_free(source);
    }
    zip_error_fini(&error);
    if (archive_ == nullptr) fail("生成 xlsx 失败：无法创建 zip");
  }
  ~ArchiveWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  zip_t* archive() { return archive_; }

  // Adds the entry whose bytes the source gives; the source must live until
  // finish().
  void add(const char* name, RangeSource& source) {
    zip_source_t* s = zip_source_function(archive_, &RangeSource::callback, &source);
    if (s == nullptr) fail(kEntryFailed);
    const zip_int64_t index = zip_file_add(archive_, name, s, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(s);
      fail(kEntryFailed);
    }
    if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) != 0) {
      fail(kEntryFailed);
    }
  }

  // Compresses every entry and writes the archive into the stream.
  void finish() {
    if (zip_close(archive_) != 0) fail(kCloseFailed);
    archive_ = nullptr;
  }

 private:
  StreamArchiveSource target_;
  zip_t* archive_ = nullptr;
};

}  // namespace

std::string xml_escape(std::string_view raw) {
  // Bytes that are not UTF-8 (a lone surrogate among them) have no form in
  // an XML part at all; they become U+FFFD rather than make the part one
  // that no spreadsheet program opens.
  const std::string valid = to_valid_utf8(raw);
  const std::string_view text = valid;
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
        if (is_noncharacter_at(text, i)) {
          out += "_xFFF";
          out += hex_digit(static_cast<unsigned char>(text[i + 2]), HexCase::kUpper);
          out += '_';
          i += 2;
        } else if (is_forbidden_control(c)) {
          out += "_x00";
          out += bytes_to_hex({&c, 1}, HexCase::kUpper);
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
  if (source == nullptr) fail(kEntryFailed);
  const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    fail(kEntryFailed);
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) != 0) {
    fail(kEntryFailed);
  }
}

void write_xlsx_streamed(const std::vector<XlsxStreamedSheet>& sheets, std::iostream& scratch,
                         std::iostream& archive) {
  if (sheets.empty()) fail("生成 xlsx 失败：至少需要一个工作表");
  for (const auto& sheet : sheets) {
    if (sheet.name.empty()) fail("生成 xlsx 失败：工作表名称不能为空");
  }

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
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    content_types += "<Override PartName=\"/xl/worksheets/sheet" + n +
                     ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
                     "spreadsheetml.worksheet+xml\"/>";
    workbook += "<sheet name=\"" + xml_escape(sheets[i].name) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    workbook_rels += "<Relationship Id=\"rId" + n +
                     "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                     "relationships/worksheet\" Target=\"worksheets/sheet" +
                     n + ".xml\"/>";
    sheet_names.push_back("xl/worksheets/sheet" + n + ".xml");
  }
  content_types +=
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "</Types>";
  workbook += "</sheets></workbook>";
  workbook_rels += "<Relationship Id=\"rId" + std::to_string(sheets.size() + 1) +
                   "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                   "relationships/styles\" Target=\"styles.xml\"/></Relationships>";

  // Every part goes into the scratch stream, in the order of the package;
  // each entry then reads its own range of it.
  const std::string fixed_parts[] = {content_types, std::string(kXmlDeclaration) + kPackageRels, workbook,
                                     workbook_rels, std::string(kXmlDeclaration) + kStyles};
  const char* const fixed_names[] = {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                     "xl/_rels/workbook.xml.rels", "xl/styles.xml"};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, size
  std::uint64_t offset = 0;
  for (const std::string& part : fixed_parts) {
    write_or_fail(scratch, part);
    ranges.emplace_back(offset, part.size());
    offset += part.size();
  }
  for (const auto& sheet : sheets) {
    const std::uint64_t size = write_sheet_xml(scratch, sheet);
    ranges.emplace_back(offset, size);
    offset += size;
  }
  scratch.flush();
  if (!scratch) fail(kEntryFailed);

  std::vector<std::unique_ptr<RangeSource>> sources;
  for (const auto& [start, size] : ranges) sources.push_back(std::make_unique<RangeSource>(scratch, start, size));
  ArchiveWriter writer(archive);
  std::size_t next = 0;
  for (const char* name : fixed_names) writer.add(name, *sources[next++]);
  for (const std::string& name : sheet_names) writer.add(name.c_str(), *sources[next++]);
  writer.finish();
}

std::string write_xlsx(const std::vector<XlsxSheet>& sheets) {
  std::vector<XlsxStreamedSheet> streamed;
  streamed.reserve(sheets.size());
  for (const XlsxSheet& sheet : sheets) {
    // One batch: the rows as they stand.
    streamed.push_back({sheet.name,
                        [&sheet, given = false](std::vector<std::vector<std::string>>& batch) mutable {
                          if (given) return false;
                          given = true;
                          batch = sheet.rows;
                          return true;
                        },
                        sheet.text_columns});
  }
  std::stringstream scratch;
  std::stringstream archive;
  write_xlsx_streamed(streamed, scratch, archive);
  return std::move(archive).str();
}

std::string export_devices_xlsx(const std::vector<std::vector<std::string>>& rows) {
  return write_xlsx({XlsxSheet{kExportSheetName, rows, kLedgerTextColumns}});
}

void export_devices_xlsx_streamed(XlsxRowBatches batches, std::iostream& scratch, std::iostream& archive) {
  write_xlsx_streamed({XlsxStreamedSheet{kExportSheetName, std::move(batches), kLedgerTextColumns}}, scratch,
                      archive);
}

}  // namespace norvane
