// Text and time helpers: see text.h for the contract of each.
#include "core/text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace norvane {

namespace {

// Literal U+FFFD is three bytes, EF BF BD, while an ill-formed byte turned into it advances one
// byte; is_valid_utf8, is_xml_text and to_valid_utf8 tell the two apart by that width.
constexpr char32_t kReplacement = 0xFFFD;
// strftime returns 0 when the result and its terminator do not fit, so a pattern too long for this
// buffer yields an empty string.
constexpr std::size_t kTimeBufferSize = 80;
constexpr std::size_t kEscapeReserve = 8;

// Strict decoder used by the UTF-16 conversion: returns the code point at
// text[i] and advances i, or U+FFFD for an ill-formed sequence (advancing one
// byte, so the rest is still decoded).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // Precondition: i is below text.size().
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const std::size_t length = utf8_sequence_length(b0);
  // The smallest code point that needs as many bytes: less is an overlong.
  constexpr char32_t kMinOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
  // A length of 1 for a byte from 0x80 up means a lone continuation byte or 0xF8 to 0xFF; a
  // sequence cut off by the end is ill-formed too.
  if (length == 1 || i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (!is_utf8_continuation(static_cast<unsigned char>(text[i + k]))) {
      ++i;
      return kReplacement;
    }
  }
  // The length and continuation bytes are already checked, so the lenient read cannot return its
  // size-0 result here.
  const char32_t cp = read_utf8_lenient(text, i).value;
  // C0 80 decodes to 0, below 0x80, so it is an overlong: one U+FFFD, then the stray 80 gives a
  // second. F4 90 80 80 gives 0x110000 and ED A0 80 gives the surrogate 0xD800, both replaced.
  if (cp < kMinOfLength[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}


// The default argument is evaluated at each call, so the time is taken when the call is made.
std::string format_time(const char* pattern, bool utc, std::time_t t = std::time(nullptr)) {
  std::tm tm = utc ? platform::utc_time(t) : platform::local_time(t);
  char buf[kTimeBufferSize];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

bool is_classic_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// The byte count follows the code point's range: 0xE9 is below 0x800 and becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // Only a high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600, and i skips the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    append_utf8(out, u);
  }
  return out;
}

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    // 0x1F600 - 0x10000 = 0xF600; its top ten bits 0x3D give D83D and its low ten bits 0x200 give
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string computer_name_utf8() { return platform::computer_name(); }

std::string last_error_text() { return platform::last_error_text(); }

std::string now_local_text() { return format_time("%Y-%m-%d %H:%M:%S", false); }
std::string local_time_text(std::time_t t) { return format_time("%Y-%m-%d %H:%M:%S", false, t); }
std::string now_local_iso() { return format_time("%Y-%m-%dT%H:%M:%S", false); }
std::string now_utc_iso() { return format_time("%Y-%m-%dT%H:%M:%SZ", true); }
std::string backup_timestamp() { return format_time("%Y%m%d-%H%M%S", false); }

std::string now_utc_iso_ms() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms_total = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // The milliseconds since the epoch split into whole seconds for the calendar fields and a
  // remainder of 0 to 999 printed as three digits.
  std::time_t secs = static_cast<std::time_t>(ms_total / 1000);
  int ms = static_cast<int>(ms_total % 1000);
  std::tm tm = platform::utc_time(secs);
  char buf[kTimeBufferSize];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// Only control bytes, the quote and the backslash are escaped; bytes from 0x80 up are copied as
// they are, so UTF-8 passes through unchanged.
std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + kEscapeReserve);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// It returns 1 for ASCII and also for continuation bytes and 0xF8 to 0xFF; callers that need the
// difference test for below 0x80 first.
std::size_t utf8_sequence_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Bytes after the lead are taken as continuation bytes without checking them, and overlongs,
// surrogates and the range are not checked; {0, 0} means the sequence runs past the end.
LenientUtf8 read_utf8_lenient(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t size = utf8_sequence_length(lead);
  if (size == 1) return {1, lead};
  if (pos + size > text.size()) return {0, 0};
  // The lead keeps 7 - size bits: 5, 4 or 3.
  uint32_t value = lead & (0x7Fu >> size);
  for (std::size_t k = 1; k < size; ++k) value = (value << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  return {size, value};
}

std::vector<uint32_t> decode_utf8(std::string_view text) {
  std::vector<uint32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Stray continuation bytes and 0xF8 to 0xFF are skipped without output.
    if (b >= 0x80 && utf8_sequence_length(b) == 1) {
      ++i;
      continue;
    }
    const LenientUtf8 step = read_utf8_lenient(text, i);
    // A sequence cut off by the end stops decoding, dropping its bytes.
    if (step.size == 0) break;
    out.push_back(step.value);
    i += step.size;
  }
  return out;
}

// Every byte that is not of the form 10xxxxxx counts, so each stray lead or invalid byte counts as
// one character.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) {
    if (!is_utf8_continuation(static_cast<unsigned char>(ch))) ++n;
  }
  return n;
}

// It returns the offset where character max_code_points + 1 begins: for 61 C3 A9 62 with a maximum
// of 2, the 62 at offset 3 is the third begun, so 3 is returned.
std::size_t utf8_prefix_size(std::string_view text, std::size_t max_code_points) {
  std::size_t begun = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_utf8_continuation(static_cast<unsigned char>(text[i])) && begun++ == max_code_points) return i;
  }
  return text.size();
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t before = i;
    char32_t cp = next_code_point(text, i);
    if (cp == kReplacement) {
      // A literal U+FFFD is three bytes EF BF BD; anything else was ill-formed.
      if (i - before != 3) return false;
    }
  }
  return true;
}

// The Char production of XML 1.0: controls other than tab, LF and CR, the surrogates, U+FFFE and
// U+FFFF are excluded.
bool is_xml_char(uint32_t cp) {
  constexpr uint32_t kTab = 0x09;
  constexpr uint32_t kLineFeed = 0x0A;
  constexpr uint32_t kCarriageReturn = 0x0D;
  constexpr uint32_t kFirstPrintable = 0x20;
  constexpr uint32_t kLastBeforeSurrogates = 0xD7FF;
  constexpr uint32_t kFirstAfterSurrogates = 0xE000;
  constexpr uint32_t kLastBmpCharacter = 0xFFFD;
  constexpr uint32_t kFirstSupplementary = 0x10000;
  constexpr uint32_t kLastCodePoint = 0x10FFFF;
  return cp == kTab || cp == kLineFeed || cp == kCarriageReturn ||
         (cp >= kFirstPrintable && cp <= kLastBeforeSurrogates) ||
         (cp >= kFirstAfterSurrogates && cp <= kLastBmpCharacter) ||
         (cp >= kFirstSupplementary && cp <= kLastCodePoint);
}

bool is_xml_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t before = i;
    const char32_t cp = next_code_point(text, i);
    if (cp == kReplacement && i - before != 3) return false;
    if (!is_xml_char(cp)) return false;
  }
  return true;
}

// Text already valid is copied whole; otherwise each ill-formed byte becomes EF BF BD, so C0 80
// grows from two bytes to six.
std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t before = i;
    const char32_t cp = next_code_point(text, i);
    if (cp == kReplacement && i - before != 3) {
      append_utf8(out, kReplacement);
    } else {
      out.append(text.substr(before, i - before));
    }
  }
  return out;
}

// Unlike trim_blanks, this also strips vertical tab and form feed.
std::string trim_spaces(std::string text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_classic_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_classic_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string trim_blanks(const std::string& text) {
  constexpr char kBlanks[] = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  // Empty or all-blank text gives an empty string, which also keeps last - first + 1 from being
  // computed with npos.
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string to_lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// -1 marks a character that is not a hex digit in either case.
int hex_digit_value(char c) {
  constexpr int kFirstLetterValue = 10;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + kFirstLetterValue;
  if (c >= 'A' && c <= 'F') return c - 'A' + kFirstLetterValue;
  return -1;
}

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

char hex_digit(unsigned value, HexCase letters) {
  constexpr unsigned kLowNibble = 0x0F;
  constexpr char kLower[] = "0123456789abcdef";
  constexpr char kUpper[] = "0123456789ABCDEF";
  // Only the low nibble is used, so hex_digit(0x1F) gives 'f'.
  return (letters == HexCase::kUpper ? kUpper : kLower)[value & kLowNibble];
}

std::string bytes_to_hex(std::span<const unsigned char> bytes, HexCase letters) {
  constexpr unsigned kBitsPerDigit = 4;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High nibble first: 0xA5 gives "a5" or "A5".
    out += hex_digit(b >> kBitsPerDigit, letters);
    out += hex_digit(b, letters);
  }
  return out;
}

std::string bytes_to_hex(std::string_view bytes, HexCase letters) {
  return bytes_to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), letters);
}

// Odd length or any non-hex character gives nullopt, with no partial result; both cases are
// accepted, so "0aFf" gives 0x0A 0xFF, and an empty input gives an empty string.
std::optional<std::string> hex_to_bytes(std::string_view hex) {
  constexpr int kDigitBase = 16;
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_digit_value(hex[2 * i]);
    const int low = hex_digit_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high * kDigitBase + low);
  }
  return bytes;
}

}  // namespace norvane
