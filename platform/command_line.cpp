// The Windows command-line quoting of one argument: plain text work, built
// on every system so that its rules are tested on Linux too.
#include "platform/platform.h"

namespace norvane::platform {

std::u16string quote_command_line_arg(const std::u16string& arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos) return arg;
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quotation mark.
    out.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    out.push_back(c);
    backslashes = 0;
  }
  // The closing mark must not be escaped by the argument's own trailing
  // backslashes.
  out.append(2 * backslashes, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace norvane::platform
