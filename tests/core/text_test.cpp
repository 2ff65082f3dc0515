// The text, time and conversion helpers.
#include "core/text.h"

#include <gtest/gtest.h>

#include <regex>

namespace norvane {
namespace {

TEST(JsonEscapeTest, EscapesControlsQuotesAndKeepsUtf8) {
  std::string in = std::string("A\x01\"\x7F") + "中\t\n\r\\\x1F";
  EXPECT_EQ(json_escape(in), std::string("A\\u0001\\\"\x7F") + "中\\t\\n\\r\\\\\\u001f");
}

TEST(DecodeUtf8Test, LenientRules) {
  struct Case {
    std::string in;
    std::vector<uint32_t> out;
  } cases[] = {
      {"中", {0x4E2D}},
      {"\x80\x41", {0x41}},
      {"\x61\xC3", {0x61}},
      {"\xC3\x41", {0xC1}},
      {std::string("\xC0\x80", 2), {0}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8(c.in), c.out) << c.in;
}

// Where a text is cut to its first N code points, counted as utf8_length
// counts them: user names in the audit, import cells. Continuation bytes stay
// with the byte before them, valid or not, so invalid text is cut too.
TEST(Utf8PrefixSizeTest, CutsBeforeTheNextCodePoint) {
  const struct {
    std::string text;
    std::size_t max_code_points;
    std::size_t size;
  } cases[] = {
      {"abcdef", 3, 3},
      {"设备名称", 2, 6},
      {"a😀b", 2, 5},
      {"😀😀", 1, 4},
      {"abc", 3, 3},          // exactly N: nothing cut
      {"设备", 2, 6},
      {"ab", 5, 2},           // shorter
      {"", 0, 0},
      {"abc", 0, 0},
      {"\x80\x80" "ab", 0, 2},  // leading continuation bytes begin nothing
      {"a\x80\x80" "b", 1, 3},  // stray continuation bytes stay with "a"
      {"\xE4" "ab", 1, 1},      // a lead byte without its continuation bytes
      {"\xFF\xFE" "a", 2, 2},
      {"\xE8\xAE", 1, 2},       // a sequence cut off at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix_size(c.text, c.max_code_points), c.size) << c.text << " / " << c.max_code_points;
  }
}

// The lenient step of decode_utf8 and of the company name's width walk.
TEST(ReadUtf8LenientTest, SizesByTheLeadByteAlone) {
  const struct {
    std::string text;
    std::size_t pos;
    std::size_t size;
    uint32_t value;
  } cases[] = {
      {"A", 0, 1, 0x41},
      {"x中", 1, 3, 0x4E2D},
      {"\xC3\xA9", 0, 2, 0xE9},
      {"\xF0\x9F\x98\x80", 0, 4, 0x1F600},
      {"\x80", 0, 1, 0x80},             // a stray continuation byte is its own value
      {"\xFF", 0, 1, 0xFF},
      {"\xE4" "AB", 0, 3, 0x4042},      // the bytes after the lead are not checked
      {std::string("\xC0\x80", 2), 0, 2, 0},  // nor is an overlong
      {"\xE4\xB8", 0, 0, 0},            // the text ends inside the sequence
      {"a\xF0\x9F\x98", 1, 0, 0},
  };
  for (const auto& c : cases) {
    const LenientUtf8 step = read_utf8_lenient(c.text, c.pos);
    EXPECT_EQ(step.size, c.size) << c.text;
    EXPECT_EQ(step.value, c.value) << c.text;
  }
  EXPECT_EQ(utf8_sequence_length(0x7F), 1u);
  EXPECT_EQ(utf8_sequence_length(0xBF), 1u);
  EXPECT_EQ(utf8_sequence_length(0xC2), 2u);
  EXPECT_EQ(utf8_sequence_length(0xEF), 3u);
  EXPECT_EQ(utf8_sequence_length(0xF4), 4u);
  EXPECT_EQ(utf8_sequence_length(0xF8), 1u);
}

TEST(Utf8LengthTest, CountsNonContinuationBytes) {
  EXPECT_EQ(utf8_length("设备A"), 3u);
  EXPECT_EQ(utf8_length("\x80"), 0u);
  EXPECT_EQ(utf8_length("\xE4"), 1u);
}

TEST(Utf16Test, RoundTripsAndReplacesBadInput) {
  EXPECT_EQ(utf8_to_utf16("\xFF\x41"), std::u16string(u"\uFFFDA"));
  EXPECT_EQ(utf8_to_utf16(""), std::u16string());
  std::string s = "设备 😀 a";
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(s)), s);
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(ValidUtf8Test, RefusesIllFormed) {
  EXPECT_TRUE(is_valid_utf8("设备 \xEF\xBF\xBD ok"));
  for (std::string bad : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

// What XML 1.0 can hold: tab, line feed and carriage return of the
// controls, every character but U+FFFE and U+FFFF, no ill-formed bytes.
TEST(XmlTextTest, RefusesWhatXmlCannotHold) {
  const struct {
    std::string text;
    bool xml;
  } cases[] = {
      {"设备 \t\n\r 😀 \x7F \xC2\x85 \xEF\xBF\xBD \xEE\x80\x80", true},
      {"", true},
      {std::string(1, '\0'), false},
      {std::string("a\0b", 3), false},
      {"\x01", false},
      {"\x0B", false},
      {"\x1F", false},
      {"\xEF\xBF\xBE", false},
      {"\xEF\xBF\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_xml_text(c.text), c.xml) << c.text;
  EXPECT_FALSE(is_xml_char(0xD800));
  EXPECT_TRUE(is_xml_char(0x10FFFF));
  EXPECT_FALSE(is_xml_char(0x110000));

  EXPECT_EQ(to_valid_utf8("设备 \xEF\xBF\xBD"), "设备 \xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xED\xA0\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The two trimming rules side by side: they part only at the vertical tab
// and the form feed, and neither touches U+3000 or blanks inside.
TEST(TrimTest, SpacesTakeAllAsciiWhiteSpaceBlanksOnlyFour) {
  struct Case {
    std::string in;
    std::string spaces;  // trim_spaces
    std::string blanks;  // trim_blanks
  } cases[] = {
      {" \tabc\r\n", "abc", "abc"},
      {"\r\n", "", ""},
      {"", "", ""},
      {"   ", "", ""},
      {" \t\n\v\f\r设备 A\r\n", "设备 A", "\v\f\r设备 A"},
      {"\va\f", "a", "\va\f"},
      {"\xE3\x80\x80x\xE3\x80\x80", "\xE3\x80\x80x\xE3\x80\x80", "\xE3\x80\x80x\xE3\x80\x80"},
      {"\xE3\x80\x80" "a ", "\xE3\x80\x80" "a", "\xE3\x80\x80" "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_spaces(c.in), c.spaces) << c.in;
    EXPECT_EQ(trim_blanks(c.in), c.blanks) << c.in;
  }
}

TEST(HexDigitTest, BothCasesAndNothingElse) {
  const std::string digits = "0123456789abcdef";
  for (int value = 0; value < 16; ++value) {
    const char lower = digits[value];
    const char upper = static_cast<char>(lower >= 'a' ? lower - 'a' + 'A' : lower);
    EXPECT_EQ(hex_digit_value(lower), value) << lower;
    EXPECT_EQ(hex_digit_value(upper), value) << upper;
    EXPECT_TRUE(is_hex_digit(upper)) << upper;
  }
  for (char c : std::string("gG/:@`x \0\xFF", 10)) {
    EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
    EXPECT_FALSE(is_hex_digit(c)) << static_cast<int>(c);
  }
}

// Session tokens, digests and entity tags in lower case; the workbook's
// _xHHHH_ escapes in upper case; embedded files and the update key read back.
TEST(HexTextTest, TwoDigitsPerByteInEitherCaseAndBack) {
  const struct {
    std::vector<unsigned char> bytes;
    std::string lower;
    std::string upper;
  } cases[] = {
      {{}, "", ""},
      {{0x00}, "00", "00"},
      {{0x0F, 0xF0}, "0ff0", "0FF0"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789abcdef", "0123456789ABCDEF"},
      {{0xFF, 0x7F, 0x80}, "ff7f80", "FF7F80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_to_hex(c.bytes), c.lower);
    EXPECT_EQ(bytes_to_hex(c.bytes, HexCase::kUpper), c.upper);
  }
  // And back, from digits of either case.
  for (const auto& c : cases) {
    const std::string bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(hex_to_bytes(c.lower), bytes) << c.lower;
    EXPECT_EQ(hex_to_bytes(c.upper), bytes) << c.upper;
    EXPECT_EQ(bytes_to_hex(std::string_view(bytes)), c.lower);
  }
  EXPECT_EQ(hex_to_bytes("aB0c"), std::string("\xAB\x0C"));
  for (std::string_view bad : {"a", "abc", "0g", "zz", " 00", "0x"}) {
    EXPECT_EQ(hex_to_bytes(bad), std::nullopt) << bad;
  }
  // Only the low four bits count.
  EXPECT_EQ(hex_digit(0x0A), 'a');
  EXPECT_EQ(hex_digit(0xBE, HexCase::kUpper), 'E');
  EXPECT_EQ(hex_digit(0x1F, HexCase::kUpper), 'F');
  EXPECT_EQ(hex_digit(0x10), '0');
}

TEST(ToLowerAsciiTest, LowersOnlyAsciiLetters) {
  EXPECT_EQ(to_lower_ascii("Front-DESK:80 @[Z]"), "front-desk:80 @[z]");
  // Ä (C3 84) and the full-width Ａ (EF BC A1) are left as they are.
  EXPECT_EQ(to_lower_ascii("\xC3\x84-PC \xEF\xBC\xA1"), "\xC3\x84-pc \xEF\xBC\xA1");
  EXPECT_EQ(to_lower_ascii(""), "");
}

TEST(TimeTextTest, Forms) {
  EXPECT_TRUE(std::regex_match(now_local_text(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(now_local_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(now_utc_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(std::regex_match(now_utc_iso_ms(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(std::regex_match(backup_timestamp(), std::regex(R"(\d{8}-\d{6})")));
}

}  // namespace
}  // namespace norvane
