// The one exception type for expected failures.
//
// Every failure that a user or an operator can cause or fix is thrown as an
// AppError by value and caught by reference: a short machine code in lower
// snake_case ASCII ("not_found", "db_open") and a human message, mostly in
// Chinese, that what() returns. The HTTP layer maps the code to a status and
// the console program to an exit code; nothing else interprets it.
#ifndef NORVANE_CORE_ERROR_H_
#define NORVANE_CORE_ERROR_H_

#include <stdexcept>
#include <string>

namespace norvane {

class AppError : public std::runtime_error {
 public:
  AppError(std::string code, std::string message)
      : std::runtime_error(message), code(std::move(code)) {}
  AppError(const AppError&) = default;
  AppError& operator=(const AppError&) = default;
  ~AppError() override = default;

  std::string code;
};

}  // namespace norvane

#endif  // NORVANE_CORE_ERROR_H_
