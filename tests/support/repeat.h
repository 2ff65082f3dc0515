// Texts of a given length for tests of length limits.
#ifndef NORVANE_TESTS_SUPPORT_REPEAT_H_
#define NORVANE_TESTS_SUPPORT_REPEAT_H_

#include <string>
#include <string_view>

namespace norvane::testing {

// `unit` written `n` times in a row ("" when n is 0 or less).
inline std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_REPEAT_H_
