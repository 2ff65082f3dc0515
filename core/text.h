// Text and time helpers shared by every subsystem.
//
// All text inside the system is UTF-8. Conversions to UTF-16 exist only for
// the platform calls that need it; a path and its UTF-8 text are converted
// by the platform layer (platform::path_from_utf8, platform::utf8_from_path).
// None of these functions throws (apart from allocation failure) and none
// holds state: bad input yields an empty text or U+FFFD, never an error.
#ifndef NORVANE_CORE_TEXT_H_
#define NORVANE_CORE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

// UTF-16 here is std::u16string: wchar_t is 32 bits wide on Linux.
// Ill-formed input becomes U+FFFD; empty input gives an empty result.
std::string utf16_to_utf8(const std::u16string& text);
std::u16string utf8_to_utf16(const std::string& text);

// The host name, or "" when it cannot be read.
std::string computer_name_utf8();
// The calling thread's last OS error: "系统错误 " + errno on Linux,
// "Win32 错误 " + GetLastError() in unsigned decimal on Windows (the number
// only, no system message). Call it right after the failing call.
std::string last_error_text();

// Local "%Y-%m-%d %H:%M:%S": the stored form of created_at, updated_at and
// lock-out times. Fixed width, so two of them compare correctly as text.
std::string now_local_text();
// The same form for a given moment (a file's last write time).
std::string local_time_text(std::time_t t);
// Local "%Y-%m-%dT%H:%M:%S", for state files.
std::string now_local_iso();
// UTC "%Y-%m-%dT%H:%M:%SZ".
std::string now_utc_iso();
// UTC with milliseconds, "2024-05-06T07:08:09.012Z": audit and heartbeat rows.
std::string now_utc_iso_ms();
// Local "%Y%m%d-%H%M%S", 15 characters: backup file names.
std::string backup_timestamp();

// The inside of a JSON string (no quotes) for hand-built JSON. Bytes of 0x7F
// and above pass unchanged, so valid UTF-8 stays valid UTF-8.
std::string json_escape(std::string_view text);

// Appends the UTF-8 form of one code point (surrogates and values past
// U+10FFFF are encoded as given; callers that care check first).
void append_utf8(std::string& out, uint32_t cp);

// Bytes 0x80 to 0xBF continue a UTF-8 sequence; every other byte begins a
// code point as utf8_length and utf8_prefix_size count them.
inline constexpr unsigned char kFirstUtf8Continuation = 0x80;
inline constexpr unsigned char kLastUtf8Continuation = 0xBF;
inline constexpr bool is_utf8_continuation(unsigned char byte) {
  return byte >= kFirstUtf8Continuation && byte <= kLastUtf8Continuation;
}

// The bytes of the sequence that `lead` begins, judged by that byte alone:
// 2, 3 or 4 for 110xxxxx, 1110xxxx and 11110xxx, and 1 for every other
// byte (ASCII, a continuation byte, F8 to FF).
std::size_t utf8_sequence_length(unsigned char lead);

// One sequence read leniently, from text[pos] on (pos < text.size()).
struct LenientUtf8 {
  // utf8_sequence_length of the lead byte, or 0 when the text ends before
  // the sequence does.
  std::size_t size;
  // The low bits of the lead and of the bytes after it, which are not
  // checked; a byte that begins no sequence is read as its own value.
  uint32_t value;
};
LenientUtf8 read_utf8_lenient(std::string_view text, std::size_t pos);

// Lenient decoder: stray continuation bytes are skipped, a sequence cut off at
// the end stops decoding, continuation bytes are not checked.
std::vector<uint32_t> decode_utf8(std::string_view text);

// The length rule of every limit in the system: bytes outside 0x80..0xBF.
std::size_t utf8_length(std::string_view text);

// The bytes of text that hold its first max_code_points code points,
// counted as utf8_length counts them: the cut falls just before the byte
// that begins the next one, so the continuation bytes after a byte stay
// with it, whether or not they form a valid sequence. text.size() when
// the text holds no more code points than that.
std::size_t utf8_prefix_size(std::string_view text, std::size_t max_code_points);

// True when the text is well-formed UTF-8 (no overlongs, surrogates or
// values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// True when XML 1.0 can hold the code point as a character: tab, line
// feed, carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 to
// U+10FFFF. Other control characters, surrogates, U+FFFE and U+FFFF cannot
// stand in an XML document even as character references.
bool is_xml_char(uint32_t cp);

// True when the text is well-formed UTF-8 (so without lone surrogates) and
// every character of it passes is_xml_char: a text the ledger can store and
// every workbook and answer can carry.
bool is_xml_text(std::string_view text);

// What a refused text is told, after the field's name: it holds a
// character that is_xml_text refuses.
inline constexpr char kUnstorableCharacters[] = "含有无法保存的字符（控制字符或 U+FFFE、U+FFFF），请删除后重试";

// The text with each byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD; well-formed text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

// Removes ASCII white space (classic-locale isspace: blank, tab, line feed,
// vertical tab, form feed, carriage return) at both ends; bytes of 0x80 and
// above are never removed. The rule of names, device fields and imported
// cells.
std::string trim_spaces(std::string text);
// Removes blanks, tabs, carriage returns and line feeds at both ends, and
// nothing else (a vertical tab, a form feed or U+3000 stays). The rule of the
// company name and of protocol header values.
std::string trim_blanks(const std::string& text);

// A to Z lowered; every other byte, 0x80 and above included, unchanged
// (no locale is consulted): for host names, header values and other
// protocol texts compared without ASCII case.
std::string to_lower_ascii(std::string text);

// Hexadecimal digits are 0-9, a-f and A-F. The value of one, or -1 for any
// other byte.
int hex_digit_value(char c);
bool is_hex_digit(char c);

// The letters a hexadecimal text is written with: tokens, digests, tags and
// file names use lower case; workbook escapes upper case.
enum class HexCase { kLower, kUpper };
// The digit of the low four bits of value.
char hex_digit(unsigned value, HexCase letters = HexCase::kLower);
// Two digits per byte, high half first.
std::string bytes_to_hex(std::span<const unsigned char> bytes, HexCase letters = HexCase::kLower);
std::string bytes_to_hex(std::string_view bytes, HexCase letters = HexCase::kLower);
// The bytes that pairs of digits of either case stand for; nullopt for an
// odd number of digits or any other character.
std::optional<std::string> hex_to_bytes(std::string_view hex);

}  // namespace norvane

#endif  // NORVANE_CORE_TEXT_H_
