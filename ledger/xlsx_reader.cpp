// The XLSX reader: libzip over the uploaded bytes, each part inflated a
// chunk at a time into a small push tokenizer, whose tags and texts the
// shared-strings and worksheet readers turn into strings and rows.
//
// The tokenizer keeps only what it has not yet handed over (at most one
// unfinished tag or markup declaration) and resumes its search where the
// last chunk ended, so reading is linear in the size of the parts and holds
// a chunk, not a part. Malformed markup is read as far as its tags go; only
// the archive itself, the inflate caps and the result caps raise errors.
// The archive and every open entry are owned by scope guards, so an
// exception anywhere leaves nothing open.
#include "ledger/xlsx_reader.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace norvane {
namespace {

constexpr const char kSharedStringsEntry[] = "xl/sharedStrings.xml";
constexpr const char kFirstSheetEntry[] = "xl/worksheets/sheet1.xml";
constexpr std::string_view kSheetPrefix = "xl/worksheets/sheet";
constexpr std::string_view kSheetSuffix = ".xml";
// The ";" of an entity may lie at most this many bytes after its "&".
constexpr std::size_t kMaxEntityReach = 10;
constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint32_t kLetterCount = 26;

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

// How much of an entry is inflated at a time.
constexpr std::size_t kInflateChunk = 64 * 1024;

// Inflates entry `index` a chunk at a time into `sink`, checked against the
// caps, its declared size and its checksum; false (and no call) for an
// empty entry.
template <typename Sink>
bool inflate_entry(zip_t* archive, zip_uint64_t index, std::uint64_t& inflated_total, Sink&& sink) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    fail_damaged();
  }
  if (st.size > kXlsxMaxEntryBytes) fail_too_large(kXlsxMaxEntryBytes);
  if (st.size > kXlsxMaxInflatedBytes - inflated_total) fail_too_large(kXlsxMaxInflatedBytes);
  if (st.size == 0) return false;
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) fail_damaged();
  EntryGuard guard(file);
  std::string chunk(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, kInflateChunk)), '\0');
  zip_uint64_t have = 0;
  while (have < st.size) {
    const zip_uint64_t want = std::min<zip_uint64_t>(st.size - have, chunk.size());
    const zip_int64_t got = zip_fread(file, chunk.data(), want);
    if (got <= 0) fail_damaged();
    have += static_cast<zip_uint64_t>(got);
    sink(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  // Reading on to the end makes libzip compare the checksum, and shows an
  // entry whose data runs past its declared size.
  char probe;
  if (zip_fread(file, &probe, 1) != 0) fail_damaged();
  if (!guard.close()) fail_damaged();
  inflated_total += st.size;
  return true;
}

std::string entry_text_at(zip_t* archive, zip_uint64_t index, std::uint64_t& inflated_total) {
  std::string text;
  inflate_entry(archive, index, inflated_total, [&](std::string_view chunk) { text.append(chunk); });
  return text;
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
      value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(c));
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
    value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(text[k]));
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

// A cell reference that names no column.
constexpr long kNoColumn = -1;

// The column position (0 for A) of a cell reference such as "AB12":
// kNoColumn when it does not begin with a letter, kXlsxMaxColumns for any
// column beyond the kept ones.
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
    if (number <= kXlsxMaxColumns) number = number * kLetterCount + letter;
  }
  if (i == 0) return kNoColumn;
  if (number > kXlsxMaxColumns) return static_cast<long>(kXlsxMaxColumns);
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

// The namespaces of SpreadsheetML's elements: transitional and strict.
constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kStrictNamespace = "http://purl.oclc.org/ooxml/spreadsheetml/main";
// Namespace declarations in scope at once; real parts declare a handful on
// their root, so more is a hostile part and is refused rather than kept.
constexpr std::size_t kMaxNamespaceDeclarations = 256;

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using XmlAttributes = std::vector<std::pair<std::string_view, std::string_view>>;

// Appends the name="value" or name='value' pairs of `s` (white space allowed
// around "="); what does not fit the pattern ends the list.
void parse_attributes(std::string_view s, XmlAttributes& out) {
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && is_xml_space(s[i])) ++i;
    const std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && !is_xml_space(s[i])) ++i;
    const std::string_view name = s.substr(name_start, i - name_start);
    while (i < s.size() && is_xml_space(s[i])) ++i;
    if (name.empty() || i >= s.size() || s[i] != '=') return;
    ++i;
    while (i < s.size() && is_xml_space(s[i])) ++i;
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return;
    const char quote = s[i++];
    const std::size_t close = s.find(quote, i);
    if (close == std::string_view::npos) return;
    out.emplace_back(name, s.substr(i, close - i));
    i = close + 1;
  }
}

// A start or end tag as the tokenizer hands it over. The views point into
// the tokenizer's buffer and hold only during the call.
struct XmlTag {
  std::string_view local;  // the name without its prefix
  bool main = false;       // in the spreadsheet namespace (or in none)
  bool end = false;        // </name>
  bool empty = false;      // <name/>
  const XmlAttributes* attributes = nullptr;

  // The raw value of an unprefixed attribute, and whether it is there.
  bool attribute(std::string_view name, std::string_view& value) const {
    for (const auto& [n, v] : *attributes) {
      if (n == name) {
        value = v;
        return true;
      }
    }
    return false;
  }
};

// A push tokenizer: feed it the bytes of a part in pieces of any size; it
// calls handler.tag(const XmlTag&) for every start and end tag and
// handler.text(raw) for the character data between them (entities left as
// written; CDATA sections handed over escaped, so that the handler unescapes
// every text alike). Comments, processing instructions and declarations
// (a document type with its internal subset included) are skipped; no
// entity is ever defined or expanded here.
template <typename Handler>
class XmlTokenizer {
 public:
  explicit XmlTokenizer(Handler& handler) : handler_(handler) {}

  void feed(std::string_view piece) {
    buf_.append(piece);
    run(false);
  }
  // The end of the part: an unfinished tag or text is dropped.
  void finish() { run(true); }

 private:
  struct Declaration {
    std::size_t depth;
    std::string prefix;
    bool main;
  };

  // Handles every complete token from pos_, then drops what was handled.
  void run(bool at_end) {
    while (pos_ < buf_.size()) {
      if (buf_[pos_] != '<') {
        std::size_t lt = buf_.find('<', pos_);
        if (lt == std::string::npos) lt = buf_.size();
        handler_.text(std::string_view(buf_).substr(pos_, lt - pos_));
        pos_ = lt;
        continue;
      }
      if (!token(at_end)) break;
    }
    buf_.erase(0, pos_);
    pos_ = 0;
  }

  // Where `terminator` ends, searching on from where the last call
  // stopped; npos while it has not arrived.
  std::size_t find_end(std::string_view terminator, std::size_t from) {
    const std::size_t start = std::max(from, pos_ + searched_);
    const std::size_t at = buf_.find(terminator, start);
    if (at == std::string::npos) {
      const std::size_t keep = terminator.size() - 1;
      searched_ = buf_.size() - pos_ > keep ? buf_.size() - pos_ - keep : 0;
      return std::string::npos;
    }
    return at + terminator.size();
  }

  // One token at pos_ (a "<"); false when it is not complete yet.
  bool token(bool at_end) {
    const std::string_view rest = std::string_view(buf_).substr(pos_);
    static constexpr std::string_view kComment = "<!--";
    static constexpr std::string_view kCdata = "<![CDATA[";
    static constexpr std::string_view kInstruction = "<?";
    // A prefix of a longer opener decides nothing until more has come.
    if (!at_end && rest.size() < kCdata.size() &&
        (kCdata.starts_with(rest) || kComment.starts_with(rest))) {
      return false;
    }
    std::size_t end;
    if (rest.starts_with(kComment)) {
      end = find_end("-->", pos_ + kComment.size());
    } else if (rest.starts_with(kCdata)) {
      end = find_end("]]>", pos_ + kCdata.size());
      if (end != std::string::npos) {
        cdata(rest.substr(kCdata.size(), end - pos_ - kCdata.size() - 3));
      }
    } else if (rest.starts_with(kInstruction)) {
      end = find_end("?>", pos_ + kInstruction.size());
    } else if (rest.size() > 1 && rest[1] == '!') {
      end = declaration_end();
    } else {
      end = tag_end();
      if (end != std::string::npos) tag(std::string_view(buf_).substr(pos_ + 1, end - pos_ - 2));
    }
    if (end == std::string::npos) {
      if (at_end) pos_ = buf_.size();
      return at_end;
    }
    pos_ = end;
    searched_ = 0;
    quote_ = '\0';
    bracket_ = false;
    return true;
  }

  // The end of a markup declaration such as a document type, whose internal
  // subset in brackets may hold ">".
  std::size_t declaration_end() {
    for (std::size_t i = pos_ + 2 + searched_; i < buf_.size(); ++i) {
      const char c = buf_[i];
      if (bracket_) {
        if (c == ']') bracket_ = false;
      } else if (c == '[') {
        bracket_ = true;
      } else if (c == '>') {
        return i + 1;
      }
    }
    searched_ = buf_.size() - pos_ - 2;
    return std::string::npos;
  }

  // The end of a tag, past ">" outside quoted attribute values.
  std::size_t tag_end() {
    for (std::size_t i = pos_ + 1 + searched_; i < buf_.size(); ++i) {
      const char c = buf_[i];
      if (quote_ != '\0') {
        if (c == quote_) quote_ = '\0';
      } else if (c == '"' || c == '\'') {
        quote_ = c;
      } else if (c == '>') {
        return i + 1;
      }
    }
    searched_ = buf_.size() - pos_ - 1;
    return std::string::npos;
  }

  void cdata(std::string_view raw) {
    std::string escaped;
    for (const char c : raw) {
      if (c == '&') {
        escaped += "&amp;";
      } else {
        escaped += c;
      }
    }
    handler_.text(escaped);
  }

  // The inside of a tag, between "<" and ">".
  void tag(std::string_view inside) {
    XmlTag t;
    std::size_t i = 0;
    if (!inside.empty() && inside[0] == '/') {
      t.end = true;
      i = 1;
    }
    if (!t.end && !inside.empty() && inside.back() == '/') {
      t.empty = true;
      inside.remove_suffix(1);
    }
    std::size_t name_end = i;
    while (name_end < inside.size() && !is_xml_space(inside[name_end])) ++name_end;
    const std::string_view name = inside.substr(i, name_end - i);
    attributes_.clear();
    if (!t.end) parse_attributes(inside.substr(name_end), attributes_);
    t.attributes = &attributes_;

    std::string_view prefix;
    t.local = name;
    if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
      prefix = name.substr(0, colon);
      t.local = name.substr(colon + 1);
    }
    if (t.end) {
      t.main = in_main_namespace(prefix);
      handler_.tag(t);
      pop_declarations();
      if (depth_ > 0) --depth_;
      return;
    }
    ++depth_;
    for (const auto& [n, v] : attributes_) {
      if (n == "xmlns") {
        declare("", v);
      } else if (n.starts_with("xmlns:")) {
        declare(n.substr(6), v);
      }
    }
    t.main = in_main_namespace(prefix);
    handler_.tag(t);
    if (t.empty) {
      pop_declarations();
      --depth_;
    }
  }

  void declare(std::string_view prefix, std::string_view uri) {
    if (declarations_.size() >= kMaxNamespaceDeclarations) fail("无法读取该文件：xlsx 内的命名空间声明过多");
    declarations_.push_back({depth_, std::string(prefix), uri == kMainNamespace || uri == kStrictNamespace});
  }

  void pop_declarations() {
    while (!declarations_.empty() && declarations_.back().depth >= depth_) declarations_.pop_back();
  }

  // The innermost declaration of the prefix decides; an element without a
  // prefix and without a default namespace counts as SpreadsheetML, as
  // hand-made parts often leave it out; an undeclared prefix does not.
  bool in_main_namespace(std::string_view prefix) const {
    for (auto it = declarations_.rbegin(); it != declarations_.rend(); ++it) {
      if (it->prefix == prefix) return it->main;
    }
    return prefix.empty();
  }

  Handler& handler_;
  std::string buf_;
  std::size_t pos_ = 0;
  // How far past pos_ the search for the current token's end has gone, and
  // the scan state it stopped in.
  std::size_t searched_ = 0;
  char quote_ = '\0';
  bool bracket_ = false;
  std::size_t depth_ = 0;
  std::vector<Declaration> declarations_;
  XmlAttributes attributes_;
};

// Collects the text of a shared or inline string: the t elements directly
// in it and in its rich-text runs, not those of its phonetic runs.
class StringText {
 public:
  // Starts a string (an si or is element).
  void begin() {
    text_.clear();
    in_string_ = true;
    phonetic_depth_ = 0;
    capturing_ = false;
  }
  // Ends it; the text is then in text().
  void end() {
    in_string_ = false;
    capturing_ = false;
  }
  bool active() const { return in_string_; }

  // A main-namespace tag inside the string.
  void tag(const XmlTag& t) {
    if (t.local == "rPh") {
      if (t.empty) return;
      if (t.end) {
        if (phonetic_depth_ > 0) --phonetic_depth_;
      } else {
        ++phonetic_depth_;
      }
    } else if (t.local == "t") {
      if (t.end) {
        if (capturing_) text_ += xml_unescape(raw_);
        capturing_ = false;
      } else if (!t.empty && phonetic_depth_ == 0) {
        capturing_ = true;
        raw_.clear();
      }
    }
  }
  void text(std::string_view raw) {
    if (capturing_) raw_.append(raw);
  }
  std::string& value() { return text_; }

 private:
  bool in_string_ = false;
  bool capturing_ = false;
  std::size_t phonetic_depth_ = 0;
  std::string raw_;
  std::string text_;
};

// The shared strings, packed into one text: a workbook may hold hundreds of
// thousands of short ones.
class SharedStrings {
 public:
  void add(std::string_view s) {
    text_.append(s);
    ends_.push_back(text_.size());
  }
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }

  // The tokenizer's handler while the part is read.
  void tag(const XmlTag& t) {
    if (!t.main) return;
    if (t.local == "si") {
      if (t.empty) {
        add({});
      } else if (t.end) {
        if (item_.active()) add(item_.value());
        item_.end();
      } else {
        item_.begin();
      }
    } else if (item_.active()) {
      item_.tag(t);
    }
  }
  void text(std::string_view raw) { item_.text(raw); }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
  StringText item_;
};

// Running totals of the result against its caps.
struct ResultBudget {
  std::size_t cells = 0;
  std::uint64_t text_bytes = 0;
};

// The worksheet reader: turns tags into rows and hands every row, with its
// number, to the sink (blank rows only counted unless they are to be kept).
class SheetRows {
 public:
  SheetRows(const SharedStrings& shared, std::size_t columns, bool keep_blank_rows, const XlsxRowSink& sink)
      : shared_(shared), columns_(columns), keep_blank_rows_(keep_blank_rows), sink_(sink) {}

  std::size_t blank_rows() const { return blank_rows_; }

  void tag(const XmlTag& t) {
    if (!t.main) return;
    if (t.local == "row") return row_tag(t);
    if (!in_row_) return;
    if (t.local == "c") return cell_tag(t);
    if (!in_cell_) return;
    if (t.local == "v") {
      if (t.end) {
        if (capturing_value_) have_value_ = true;
        capturing_value_ = false;
      } else if (!t.empty && !have_value_) {
        capturing_value_ = true;
        value_raw_.clear();
      }
    } else if (t.local == "is") {
      if (t.end) {
        inline_.end();
      } else if (!t.empty) {
        inline_.begin();
        have_inline_ = true;
      }
    } else if (inline_.active()) {
      inline_.tag(t);
    }
  }

  void text(std::string_view raw) {
    if (capturing_value_) {
      value_raw_.append(raw);
    } else if (inline_.active()) {
      inline_.text(raw);
    }
  }

 private:
  void row_tag(const XmlTag& t) {
    if (t.end) {
      if (in_row_) end_row();
      return;
    }
    // A row opened inside another (its end tag missing) ends that one.
    if (in_row_) end_row();
    std::string_view r;
    const std::size_t given = t.attribute("r", r) ? row_attribute_number(r) : 0;
    number_ = given > 0 ? given : number_ + 1;
    // A self-closing row has no cells and is no row of the result.
    if (t.empty) return;
    in_row_ = true;
    row_.clear();
    column_ = -1;
  }

  void end_row() {
    in_row_ = false;
    in_cell_ = false;
    inline_.end();
    if (row_.empty() && !keep_blank_rows_ && !first_) {
      ++blank_rows_;
    } else {
      sink_(number_, row_);
    }
    first_ = false;
  }

  void cell_tag(const XmlTag& t) {
    if (t.end) {
      if (in_cell_) end_cell();
      return;
    }
    in_cell_ = false;
    // The column: from the reference when there is one, else the one after
    // the cell before. A reference that names no column drops the cell.
    std::string_view r;
    long position;
    if (t.attribute("r", r)) {
      position = column_position(r);
      if (position == kNoColumn) return;
      column_ = position;
    } else {
      column_ = column_ < 0 ? 0 : column_ + 1;
    }
    // An empty or only styled cell fills no position.
    if (t.empty) return;
    std::string_view type;
    t.attribute("t", type);
    type_.assign(type);
    in_cell_ = true;
    have_value_ = false;
    capturing_value_ = false;
    have_inline_ = false;
    inline_.end();
    inline_.value().clear();
  }

  void end_cell() {
    in_cell_ = false;
    capturing_value_ = false;
    inline_.end();
    if (column_ < 0 || static_cast<std::size_t>(column_) >= columns_) return;
    std::string value;
    if (type_ == "s") {
      std::uint32_t index;
      if (have_value_ && parse_string_index(value_raw_, index) && index < shared_.size()) {
        value = shared_[index];
      }
    } else if (type_ == "inlineStr") {
      if (have_inline_) value = std::move(inline_.value());
    } else if (have_value_) {
      value = xml_unescape(value_raw_);
    }
    const auto position = static_cast<std::size_t>(column_);
    if (row_.size() <= position) {
      budget_.cells += position + 1 - row_.size();
      if (budget_.cells > kXlsxMaxCells) fail("无法读取该文件：工作表的单元格过多");
      row_.resize(position + 1);
    }
    budget_.text_bytes += value.size();
    if (budget_.text_bytes > kXlsxMaxTextBytes) fail("无法读取该文件：工作表的文字过多");
    row_[position] = std::move(value);
  }

  // The number of a row's r attribute when that is a decimal number from 1
  // up, else 0.
  static std::size_t row_attribute_number(std::string_view r) {
    constexpr std::size_t kMaxRowNumber = std::size_t{1} << 40;
    if (r.empty()) return 0;
    std::size_t number = 0;
    for (const char c : r) {
      if (c < '0' || c > '9' || number > kMaxRowNumber) return 0;
      number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    return number;
  }

  const SharedStrings& shared_;
  const std::size_t columns_;
  const bool keep_blank_rows_;
  const XlsxRowSink& sink_;
  ResultBudget budget_;
  std::size_t blank_rows_ = 0;
  bool first_ = true;
  bool in_row_ = false;
  std::size_t number_ = 0;
  std::vector<std::string> row_;
  long column_ = -1;  // of the last cell of the row, -1 before the first
  bool in_cell_ = false;
  std::string type_;
  bool capturing_value_ = false;
  bool have_value_ = false;
  std::string value_raw_;
  bool have_inline_ = false;
  StringText inline_;
};

// Opens the workbook, reads its shared strings and streams the chosen
// worksheet through `rows`; returns the number of rows left out.
std::size_t read_workbook(const std::string& bytes, std::size_t columns, bool keep_blank_rows,
                          const XlsxRowSink& sink) {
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
  SharedStrings shared;
  {
    const zip_int64_t index = zip_name_locate(archive, kSharedStringsEntry, ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
    if (index >= 0) {
      XmlTokenizer<SharedStrings> tokens(shared);
      inflate_entry(archive, static_cast<zip_uint64_t>(index), inflated_total,
                    [&](std::string_view chunk) { tokens.feed(chunk); });
      tokens.finish();
    }
  }

  SheetRows rows(shared, std::min(columns, kXlsxMaxColumns), keep_blank_rows, sink);
  XmlTokenizer<SheetRows> tokens(rows);
  auto feed = [&](std::string_view chunk) { tokens.feed(chunk); };
  bool read = false;
  const zip_int64_t first = zip_name_locate(archive, kFirstSheetEntry, ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
  if (first >= 0) read = inflate_entry(archive, static_cast<zip_uint64_t>(first), inflated_total, feed);
  if (!read) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* raw_name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (raw_name == nullptr) continue;
      const std::string_view name(raw_name);
      if (name.size() >= kSheetPrefix.size() + kSheetSuffix.size() &&
          name.starts_with(kSheetPrefix) && name.ends_with(kSheetSuffix)) {
        read = inflate_entry(archive, static_cast<zip_uint64_t>(i), inflated_total, feed);
        break;
      }
    }
  }
  if (!read) fail("xlsx 里找不到工作表（xl/worksheets/sheet*.xml）");
  // A row whose end tag never comes is not read.
  tokens.finish();
  return rows.blank_rows();
}

}  // namespace

std::string zip_entry_text(struct zip* archive, const char* name, std::uint64_t& inflated_total) {
  const zip_int64_t index = zip_name_locate(archive, name, ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
  if (index < 0) return {};
  return entry_text_at(archive, static_cast<zip_uint64_t>(index), inflated_total);
}

std::string xml_t_text(std::string_view fragment) {
  struct Collect {
    StringText string;
    void tag(const XmlTag& t) {
      if (t.main) string.tag(t);
    }
    void text(std::string_view raw) { string.text(raw); }
  } collect;
  collect.string.begin();
  XmlTokenizer<Collect> tokens(collect);
  tokens.feed(fragment);
  tokens.finish();
  return std::move(collect.string.value());
}

std::string xml_attribute(std::string_view tag, std::string_view name) {
  if (tag.starts_with('<')) tag.remove_prefix(1);
  std::size_t name_end = 0;
  while (name_end < tag.size() && !is_xml_space(tag[name_end])) ++name_end;
  XmlAttributes attributes;
  parse_attributes(tag.substr(name_end), attributes);
  for (const auto& [n, v] : attributes) {
    if (n == name) return std::string(v);
  }
  return {};
}

std::string xml_unescape(std::string_view text) { return decode_x_forms(unescape_entities(text)); }

std::vector<std::vector<std::string>> read_xlsx(const std::string& bytes) {
  std::vector<std::vector<std::string>> rows;
  read_workbook(bytes, kXlsxMaxColumns, true,
                [&](std::size_t, std::vector<std::string>& cells) { rows.push_back(std::move(cells)); });
  return rows;
}

XlsxSheetRows read_xlsx_sheet(const std::string& bytes) {
  XlsxSheetRows out;
  out.blank_rows = read_workbook(bytes, kXlsxMaxColumns, false, [&](std::size_t number, std::vector<std::string>& cells) {
    out.rows.push_back(std::move(cells));
    out.numbers.push_back(number);
  });
  return out;
}

std::size_t for_each_xlsx_row(const std::string& bytes, std::size_t columns, const XlsxRowSink& sink) {
  return read_workbook(bytes, columns, false, sink);
}

}  // namespace norvane
