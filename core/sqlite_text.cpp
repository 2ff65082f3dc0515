// SQLite's reading of text, its writing back, and the literal search of
// LIKE made as one pass over the value (Knuth, Morris and Pratt's).
#include "core/sqlite_text.h"

#include <array>

#include "core/text.h"

namespace norvane {

namespace {

// The value bits of the lead bytes 0xC0 to 0xFF.
constexpr std::array<uint32_t, 64> kLeadValue = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};
constexpr unsigned char kFirstLeadByte = 0xC0;
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationTag = 0x80;
constexpr unsigned kContinuationBits = 6;
constexpr uint32_t kContinuationValueMask = 0x3F;
constexpr uint32_t kFirstNonAscii = 0x80;
constexpr uint32_t kReplacementCharacter = 0xFFFD;
constexpr uint32_t kSurrogateMask = 0xFFFFF800;
constexpr uint32_t kSurrogateBlock = 0xD800;
constexpr uint32_t kNonCharacterMask = 0xFFFFFFFE;
constexpr uint32_t kNonCharacterPair = 0xFFFE;
constexpr uint32_t kLastUnicode = 0x10FFFF;
// Continuation bytes after the lead byte of a character beyond Unicode.
constexpr unsigned kWideContinuations = 5;

// Reads one character at text[i] (i below the size) and moves i past it.
uint32_t read_character(std::string_view text, std::size_t& i) {
  uint32_t c = static_cast<unsigned char>(text[i++]);
  if (c < kFirstLeadByte) return c;
  c = kLeadValue[c - kFirstLeadByte];
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & kContinuationMask) == kContinuationTag) {
    c = (c << kContinuationBits) + (static_cast<unsigned char>(text[i++]) & kContinuationValueMask);
  }
  if (c < kFirstNonAscii || (c & kSurrogateMask) == kSurrogateBlock || (c & kNonCharacterMask) == kNonCharacterPair) {
    return kReplacementCharacter;
  }
  return c;
}

// How LIKE compares: ASCII letters without regard to case.
uint32_t folded(uint32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The text up to its first zero byte.
std::string_view up_to_zero(std::string_view text) { return text.substr(0, text.find('\0')); }

// Counters of the search's comparisons. NoCount's call is empty and inlined
// away, so the search the database runs pays nothing for the counting.
struct NoCount {
  void operator()() const {}
};
struct Tally {
  std::size_t& total;
  void operator()() const { ++total; }
};

// Whether `value` holds `literal` (not empty; ASCII letters folded), with
// `fallback` as TextContains keeps it; `count` is called before every
// comparison of a value's character with a literal's. A character read
// costs one comparison to advance or not, at most one where the fallback
// loop stops at a match, and the loop's failed comparisons; each of those
// falls back, undoing an earlier advance, of which there is at most one a
// character. So at most three comparisons for each character read, counted
// over the whole value: the failed ones of one character are paid for by
// the advances of the characters before it.
template <typename Count>
bool kmp_search(const std::vector<uint32_t>& literal, const std::vector<std::size_t>& fallback,
                std::string_view value, Count count) {
  std::size_t matched = 0;
  for (std::size_t i = 0; i < value.size();) {
    const uint32_t c = folded(read_character(value, i));
    const auto same = [&](std::size_t k) {
      count();
      return c == literal[k];
    };
    while (matched > 0 && !same(matched)) matched = fallback[matched - 1];
    if (same(matched) && ++matched == literal.size()) return true;
  }
  return false;
}

}  // namespace

std::vector<uint32_t> sqlite_characters(std::string_view text) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < text.size();) out.push_back(read_character(text, i));
  return out;
}

std::string sqlite_text_of(const std::vector<uint32_t>& characters) {
  std::string out;
  for (uint32_t c : characters) {
    if (c <= kLastUnicode) {
      append_utf8(out, c);
      continue;
    }
    out.push_back(static_cast<char>(kFirstLeadByte + (c >> (kWideContinuations * kContinuationBits))));
    for (unsigned k = kWideContinuations; k-- > 0;) {
      out.push_back(static_cast<char>(kContinuationTag | ((c >> (k * kContinuationBits)) & kContinuationValueMask)));
    }
  }
  return out;
}

TextContains::TextContains(std::string_view literal) {
  for (uint32_t c : sqlite_characters(up_to_zero(literal))) folded_.push_back(folded(c));
  fallback_.assign(folded_.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < folded_.size(); ++i) {
    while (k > 0 && folded_[i] != folded_[k]) k = fallback_[k - 1];
    if (folded_[i] == folded_[k]) ++k;
    fallback_[i] = k;
  }
}

bool TextContains::found_in(std::string_view value) const {
  return folded_.empty() || kmp_search(folded_, fallback_, up_to_zero(value), NoCount{});
}

bool TextContains::found_in(std::string_view value, std::size_t& comparisons) const {
  comparisons = 0;
  return folded_.empty() || kmp_search(folded_, fallback_, up_to_zero(value), Tally{comparisons});
}

}  // namespace norvane
