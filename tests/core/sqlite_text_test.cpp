// SQLite's reading of text and the literal search of LIKE, checked against
// SQLite itself: length() for the characters, LIKE with the literal's
// wildcards escaped for contains_text, over text that is UTF-8 and text
// that is not; then the search called directly: where it ends a literal and
// a value, and what it costs.
#include "core/sqlite_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "core/db.h"
#include "tests/support/repeat.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using testing::repeat;
using testing::TempDir;
using std::string_literals::operator""s;

constexpr int kReaders = 1;
constexpr int kDrawnPairs = 20'000;
constexpr unsigned kSeed = 20261215;
constexpr std::size_t kMaxLiteralPieces = 20;
constexpr std::size_t kMaxValuePieces = 30;

// Pieces that texts are drawn from: ASCII letters in both cases and the
// wildcards, UTF-8 characters (two of which share bytes), and bytes that
// are no UTF-8 (a lone continuation byte, lead bytes without or with extra
// continuation bytes, overlong forms, a surrogate, values beyond Unicode).
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> all = {
      "a", "A", "b", "B", "%", "_", "\\", "0", "é", "泵", "\xE3\x80\x80", "\xEF\xBF\xBD", "\x80", "\xBF", "\xC0",
      "\xC3", "\xC3\x80\x80", "\xC1\x81", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC7\xBF\xBF\xBF\xBF\xBF", "\xFF",
  };
  return all;
}

using Pieces = std::vector<std::size_t>;  // indexes into pieces()

Pieces drawn_pieces(std::mt19937& draw, std::size_t min_pieces, std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> count(min_pieces, max_pieces);
  std::uniform_int_distribution<std::size_t> piece(0, pieces().size() - 1);
  Pieces out(count(draw));
  for (std::size_t& p : out) p = piece(draw);
  return out;
}

// A literal for `value`: half the time drawn anew (it seldom matches),
// else a run of the value's own pieces with one of them drawn anew a third
// of the time (a near miss), so that long literals match and fail late.
Pieces drawn_literal(std::mt19937& draw, const Pieces& value) {
  if (value.empty() || std::bernoulli_distribution(0.5)(draw)) return drawn_pieces(draw, 1, kMaxLiteralPieces);
  const std::size_t length = std::uniform_int_distribution<std::size_t>(1, std::min(value.size(), kMaxLiteralPieces))(draw);
  const std::size_t start = std::uniform_int_distribution<std::size_t>(0, value.size() - length)(draw);
  Pieces out(value.begin() + static_cast<std::ptrdiff_t>(start),
             value.begin() + static_cast<std::ptrdiff_t>(start + length));
  if (std::bernoulli_distribution(1.0 / 3)(draw)) {
    out[std::uniform_int_distribution<std::size_t>(0, length - 1)(draw)] =
        std::uniform_int_distribution<std::size_t>(0, pieces().size() - 1)(draw);
  }
  return out;
}

std::string text_of(const Pieces& drawn) {
  std::string out;
  for (std::size_t p : drawn) out += pieces()[p];
  return out;
}

// "%" + literal with "%", "_" and "\" escaped + "%": the pattern whose test
// contains_text makes.
std::string escaped_pattern(const std::string& literal) {
  std::string out = "%";
  for (char c : literal) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

class SqliteTextTest : public ::testing::Test {
 protected:
  SqliteTextTest() : db(dir.path() / "text.db", kReaders) {}

  TempDir dir;
  Db db;
};

TEST_F(SqliteTextTest, ContainsTextAnswersAsLikeAndCharactersAsLength) {
  std::mt19937 draw(kSeed);
  int matched = 0;
  db.read([&](Tx& tx) {
    Stmt st(tx,
            "SELECT ?1 LIKE ?2 ESCAPE '\\', contains_text(?1, ?3), length(?1), length(?3), "
            "contains_text(?1, ?4)");
    for (int i = 0; i < kDrawnPairs; ++i) {
      const Pieces value_pieces = drawn_pieces(draw, 0, kMaxValuePieces);
      const std::string value = text_of(value_pieces);
      const std::string literal = text_of(drawn_literal(draw, value_pieces));
      const std::string rewritten = sqlite_text_of(sqlite_characters(literal));
      st.reset();
      st.bind_text(1, value).bind_text(2, escaped_pattern(literal)).bind_text(3, literal).bind_text(4, rewritten);
      ASSERT_TRUE(st.step_row());
      const bool like = st.column_int64(0) != 0;
      matched += like ? 1 : 0;
      SCOPED_TRACE("value [" + value + "] literal [" + literal + "]");
      ASSERT_EQ(st.column_int64(1) != 0, like);
      ASSERT_EQ(TextContains(literal).found_in(value), like);
      ASSERT_EQ(static_cast<int64_t>(sqlite_characters(value).size()), st.column_int64(2));
      ASSERT_EQ(sqlite_characters(rewritten), sqlite_characters(literal));
      ASSERT_EQ(st.column_int64(4) != 0, like);
    }
  });
  // Both answers are well represented.
  EXPECT_GT(matched, kDrawnPairs / 4);
  EXPECT_LT(matched, kDrawnPairs * 3 / 4);
}

TEST_F(SqliteTextTest, ContainsTextOfNullIsNullAndTextEndsAtAZeroByte) {
  const struct {
    const char* label;
    std::string value, literal;
    const char* expected;  // the answer as text, "" for NULL
  } cases[] = {
      {"both", "abc", "B", "1"},
      {"text after a zero byte is not read", std::string("ab\0c", 4), "c", "0"},
      {"a literal ending at a zero byte", "xyz", std::string("y\0q", 3), "1"},
      {"an empty literal", "", "", "1"},
      {"a repeated start (the search falls back)", "aaab", "aab", "1"},
      {"overlapping halves", "abababc", "ababc", "1"},
  };
  db.read([&](Tx& tx) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      Stmt st(tx, "SELECT coalesce(contains_text(?1, ?2), ''), contains_text(NULL, ?2) IS NULL, "
                  "contains_text(?1, NULL) IS NULL");
      st.bind_text(1, c.value).bind_text(2, c.literal);
      ASSERT_TRUE(st.step_row());
      EXPECT_EQ(st.column_text(0), c.expected);
      EXPECT_EQ(st.column_int64(1), 1);
      EXPECT_EQ(st.column_int64(2), 1);
    }
  });
}

// Called directly, with the lengths given, the search still ends the
// literal and the value at their first zero byte, as the database's
// function (which passes both as C strings) and LIKE do.
TEST(TextContainsTest, LiteralAndValueEndAtTheirFirstZeroByte) {
  const struct {
    const char* label;
    std::string literal, value;
    bool found;
  } cases[] = {
      // The literal's end.
      {"the part after the literal's zero byte is not in the value", "y\0q"s, "xyz", true},
      {"a zero byte at the literal's end", "B\0"s, "ab", true},
      {"an empty literal before a zero byte is in any value", "\0abc"s, "xyz", true},
      {"an empty literal before a zero byte is in an empty value", "\0"s, "", true},
      {"a zero byte cuts the literal's last character short (a lone lead byte reads as U+FFFD)", "\xC3\0\xA9"s,
       "\xEF\xBF\xBD", true},
      {"both end: the literal's start is in the value's start", "b\0c"s, "ab\0c"s, true},
      // The value's end.
      {"a match only after the value's zero byte", "c", "ab\0c"s, false},
      {"a value that starts with a zero byte", "a", "\0a"s, false},
      {"a character after the value's zero byte", "水", "泵\0水"s, false},
      {"a match before the value's zero byte", "ab", "ab\0cd"s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TextContains(c.literal).found_in(c.value), c.found);
  }
}

// The search costs a few comparisons for each character of the value,
// whatever the literal: one that compared the literal anew at every place
// of the value would make about as many as the two lengths' product.
TEST(TextContainsTest, ComparisonsStayWithinThreeForEachCharacterOfTheValue) {
  constexpr std::size_t kMaxComparisonsPerCharacter = 3;  // the contract's bound
  constexpr int kLiteralRun = 2'000;
  constexpr int kValueRun = 20'000;
  const struct {
    const char* label;
    std::string literal, value;
    bool found;
  } cases[] = {
      {"a run that fails at its last character", repeat("a", kLiteralRun) + "b", repeat("a", kValueRun), false},
      {"the same with the literal in upper case", repeat("A", kLiteralRun) + "B", repeat("a", kValueRun), false},
      {"found at the value's end", repeat("a", kLiteralRun) + "b", repeat("a", kValueRun) + "b", true},
      {"a repeated pair", repeat("ab", kLiteralRun / 2) + "c", repeat("ab", kValueRun / 2), false},
      {"runs broken one short of the literal (long fallbacks)", repeat("a", kLiteralRun) + "b",
       repeat(repeat("a", kLiteralRun - 1) + "c", kValueRun / kLiteralRun), false},
      {"characters of several bytes", repeat("泵", kLiteralRun) + "水", repeat("泵", kValueRun), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t comparisons = 0;
    EXPECT_EQ(TextContains(c.literal).found_in(c.value, comparisons), c.found);
    EXPECT_LE(comparisons, kMaxComparisonsPerCharacter * sqlite_characters(c.value).size());
  }
}

}  // namespace
}  // namespace norvane
