// The one exception type for expected failures.
//
// Every failure that a user or an operator can cause or fix is thrown as an
// AppError by value and caught by reference: a short machine code in lower
// snake_case ASCII ("not_found", "db_open") and a human message, mostly in
// Chinese, that what() returns. The HTTP layer maps the code to a status
// (the one table in server/http_util.cpp) and the console program to an exit
// code. A caller below them tests a code only to handle one expected failure
// itself: it turns it into another AppError (a session whose account is gone,
// "not_found", becomes "unauthorized"), treats it as the normal case (an
// absent record), or lets it through unchanged where it would otherwise
// wrap every failure ("disk_full", "bad_backup"). The message is never
// parsed.
#ifndef NORVANE_CORE_ERROR_H_
#define NORVANE_CORE_ERROR_H_

#include <stdexcept>
#include <string>
#include <utility>

namespace norvane {

class AppError : public std::runtime_error {
 public:
  AppError(std::string code, std::string message)
      : std::runtime_error(message), code(std::move(code)) {}

  std::string code;
};

}  // namespace norvane

#endif  // NORVANE_CORE_ERROR_H_
