// The XLSX reader: libzip over the uploaded bytes, each part inflated a
// chunk at a time into a small push tokenizer, whose tags and texts the
// shared-strings and worksheet readers turn into strings and rows.
//
// The tokenizer keeps only what it has not yet handed over (at most one
// unfinished tag, or the few bytes that may begin the end of a comment or
// CDATA section) and resumes its search where the last chunk ended; texts
// go on through the unescaping steps, which hold back at most the bytes of
// one escape, into the kept texts, which under a text limit keep a short
// stand-in whatever the length. So reading is linear in the size of the
// parts and holds a chunk, not a part or a text. Malformed markup is read as
// far as its tags go; only the archive itself, the inflate caps and the
// result caps raise errors. The archive and every open entry are owned by
// scope guards, so an exception anywhere leaves nothing open.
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

// The steps of unescaping below take a text that may be only the start of
// more and hand their output on in runs, `emit(std::string_view)`. Each
// returns how far it got: the whole text, or, when `at_end` is false, the
// place where it would need up to its lookahead of bytes more to decide.

// XML's escapes: the five named entities and character references.
struct EntityStep {
  // The "&" and up to kMaxEntityReach bytes after it decide an entity.
  static constexpr std::size_t kLookahead = kMaxEntityReach + 1;

  template <typename Emit>
  static std::size_t run(std::string_view text, bool at_end, Emit& emit) {
    std::size_t i = 0;
    std::size_t run_start = 0;
    while (true) {
      const std::size_t amp = text.find('&', i);
      if (amp == std::string_view::npos) break;
      const std::size_t reach = std::min(text.size(), amp + kLookahead);
      const std::size_t semi = text.substr(0, reach).find(';', amp + 1);
      if (semi == std::string_view::npos) {
        if (!at_end && text.size() - amp < kLookahead) {
          emit(text.substr(run_start, amp - run_start));
          return amp;
        }
        // No entity: the "&" stays as written; the bytes after it are read on.
        i = amp + 1;
        continue;
      }
      emit(text.substr(run_start, amp - run_start));
      const std::string_view name = text.substr(amp + 1, semi - amp - 1);
      if (name == "amp") {
        emit("&");
      } else if (name == "lt") {
        emit("<");
      } else if (name == "gt") {
        emit(">");
      } else if (name == "quot") {
        emit("\"");
      } else if (name == "apos") {
        emit("'");
      } else if (const std::uint32_t cp = character_reference(name); cp != 0) {
        std::string utf8;
        append_utf8(utf8, cp);
        emit(utf8);
      } else {
        emit(text.substr(amp, semi - amp + 1));
      }
      i = semi + 1;
      run_start = i;
    }
    emit(text.substr(run_start));
    return text.size();
  }
};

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

// The spreadsheet's own escape "_xHHHH_", a surrogate pair as two of them.
struct XFormStep {
  static constexpr std::size_t kLookahead = 2 * kXFormLength;

  template <typename Emit>
  static std::size_t run(std::string_view text, bool at_end, Emit& emit) {
    std::size_t i = 0;
    std::size_t run_start = 0;
    while (true) {
      const std::size_t at = text.find('_', i);
      if (at == std::string_view::npos) break;
      if (text.size() - at < kXFormLength) {
        if (at_end) break;
        emit(text.substr(run_start, at - run_start));
        return at;
      }
      const long unit = x_form_at(text, at);
      if (unit < 0) {
        i = at + 1;
        continue;
      }
      const auto cp = static_cast<std::uint32_t>(unit);
      std::string utf8;
      std::size_t length = kXFormLength;
      if (!is_surrogate(cp)) {
        append_utf8(utf8, cp);
      } else if (cp <= kHighSurrogateLast) {
        if (!at_end && text.size() - at < kLookahead) {
          emit(text.substr(run_start, at - run_start));
          return at;
        }
        const long low = x_form_at(text, at + kXFormLength);
        if (low >= kLowSurrogateFirst && low <= kLowSurrogateLast) {
          append_utf8(utf8, kFirstSupplementary + ((cp - kHighSurrogateFirst) << kSurrogateBits) +
                                (static_cast<std::uint32_t>(low) - kLowSurrogateFirst));
          length = 2 * kXFormLength;
        }
      }
      if (utf8.empty()) {
        // A lone surrogate stays as written, and its last "_" begins nothing.
        i = at + kXFormLength;
        continue;
      }
      emit(text.substr(run_start, at - run_start));
      emit(utf8);
      i = at + length;
      run_start = i;
    }
    emit(text.substr(run_start));
    return text.size();
  }
};

// Runs a step over a text that arrives in pieces: the bytes that the step
// cannot decide yet (fewer than its lookahead) are held until the next
// piece or the end, so the output is the one of the whole text.
template <typename Step>
class PiecewiseStep {
 public:
  template <typename Emit>
  void feed(std::string_view piece, Emit& emit) {
    if (!held_.empty()) {
      // The held bytes with as many more as deciding them takes. The step
      // stops only within its lookahead of the end, so past the held bytes.
      const std::size_t old = held_.size();
      const std::size_t take = std::min(piece.size(), Step::kLookahead);
      held_.append(piece.substr(0, take));
      const std::size_t done = Step::run(std::string_view(held_), false, emit);
      if (take == piece.size()) {
        held_.erase(0, done);
        return;
      }
      piece.remove_prefix(done - old);
      held_.clear();
    }
    const std::size_t done = Step::run(piece, false, emit);
    held_.assign(piece.substr(done));
  }

  template <typename Emit>
  void finish(Emit& emit) {
    Step::run(std::string_view(held_), true, emit);
    held_.clear();
  }

  void reset() { held_.clear(); }

 private:
  std::string held_;
};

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

// A shared-string number read the way strtoul reads it, from a text that
// arrives in pieces: leading white space and a sign, then digits up to the
// first other byte. No number for no digits or a value that does not fit
// 32 bits (a negative one wraps past it).
class IndexReader {
 public:
  void reset() { *this = IndexReader(); }

  void feed(std::string_view piece) {
    for (const char c : piece) {
      if (state_ == State::kDone) return;
      const bool digit = c >= '0' && c <= '9';
      if (state_ == State::kLead) {
        if (is_ascii_space(c)) continue;
        state_ = State::kDigits;
        if (c == '+' || c == '-') {
          negative_ = c == '-';
          continue;
        }
      }
      if (!digit) {
        state_ = State::kDone;
        return;
      }
      value_ = value_ * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits_;
      if (value_ > UINT32_MAX) {
        overflow_ = true;
        state_ = State::kDone;
      }
    }
  }

  bool index(std::uint32_t& out) const {
    if (digits_ == 0 || overflow_ || (negative_ && value_ != 0)) return false;
    out = static_cast<std::uint32_t>(value_);
    return true;
  }

 private:
  enum class State { kLead, kDigits, kDone };
  State state_ = State::kLead;
  bool negative_ = false;
  bool overflow_ = false;
  std::size_t digits_ = 0;
  std::uint64_t value_ = 0;
};

constexpr std::size_t kMaxUtf8Bytes = 4;
// Appended to a shortened text: it is neither white space nor refused, so it
// keeps the kept part's last character inside the trimmed text.
constexpr std::string_view kCutMark = "…";
// A byte that no UTF-8 text holds, and a character that XML cannot hold.
constexpr std::string_view kNotUtf8Mark = "\xFF";
constexpr std::string_view kUnstorableMark = "\x01";

// One text of the result, appended a piece at a time: kept whole, or, under
// a limit of code points, as the short stand-in that for_each_xlsx_row
// describes, built as the text passes. Either way it counts the bytes of
// the whole text. mark() and drop_since_mark() take back what was appended
// after a point (the text of a t element that never ends).
class KeptText {
 public:
  // A limit too large to count its bytes keeps texts whole.
  explicit KeptText(std::size_t limit = kXlsxWholeTexts)
      : limit_(limit < kXlsxWholeTexts / kMaxUtf8Bytes - 1 ? limit : kXlsxWholeTexts) {}

  std::uint64_t size() const { return now_.size; }

  void append(std::string_view piece) {
    if (piece.empty()) return;
    now_.size += piece.size();
    if (limit_ == kXlsxWholeTexts) {
      now_.text.append(piece);
      return;
    }
    // Checked in windows of whole UTF-8 sequences, an unfinished one held
    // back until it is finished or cannot be.
    if (!now_.carry.empty()) {
      const std::size_t need = utf8_sequence_length(static_cast<unsigned char>(now_.carry[0]));
      std::size_t k = 0;
      while (now_.carry.size() < need && k < piece.size() && is_utf8_continuation(static_cast<unsigned char>(piece[k]))) {
        now_.carry += piece[k++];
      }
      if (now_.carry.size() < need && k == piece.size()) return;
      check(now_.carry);
      now_.carry.clear();
      piece.remove_prefix(k);
    }
    std::size_t whole = piece.size();
    for (std::size_t back = 1; back < kMaxUtf8Bytes && back <= piece.size(); ++back) {
      const auto b = static_cast<unsigned char>(piece[piece.size() - back]);
      if (is_utf8_continuation(b)) continue;
      if (utf8_sequence_length(b) > back) whole = piece.size() - back;
      break;
    }
    check(piece.substr(0, whole));
    now_.carry.assign(piece.substr(whole));
  }

  // The text kept, which leaves this one empty.
  std::string take() {
    std::string out;
    if (limit_ == kXlsxWholeTexts) {
      out = std::move(now_.text);
    } else {
      // A sequence still unfinished is not UTF-8.
      check(now_.carry);
      out = std::move(now_.text);
      if (now_.more) {
        out += !now_.utf8 ? kNotUtf8Mark : now_.unstorable ? kUnstorableMark : std::string_view();
        out += kCutMark;
      } else {
        // Whatever followed the kept text was white space.
        while (!out.empty() && is_ascii_space(out.back())) out.pop_back();
      }
    }
    clear();
    return out;
  }

  void clear() { now_ = State(); }
  void mark() {
    if (limit_ == kXlsxWholeTexts) {
      saved_.size = now_.size;
    } else {
      saved_ = now_;
    }
  }
  void drop_since_mark() {
    if (limit_ == kXlsxWholeTexts) {
      now_.text.resize(static_cast<std::size_t>(saved_.size));
      now_.size = saved_.size;
    } else {
      now_ = saved_;
    }
  }

 private:
  struct State {
    std::uint64_t size = 0;
    // The whole text, or under a limit the kept part: from the first byte
    // that is not white space, up to limit + 1 code points.
    std::string text;
    // Under a limit only.
    std::string carry;  // an unfinished UTF-8 sequence
    std::size_t starts = 0;        // code points begun in `text`
    bool full = false;             // `text` takes no more bytes
    bool started = false;          // a byte other than white space came
    bool more = false;             // one came after `text` was full
    bool utf8 = true;              // every window so far was UTF-8
    bool unstorable = false;       // a refused character lies inside the trimmed text
    bool pending_control = false;  // a vertical tab or form feed came after `started`
  };

  // Bytes of whole sequences (or not UTF-8), in order.
  void check(std::string_view window) {
    if (window.empty()) return;
    if (now_.utf8 && !is_valid_utf8(window)) now_.utf8 = false;
    // Past the kept part, only whether the text is UTF-8 can still change
    // the stand-in.
    if (now_.more && (!now_.utf8 || now_.unstorable)) return;
    const std::size_t max_bytes = (limit_ + 1) * kMaxUtf8Bytes;
    for (std::size_t i = 0; i < window.size(); ++i) {
      const auto b = static_cast<unsigned char>(window[i]);
      if (is_ascii_space(static_cast<char>(b))) {
        // White space inside the text, unless only white space follows. Of
        // it, XML refuses vertical tab and form feed.
        if (now_.started && (b == '\v' || b == '\f')) now_.pending_control = true;
      } else {
        if (now_.pending_control) now_.unstorable = true;
        now_.started = true;
        constexpr unsigned char kFirstPrintable = 0x20;
        if (b < kFirstPrintable) now_.unstorable = true;
        // U+FFFE and U+FFFF.
        if (b == 0xEF && i + 2 < window.size() && static_cast<unsigned char>(window[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(window[i + 2]) & 0xFE) == 0xBE) {
          now_.unstorable = true;
        }
        if (now_.full) now_.more = true;
      }
      if (!now_.started || now_.full) continue;
      if (!is_utf8_continuation(b) && now_.starts == limit_ + 1) {
        now_.full = true;
        if (!is_ascii_space(static_cast<char>(b))) now_.more = true;
        continue;
      }
      if (!is_utf8_continuation(b)) ++now_.starts;
      now_.text += static_cast<char>(b);
      if (now_.text.size() == max_bytes) now_.full = true;
    }
  }

  std::size_t limit_;
  State now_;
  State saved_;
};

// Undoes the escaping of a text that arrives in pieces into a KeptText, as
// xml_unescape does for the whole of it: references and entities first,
// then the spreadsheet's own escape.
class Unescaper {
 public:
  void feed(std::string_view raw, KeptText& out) {
    auto to_text = [&](std::string_view run) { out.append(run); };
    auto to_forms = [&](std::string_view run) { forms_.feed(run, to_text); };
    entities_.feed(raw, to_forms);
  }
  // The end of the text: what was held back goes out.
  void finish(KeptText& out) {
    auto to_text = [&](std::string_view run) { out.append(run); };
    auto to_forms = [&](std::string_view run) { forms_.feed(run, to_text); };
    entities_.finish(to_forms);
    forms_.finish(to_text);
  }
  void reset() {
    entities_.reset();
    forms_.reset();
  }

 private:
  PiecewiseStep<EntityStep> entities_;
  PiecewiseStep<XFormStep> forms_;
};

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
// every text alike), both as soon as they have come: a text may arrive in
// several calls. Comments, processing instructions and declarations (a
// document type with its internal subset included) are skipped; no entity
// is ever defined or expanded here. Only a start or end tag is held until
// it is complete; everything else passes through.
template <typename Handler>
class XmlTokenizer {
 public:
  explicit XmlTokenizer(Handler& handler) : handler_(handler) {}

  void feed(std::string_view piece) {
    buf_.append(piece);
    held_peak_ = std::max(held_peak_, buf_.size());
    run(false);
  }
  // The end of the part: an unfinished tag, text or other markup is dropped.
  void finish() { run(true); }

  // The most bytes held at once.
  std::size_t held_peak() const { return held_peak_; }

 private:
  struct Declaration {
    std::size_t depth;
    std::string prefix;
    bool main;
  };

  // Markup that is passed over up to its end, or, for CDATA, handed over.
  enum class Within { kNothing, kComment, kCdata, kInstruction, kDeclaration };

  // Handles every complete token from pos_, then drops what was handled.
  void run(bool at_end) {
    while (pos_ < buf_.size()) {
      if (within_ != Within::kNothing) {
        if (!pass_within()) break;
        continue;
      }
      if (buf_[pos_] != '<') {
        std::size_t lt = buf_.find('<', pos_);
        if (lt == std::string::npos) lt = buf_.size();
        handler_.text(std::string_view(buf_).substr(pos_, lt - pos_));
        pos_ = lt;
        continue;
      }
      if (!token(at_end)) break;
    }
    if (at_end) pos_ = buf_.size();
    buf_.erase(0, pos_);
    pos_ = 0;
  }

  // Goes on through the markup begun; false while its end has not come.
  bool pass_within() {
    switch (within_) {
      case Within::kComment:
        return pass_until("-->");
      case Within::kCdata:
        return pass_until("]]>");
      case Within::kInstruction:
        return pass_until("?>");
      case Within::kDeclaration:
        for (std::size_t i = pos_; i < buf_.size(); ++i) {
          const char c = buf_[i];
          if (bracket_) {
            if (c == ']') bracket_ = false;
          } else if (c == '[') {
            bracket_ = true;
          } else if (c == '>') {
            pos_ = i + 1;
            within_ = Within::kNothing;
            return true;
          }
        }
        pos_ = buf_.size();
        return false;
      case Within::kNothing:
        break;
    }
    return true;
  }

  // Up to `terminator`, keeping only the bytes that may begin it.
  bool pass_until(std::string_view terminator) {
    const bool text = within_ == Within::kCdata;
    const std::size_t at = buf_.find(terminator, pos_);
    if (at != std::string::npos) {
      if (text) cdata(std::string_view(buf_).substr(pos_, at - pos_));
      pos_ = at + terminator.size();
      within_ = Within::kNothing;
      return true;
    }
    const std::size_t keep = terminator.size() - 1;
    const std::size_t upto = buf_.size() - pos_ > keep ? buf_.size() - keep : pos_;
    if (text) cdata(std::string_view(buf_).substr(pos_, upto - pos_));
    pos_ = upto;
    return false;
  }

  // One token at pos_ (a "<"); false when it is not complete yet.
  bool token(bool at_end) {
    const std::string_view rest = std::string_view(buf_).substr(pos_);
    static constexpr std::string_view kComment = "<!--";
    static constexpr std::string_view kCdata = "<![CDATA[";
    static constexpr std::string_view kInstruction = "<?";
    static constexpr std::string_view kDeclaration = "<!";
    // A prefix of a longer opener decides nothing until more has come.
    if (!at_end && rest.size() < kCdata.size() &&
        (kCdata.starts_with(rest) || kComment.starts_with(rest))) {
      return false;
    }
    if (rest.starts_with(kComment)) {
      return begin(Within::kComment, kComment.size());
    }
    if (rest.starts_with(kCdata)) return begin(Within::kCdata, kCdata.size());
    if (rest.starts_with(kInstruction)) return begin(Within::kInstruction, kInstruction.size());
    if (rest.starts_with(kDeclaration)) {
      bracket_ = false;
      return begin(Within::kDeclaration, kDeclaration.size());
    }
    const std::size_t end = tag_end();
    if (end == std::string::npos) return false;
    tag(std::string_view(buf_).substr(pos_ + 1, end - pos_ - 2));
    pos_ = end;
    searched_ = 0;
    quote_ = '\0';
    return true;
  }

  bool begin(Within within, std::size_t opener) {
    within_ = within;
    pos_ += opener;
    return true;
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

  // CDATA is handed over escaped, an "&" as "&amp;".
  void cdata(std::string_view raw) {
    std::size_t start = 0;
    for (std::size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', start)) {
      if (amp > start) handler_.text(raw.substr(start, amp - start));
      handler_.text("&amp;");
      start = amp + 1;
    }
    if (start < raw.size()) handler_.text(raw.substr(start));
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
  Within within_ = Within::kNothing;
  bool bracket_ = false;  // inside the internal subset of a declaration
  std::size_t held_peak_ = 0;
  std::size_t depth_ = 0;
  std::vector<Declaration> declarations_;
  XmlAttributes attributes_;
};

// Collects the text of a shared or inline string: the t elements directly
// in it and in its rich-text runs, not those of its phonetic runs, each
// unescaped on its own, joined. The text of a t element that never ends is
// not part of it.
class StringText {
 public:
  explicit StringText(std::size_t limit = kXlsxWholeTexts) : text_(limit) {}

  // Starts a string (an si or is element).
  void begin() {
    text_.clear();
    in_string_ = true;
    phonetic_depth_ = 0;
    capturing_ = false;
  }
  // Ends it; the text is then in text().
  void end() {
    if (capturing_) text_.drop_since_mark();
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
        if (capturing_) unescaper_.finish(text_);
        capturing_ = false;
      } else if (!t.empty && phonetic_depth_ == 0) {
        if (capturing_) text_.drop_since_mark();
        text_.mark();
        unescaper_.reset();
        capturing_ = true;
      }
    }
  }
  void text(std::string_view raw) {
    if (capturing_) unescaper_.feed(raw, text_);
  }
  KeptText& value() { return text_; }

 private:
  bool in_string_ = false;
  bool capturing_ = false;
  std::size_t phonetic_depth_ = 0;
  Unescaper unescaper_;
  KeptText text_;
};

// The shared strings, packed into one text: a workbook may hold hundreds of
// thousands of short ones. Under a text limit each is kept as its stand-in,
// with the size of its whole text where that differs.
class SharedStrings {
 public:
  explicit SharedStrings(std::size_t limit) : item_(limit) {}

  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  // The bytes of item i's whole text.
  std::uint64_t whole_size(std::size_t i) const {
    const auto it = std::lower_bound(whole_sizes_.begin(), whole_sizes_.end(), i,
                                     [](const WholeSize& w, std::size_t index) { return w.index < index; });
    if (it != whole_sizes_.end() && it->index == i) return it->bytes;
    return (*this)[i].size();
  }
  std::size_t held_bytes() const {
    return text_.capacity() + ends_.capacity() * sizeof(ends_[0]) + whole_sizes_.capacity() * sizeof(WholeSize);
  }

  // The tokenizer's handler while the part is read.
  void tag(const XmlTag& t) {
    if (!t.main) return;
    if (t.local == "si") {
      if (t.empty) {
        add({}, 0);
      } else if (t.end) {
        if (item_.active()) {
          item_.end();
          KeptText& item = item_.value();
          const std::uint64_t whole = item.size();
          add(item.take(), whole);
        }
      } else {
        item_.begin();
      }
    } else if (item_.active()) {
      item_.tag(t);
    }
  }
  void text(std::string_view raw) { item_.text(raw); }

 private:
  struct WholeSize {
    std::size_t index;
    std::uint64_t bytes;
  };

  void add(std::string_view kept, std::uint64_t whole) {
    if (whole != kept.size()) whole_sizes_.push_back({ends_.size(), whole});
    text_.append(kept);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }

  // The part inflates to at most kXlsxMaxEntryBytes; no item keeps more than
  // its whole text and a few bytes of marks, each taking more of the part.
  static_assert(kXlsxMaxEntryBytes <= (std::uint64_t{1} << 30));
  std::string text_;
  std::vector<std::uint32_t> ends_;
  std::vector<WholeSize> whole_sizes_;  // by index
  StringText item_;
};

// Running totals of the result against its caps.
struct ResultBudget {
  std::size_t cells = 0;
  std::uint64_t text_bytes = 0;
};

// The worksheet reader: turns tags into rows and hands every row, with its
// number, to the sink (blank rows only counted unless they are to be kept).
// Only the cells of the kept columns are read, and of each only what its
// type takes: the number of a shared string, the inline string, or the
// value.
class SheetRows {
 public:
  SheetRows(const SharedStrings& shared, std::size_t columns, std::size_t text_limit, bool keep_blank_rows,
            const XlsxRowSink& sink)
      : shared_(shared),
        columns_(columns),
        keep_blank_rows_(keep_blank_rows),
        sink_(sink),
        value_(text_limit),
        inline_(text_limit) {}

  std::size_t blank_rows() const { return blank_rows_; }

  void tag(const XmlTag& t) {
    if (!t.main) return;
    if (t.local == "row") return row_tag(t);
    if (!in_row_) return;
    if (t.local == "c") return cell_tag(t);
    if (!in_cell_) return;
    if (t.local == "v") {
      if (t.end) {
        if (capturing_value_) {
          have_value_ = true;
          if (type_ == CellType::kValue) unescaper_.finish(value_);
        }
        capturing_value_ = false;
      } else if (!t.empty && !have_value_) {
        capturing_value_ = true;
        index_.reset();
        unescaper_.reset();
        value_.clear();
      }
    } else if (type_ != CellType::kInline) {
      return;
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

  // The text inside a v element belongs to it, also inside an inline string.
  void text(std::string_view raw) {
    if (capturing_value_) {
      if (type_ == CellType::kShared) {
        index_.feed(raw);
      } else if (type_ == CellType::kValue) {
        unescaper_.feed(raw, value_);
      }
    } else if (inline_.active()) {
      inline_.text(raw);
    }
  }

 private:
  // Which of a cell's texts is its value, by its t attribute.
  enum class CellType { kShared, kInline, kValue };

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
    capturing_value_ = false;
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
    capturing_value_ = false;
    inline_.end();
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
    // An empty or only styled cell fills no position; a cell of another
    // column is not read.
    if (t.empty || static_cast<std::size_t>(column_) >= columns_) return;
    std::string_view type;
    t.attribute("t", type);
    type_ = type == "s" ? CellType::kShared : type == "inlineStr" ? CellType::kInline : CellType::kValue;
    in_cell_ = true;
    have_value_ = false;
    have_inline_ = false;
    value_.clear();
    inline_.value().clear();
  }

  void end_cell() {
    in_cell_ = false;
    capturing_value_ = false;
    inline_.end();
    std::string value;
    std::uint64_t whole = 0;
    if (type_ == CellType::kShared) {
      std::uint32_t index;
      if (have_value_ && index_.index(index) && index < shared_.size()) {
        value = shared_[index];
        whole = shared_.whole_size(index);
      }
    } else if (type_ == CellType::kInline) {
      if (have_inline_) {
        whole = inline_.value().size();
        value = inline_.value().take();
      }
    } else if (have_value_) {
      whole = value_.size();
      value = value_.take();
    }
    const auto position = static_cast<std::size_t>(column_);
    if (row_.size() <= position) {
      budget_.cells += position + 1 - row_.size();
      if (budget_.cells > kXlsxMaxCells) fail("无法读取该文件：工作表的单元格过多");
      row_.resize(position + 1);
    }
    budget_.text_bytes += whole;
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
  bool in_cell_ = false;  // inside a cell of a kept column
  CellType type_ = CellType::kValue;
  bool capturing_value_ = false;
  bool have_value_ = false;
  IndexReader index_;
  Unescaper unescaper_;
  KeptText value_;
  bool have_inline_ = false;
  StringText inline_;
};

// Opens the workbook, reads its shared strings and streams the chosen
// worksheet through the sink.
XlsxReadStats read_workbook(const std::string& bytes, std::size_t columns, std::size_t text_limit,
                            bool keep_blank_rows, const XlsxRowSink& sink) {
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

  XlsxReadStats stats;
  std::uint64_t inflated_total = 0;
  SharedStrings shared(text_limit);
  {
    const zip_int64_t index = zip_name_locate(archive, kSharedStringsEntry, ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
    if (index >= 0) {
      XmlTokenizer<SharedStrings> tokens(shared);
      inflate_entry(archive, static_cast<zip_uint64_t>(index), inflated_total,
                    [&](std::string_view chunk) { tokens.feed(chunk); });
      tokens.finish();
      stats.held_markup_bytes = tokens.held_peak();
    }
  }
  stats.shared_string_bytes = shared.held_bytes();

  SheetRows rows(shared, std::min(columns, kXlsxMaxColumns), text_limit, keep_blank_rows, sink);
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
  stats.held_markup_bytes = std::max(stats.held_markup_bytes, tokens.held_peak());
  stats.blank_rows = rows.blank_rows();
  return stats;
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
  collect.string.end();
  return collect.string.value().take();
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

std::string xml_unescape(std::string_view text) {
  KeptText out;
  Unescaper unescaper;
  unescaper.feed(text, out);
  unescaper.finish(out);
  return out.take();
}

std::vector<std::vector<std::string>> read_xlsx(const std::string& bytes) {
  std::vector<std::vector<std::string>> rows;
  read_workbook(bytes, kXlsxMaxColumns, kXlsxWholeTexts, true,
                [&](std::size_t, std::vector<std::string>& cells) { rows.push_back(std::move(cells)); });
  return rows;
}

XlsxSheetRows read_xlsx_sheet(const std::string& bytes) {
  XlsxSheetRows out;
  out.blank_rows = read_workbook(bytes, kXlsxMaxColumns, kXlsxWholeTexts, false,
                                 [&](std::size_t number, std::vector<std::string>& cells) {
                                   out.rows.push_back(std::move(cells));
                                   out.numbers.push_back(number);
                                 })
                       .blank_rows;
  return out;
}

XlsxReadStats for_each_xlsx_row(const std::string& bytes, std::size_t columns, std::size_t text_limit,
                                const XlsxRowSink& sink) {
  return read_workbook(bytes, columns, text_limit, false, sink);
}

}  // namespace norvane
