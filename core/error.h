// The one exception type for expected failures.
//
// Every failure that a user or an operator can cause or fix is thrown as an
// AppError by value and caught by reference: one of the codes of the table
// in core/error_codes.h (its wire text in lower snake_case ASCII,
// "not_found", "db_open", and the HTTP status it answers with) and a human
// message, mostly in Chinese, that what() returns. The HTTP layer answers
// with the code's status and the console program maps the code to an exit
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

#include "core/error_codes.h"

namespace norvane {

class AppError : public std::runtime_error {
 public:
  AppError(const ErrorCode& code, const std::string& message)
      : std::runtime_error(message), code(code.text), status(code.status) {}
  // The same failure told with another message (the row of an import in
  // front of the cell's own message, say).
  AppError(const AppError& cause, const std::string& message)
      : std::runtime_error(message), code(cause.code), status(cause.status) {}

  bool is(const ErrorCode& other) const { return code == other.text; }

  std::string code;  // the wire text of the code
  int status;        // the HTTP status of an answer with it
};

}  // namespace norvane

#endif  // NORVANE_CORE_ERROR_H_
