// The Windows command-line quoting of one argument, on every system: the
// forms the Windows parser reads back unchanged.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace norvane::platform {
namespace {

TEST(QuoteCommandLineArgTest, WindowsParserForms) {
  struct Case {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"C:\\Tools\\curl.exe", u"C:\\Tools\\curl.exe"},
      {u"C:\\Program Files\\Norvane", u"\"C:\\Program Files\\Norvane\""},
      {u"C:\\with space\\", u"\"C:\\with space\\\\\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"", u"\"\""},
      {u"tab\there", u"\"tab\there\""},
      {u"line\nfeed", u"\"line\nfeed\""},
      {u"a\\\\b c", u"\"a\\\\b c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_command_line_arg(c.in), c.out);
}

}  // namespace
}  // namespace norvane::platform
