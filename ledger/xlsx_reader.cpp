// The XLSX reader: libzip over the uploaded bytes, then forward-only text
// searches over the shared strings and one worksheet.
//
// Each search starts where the previous one ended, so reading is linear in
// the size of the parts. Malformed markup is read as far as the markers are
// found; only the archive itself, the inflate caps and the result caps raise
// errors. The archive and every open entry are owned by scope guards, so an
// exception anywhere leaves nothing open.
#include "ledger/xlsx_reader.h"

#include <zip.h>

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/text.h"

namespace norvane {
namespace {

constexpr const char kSharedStringsEntry[] = "xl/sharedStrings.xml";
constexpr const char kFirstSheetEntry[] = "xl/worksheets/sheet1.xml";
constexpr std::string_view kSheetPrefix = "xl/worksheets/sheet";
constexpr std::string_view kSheetSuffix = ".xml";
// Columns A to BL.
constexpr std::size_t kMaxColumns = 64;
// The ";" of an entity may lie at most this many bytes after its "&".
constexpr std::size_t kMaxEntityReach = 10;
constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint32_t kLetterCount = 26;

// The markers the scanner looks for.
constexpr std::string_view kSiOpen = "<si";
constexpr std::string_view kSiClose = "</si>";
constexpr std::string_view kRowOpen = "<row";
constexpr std::string_view kRowClose = "</row>";
constexpr std::string_view kCellOpen = "<c";
constexpr std::string_view kCellClose = "</c>";
constexpr std::string_view kValueOpen = "<v>";
constexpr std::string_view kValueClose = "</v>";
constexpr std::string_view kTextOpen = "<t";
constexpr std::string_view kTextClose = "</t>";

[[noreturn]] void fail(const std::string& message) { throw AppError(err::kBadXlsx, message); }

[[noreturn]] void fail_damaged() { fail("无法读取该文件：xlsx 内的条目已损坏或无法解压"); }

[[noreturn]] void fail_too_large(std::uint64_t cap) {
  constexpr int kMebibyteBits = 20;
  fail("无法读取该文件：xlsx 解压后超过 " + std::to_string(cap >> kMebibyteBits) + " MiB");
}

// Ends the archive reader when read_xlsx leaves, by return or exception.
class zip_reader_guard {
 public:
  explicit zip_reader_guard(zip_t* archive) : archive_(archive) {}
  ~zip_reader_guard() { zip_discard(archive_); }
  zip_reader_guard(const zip_reader_guard&) = delete;
  zip_reader_guard& operator=(const zip_reader_guard&) = delete;

 private:
  zip_t* archive_;
};

class EntryGuard {
 public:
  explicit EntryGuard(zip_file_t* file) : file_(file) {}
  ~EntryGuard() {
    if (file_ != nullptr) zip_fclose(file_);
  }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  // Closes now; false when libzip reports an error at the close.
  bool close() {
    const int rc = zip_fclose(file_);
    file_ = nullptr;
    return rc == 0;
  }

 private:
  zip_file_t* file_;
};

// The inflated bytes of entry `index`, checked against the caps, its declared
// size and its checksum.
std::string entry_text_at(zip_t* archive, zip_uint64_t index, std::uint64_t& inflated_total) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    fail_damaged();
  }
  if (st.size > kXlsxMaxEntryBytes) fail_too_large(kXlsxMaxEntryBytes);
  if (st.size > kXlsxMaxInflatedBytes - inflated_total) fail_too_large(kXlsxMaxInflatedBytes);
  if (st.size == 0) return {};
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) fail_damaged();
  EntryGuard guard(file);
  std::string text(static_cast<std::size_t>(st.size), '\0');
  zip_uint64_t have = 0;
  while (have < st.size) {
    const zip_int64_t got = zip_fread(file, text.data() + have, st.size - have);
    if (got <= 0) fail_damaged();
    have += static_cast<zip_uint64_t>(got);
  }
  // Reading on to the end makes libzip compare the checksum, and shows an
  // entry whose data runs past its declared size.
  char probe;
  if (zip_fread(file, &probe, 1) != 0) fail_damaged();
  if (!guard.close()) fail_damaged();
  inflated_total += st.size;
  return text;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

constexpr std::uint32_t kHighSurrogateFirst = 0xD800;
constexpr std::uint32_t kHighSurrogateLast = 0xDBFF;
constexpr std::uint32_t kLowSurrogateFirst = 0xDC00;
constexpr std::uint32_t kLowSurrogateLast = 0xDFFF;
constexpr std::uint32_t kFirstSupplementary = 0x10000;
constexpr int kSurrogateBits = 10;

bool is_surrogate(std::uint32_t cp) { return cp >= kHighSurrogateFirst && cp <= kLowSurrogateLast; }

// The code point of a character reference body ("#123" or "#x7B"), or 0 when
// it is not one that decodes. The reach limit keeps it to 7 digits.
std::uint32_t character_reference(std::string_view body) {
  if (body.size() < 2 || body[0] != '#') return 0;
  std::uint32_t value = 0;
  if (body[1] == 'x') {
    if (body.size() < 3) return 0;
    for (char c : body.substr(2)) {
      if (!is_hex_digit(c)) return 0;
      value = value * 16 + hex_value(c);
    }
  } else {
    for (char c : body.substr(1)) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  if (value > kMaxCodePoint || is_surrogate(value)) return 0;
  return value;
}

std::string unescape_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::size_t semi = text.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > kMaxEntityReach) {
      out += text[i++];
      continue;
    }
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (const std::uint32_t cp = character_reference(name); cp != 0) {
      append_utf8(out, cp);
    } else {
      out.append(text.substr(i, semi - i + 1));
    }
    i = semi + 1;
  }
  return out;
}

constexpr std::size_t kXFormLength = 7;  // "_x" + four hex digits + "_"

// The UTF-16 unit of an "_xHHHH_" form starting at text[i], or -1.
long x_form_at(std::string_view text, std::size_t i) {
  if (text.size() - i < kXFormLength || text[i] != '_' || text[i + 1] != 'x' ||
      text[i + kXFormLength - 1] != '_') {
    return -1;
  }
  std::uint32_t value = 0;
  for (std::size_t k = i + 2; k < i + kXFormLength - 1; ++k) {
    if (!is_hex_digit(text[k])) return -1;
    value = value * 16 + hex_value(text[k]);
  }
  return static_cast<long>(value);
}

std::string decode_x_forms(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const long unit = x_form_at(text, i);
    if (unit < 0) {
      out += text[i++];
      continue;
    }
    const auto cp = static_cast<std::uint32_t>(unit);
    if (!is_surrogate(cp)) {
      append_utf8(out, cp);
      i += kXFormLength;
      continue;
    }
    const long low = cp <= kHighSurrogateLast ? x_form_at(text, i + kXFormLength) : -1;
    if (low >= kLowSurrogateFirst && low <= kLowSurrogateLast) {
      append_utf8(out, kFirstSupplementary + ((cp - kHighSurrogateFirst) << kSurrogateBits) +
                           (static_cast<std::uint32_t>(low) - kLowSurrogateFirst));
      i += 2 * kXFormLength;
    } else {
      out.append(text.substr(i, kXFormLength));
      i += kXFormLength;
    }
  }
  return out;
}

// The column position (0 for A) of a cell reference such as "AB12", or -1
// when it does not begin with a letter or lies beyond the kept columns.
long column_position(std::string_view ref) {
  std::size_t number = 0;
  std::size_t i = 0;
  for (; i < ref.size(); ++i) {
    const char c = ref[i];
    std::uint32_t letter;
    if (c >= 'A' && c <= 'Z') {
      letter = static_cast<std::uint32_t>(c - 'A' + 1);
    } else if (c >= 'a' && c <= 'z') {
      letter = static_cast<std::uint32_t>(c - 'a' + 1);
    } else {
      break;
    }
    // Past the kept columns the exact number no longer matters; stop
    // growing it so that a long run of letters cannot overflow.
    if (number <= kMaxColumns) number = number * kLetterCount + letter;
  }
  if (i == 0 || number > kMaxColumns) return -1;
  return static_cast<long>(number) - 1;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A shared-string number read the way strtoul reads it: leading white space
// and a sign, then digits up to the first other byte. False for no digits or
// a value that does not fit 32 bits (a negative one wraps past it).
bool parse_string_index(std::string_view text, std::uint32_t& index) {
  std::size_t i = 0;
  while (i < text.size() && is_ascii_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) return false;
  }
  if (digits == 0 || (negative && value != 0)) return false;
  index = static_cast<std::uint32_t>(value);
  return true;
}

// The text between the first "<v>" of a cell's inner text and the next
// "</v>", or nothing.
bool v_text(std::string_view inner, std::string_view& value) {
  const std::size_t open = inner.find(kValueOpen);
  if (open == std::string_view::npos) return false;
  const std::size_t start = open + kValueOpen.size();
  const std::size_t close = inner.find(kValueClose, start);
  if (close == std::string_view::npos) return false;
  value = inner.substr(start, close - start);
  return true;
}

std::vector<std::string> read_shared_strings(std::string_view xml) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = xml.find(kSiOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = xml.find(kSiClose, open);
    if (close == std::string_view::npos) break;
    const std::size_t end = close + kSiClose.size();
    items.push_back(xml_t_text(xml.substr(open, end - open)));
    pos = end;
  }
  return items;
}

// Running totals of the result against its caps.
struct ResultBudget {
  std::size_t cells = 0;
  std::uint64_t text_bytes = 0;
};

void read_cells(std::string_view content, const std::vector<std::string>& shared,
                std::vector<std::string>& row, ResultBudget& budget) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = content.find(kCellOpen, pos);
    if (open == std::string_view::npos) return;
    const std::size_t tag_end = content.find('>', open);
    if (tag_end == std::string_view::npos) return;
    if (content[tag_end - 1] == '/') {
      pos = tag_end + 1;
      continue;
    }
    const std::size_t close = content.find(kCellClose, tag_end);
    if (close == std::string_view::npos) return;
    pos = close + kCellClose.size();
    const std::string_view tag = content.substr(open, tag_end - open);
    const std::string_view inner = content.substr(tag_end + 1, close - tag_end - 1);

    const long column = column_position(xml_attribute(tag, "r"));
    if (column < 0) continue;

    std::string value;
    const std::string type = xml_attribute(tag, "t");
    std::string_view raw;
    if (type == "s") {
      std::uint32_t index;
      if (v_text(inner, raw) && parse_string_index(raw, index) && index < shared.size()) {
        value = shared[index];
      }
    } else if (type == "inlineStr") {
      value = xml_t_text(inner);
    } else if (v_text(inner, raw)) {
      value = xml_unescape(raw);
    }

    const auto position = static_cast<std::size_t>(column);
    if (row.size() <= position) {
      budget.cells += position + 1 - row.size();
      if (budget.cells > kXlsxMaxCells) fail("无法读取该文件：工作表的单元格过多");
      row.resize(position + 1);
    }
    budget.text_bytes += value.size();
    if (budget.text_bytes > kXlsxMaxTextBytes) fail("无法读取该文件：工作表的文字过多");
    row[position] = std::move(value);
  }
}

// The number of a row element's start tag: its r attribute when that is a
// decimal number from 1 up, else 0.
std::size_t row_attribute_number(std::string_view tag) {
  constexpr std::size_t kMaxRowNumber = std::size_t{1} << 40;
  const std::string r = xml_attribute(tag, "r");
  if (r.empty()) return 0;
  std::size_t number = 0;
  for (const char c : r) {
    if (c < '0' || c > '9' || number > kMaxRowNumber) return 0;
    number = number * 10 + static_cast<std::size_t>(c - '0');
  }
  return number;
}

// The rows of a sheet in document order with their numbers. A row that
// keeps no cell is stored as an empty row when keep_blank_rows is set or it
// is the first row (the header check must see it), and otherwise only
// counted: a sheet of millions of such rows costs no memory.
XlsxSheetRows read_rows(std::string_view sheet, const std::vector<std::string>& shared, bool keep_blank_rows) {
  XlsxSheetRows out;
  ResultBudget budget;
  std::vector<std::string> row;
  std::size_t number = 0;
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    const std::size_t open = sheet.find(kRowOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t tag_end = sheet.find('>', open);
    if (tag_end == std::string_view::npos) break;
    const std::size_t close = sheet.find(kRowClose, tag_end);
    if (close == std::string_view::npos) break;
    const std::string_view content = sheet.substr(tag_end + 1, close - tag_end - 1);
    // A self-closing row before this one leaves the row's own start tag
    // inside the content; the last start tag is the one of these cells.
    std::string_view tag = sheet.substr(open, tag_end - open);
    if (const std::size_t inner = content.rfind(kRowOpen); inner != std::string_view::npos) {
      const std::size_t inner_end = content.find('>', inner);
      if (inner_end != std::string_view::npos) tag = content.substr(inner, inner_end - inner);
    }
    const std::size_t given = row_attribute_number(tag);
    number = given > 0 ? given : number + 1;
    row.clear();
    read_cells(content, shared, row, budget);
    if (row.empty() && !keep_blank_rows && !first) {
      ++out.blank_rows;
    } else {
      out.rows.push_back(std::move(row));
      out.numbers.push_back(number);
      row = {};
    }
    first = false;
    pos = close + kRowClose.size();
  }
  return out;
}

// The shared strings and the chosen worksheet's text of a workbook.
XlsxSheetRows read_workbook(const std::string& bytes, bool keep_blank_rows) {
  if (bytes.empty()) fail("导入文件为空");

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = nullptr;
  if (source != nullptr) {
    archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) zip_source_free(source);
  }
  zip_error_fini(&error);
  if (archive == nullptr) fail("无法读取该文件：不是有效的 xlsx（zip 结构不完整）");
  zip_reader_guard guard(archive);

  std::uint64_t inflated_total = 0;
  const std::vector<std::string> shared =
      read_shared_strings(zip_entry_text(archive, kSharedStringsEntry, inflated_total));

  std::string sheet = zip_entry_text(archive, kFirstSheetEntry, inflated_total);
  if (sheet.empty()) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* raw_name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (raw_name == nullptr) continue;
      const std::string_view name(raw_name);
      if (name.size() >= kSheetPrefix.size() + kSheetSuffix.size() &&
          name.starts_with(kSheetPrefix) && name.ends_with(kSheetSuffix)) {
        sheet = entry_text_at(archive, static_cast<zip_uint64_t>(i), inflated_total);
        break;
      }
    }
  }
  if (sheet.empty()) fail("xlsx 里找不到工作表（xl/worksheets/sheet*.xml）");
  return read_rows(sheet, shared, keep_blank_rows);
}

}  // namespace

std::string zip_entry_text(struct zip* archive, const char* name, std::uint64_t& inflated_total) {
  const zip_int64_t index = zip_name_locate(archive, name, ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
  if (index < 0) return {};
  return entry_text_at(archive, static_cast<zip_uint64_t>(index), inflated_total);
}

std::string xml_t_text(std::string_view fragment) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = fragment.find(kTextOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t tag_end = fragment.find('>', open);
    if (tag_end == std::string_view::npos) break;
    const std::size_t close = fragment.find(kTextClose, tag_end);
    if (close == std::string_view::npos) break;
    out += xml_unescape(fragment.substr(tag_end + 1, close - tag_end - 1));
    pos = close + kTextClose.size();
  }
  return out;
}

std::string xml_attribute(std::string_view tag, std::string_view name) {
  std::string pattern = " ";
  pattern += name;
  pattern += "=\"";
  const std::size_t at = tag.find(pattern);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + pattern.size();
  if (start >= tag.size()) return {};
  const std::size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(tag.substr(start, end - start));
}

std::string xml_unescape(std::string_view text) { return decode_x_forms(unescape_entities(text)); }

std::vector<std::vector<std::string>> read_xlsx(const std::string& bytes) {
  return read_workbook(bytes, true).rows;
}

XlsxSheetRows read_xlsx_sheet(const std::string& bytes) { return read_workbook(bytes, false); }

}  // namespace norvane
