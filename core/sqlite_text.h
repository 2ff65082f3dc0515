// Text as SQLite reads it, UTF-8 or not, and the one comparison the ledger's
// keyword search makes of it.
//
// SQLite reads a text a character at a time, the same way in LIKE, in
// length() and in the trigram tokenizer of its full-text index: a byte
// below 0xC0 is a character of its own value (a continuation byte standing
// alone too); a byte from 0xC0 up starts a character whose value is the
// lead byte's value bits followed by six bits of every continuation byte
// after it, however many there are, in 32-bit arithmetic whose high bits
// fall off; such a character below 0x80, a surrogate, U+FFFE or U+FFFF reads
// as U+FFFD. Text ends at its first zero byte for LIKE.
//
// TextContains makes the test that `value LIKE '%' || literal || '%'` makes
// when every "%", "_" and escape character of the literal is escaped: the
// literal's characters follow each other somewhere in the value, an ASCII
// letter matching itself in either case and every other character only
// itself. It makes it in time linear in the value's length, where LIKE may
// compare the literal's characters anew at every place of the value. None
// of these functions throws apart from allocation failure; none holds state
// beyond its object, which any number of threads may use at once.
#ifndef NORVANE_CORE_SQLITE_TEXT_H_
#define NORVANE_CORE_SQLITE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

// The characters of `text` (all of it, zero bytes too) as SQLite reads them.
std::vector<uint32_t> sqlite_characters(std::string_view text);

// The characters written so that SQLite reads each back as the same one, in
// at most six bytes: UTF-8 up to U+10FFFF (so the result is UTF-8 when every
// character is a Unicode one); beyond, a lead byte from 0xC0 to 0xC3, whose
// value (0 to 3) is the character's top two bits, and five continuation
// bytes with six bits each, which carry the 32 bits whole.
std::string sqlite_text_of(const std::vector<uint32_t>& characters);

class TextContains {
 public:
  // The literal is read up to its first zero byte, as LIKE reads a pattern.
  explicit TextContains(std::string_view literal);

  // Whether `value`, read up to its first zero byte, holds the literal.
  // Every value holds an empty literal.
  bool found_in(std::string_view value) const;

  // The same answer by the same search, which also sets `comparisons` to
  // the number of times it compared a character of the value with one of
  // the literal: at most three times the number of the value's characters
  // it read, whatever the literal. The bound is on the total: one character
  // may cost many comparisons, which characters before it cost fewer. For
  // tests of the search's cost; the overload above counts nothing.
  bool found_in(std::string_view value, std::size_t& comparisons) const;

 private:
  std::vector<uint32_t> folded_;  // the literal's characters, ASCII letters in lower case
  // fallback_[i]: the length of the longest proper prefix of the literal's
  // first i + 1 characters that is also a suffix of them.
  std::vector<std::size_t> fallback_;
};

}  // namespace norvane

#endif  // NORVANE_CORE_SQLITE_TEXT_H_
