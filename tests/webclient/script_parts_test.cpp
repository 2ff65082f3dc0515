// The page script's parts: how they are joined, what a broken list gives,
// and the source folder's parts as the one shared scope of the join needs
// them (every part listed, no top-level name declared twice).
#include "webclient/script_parts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

class ScriptPartsJoinTest : public ::testing::Test {
 protected:
  fs::path parts_folder() const { return temp_.path() / "app"; }
  fs::path list_file() const { return parts_folder() / "parts.txt"; }
  void write_part(const std::string& name, const std::string& text) {
    testing::write_file(parts_folder() / name, text);
  }

  testing::TempDir temp_;
};

TEST_F(ScriptPartsJoinTest, JoinsTheListedPartsInListOrderInsideOneFunction) {
  write_part("parts.txt", "# the order\n\nsecond.js\r\n  first.js  \n");
  write_part("first.js", "var first = 1;\n");
  write_part("second.js", "var second = 2;");  // no final line feed
  write_part("unlisted.js", "var unlisted = 3;\n");
  const JoinedScript joined = join_script_parts(temp_.path());
  EXPECT_EQ(joined.error, "");
  EXPECT_EQ(joined.text,
            std::string(kScriptPrologue) + "var second = 2;\n\nvar first = 1;\n\n" + kScriptEpilogue);
  EXPECT_EQ(joined.inputs,
            (std::vector<fs::path>{list_file(), parts_folder() / "second.js", parts_folder() / "first.js"}));
}

TEST_F(ScriptPartsJoinTest, ABrokenListJoinsNothing) {
  write_part("first.js", "var first = 1;\n");
  const std::string list = list_file().string();
  struct Case {
    const char* what;
    const char* list_text;  // nullptr: no list at all
    std::string error;
  } cases[] = {
      {"no list", nullptr, "cannot read " + list},
      {"missing part", "first.js\nmissing.js\n", "cannot read " + (parts_folder() / "missing.js").string()},
      {"part in another folder", "first.js\n../first.js\n", list + ": line 2: ../first.js is not a file name of app/"},
      {"parent folder", "..\n", list + ": line 1: .. is not a file name of app/"},
      {"backslash", "sub\\first.js\n", list + ": line 1: sub\\first.js is not a file name of app/"},
      {"only comments", "# nothing yet\n\n", list + " lists no part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(list_file());
    if (c.list_text) write_part("parts.txt", c.list_text);
    const JoinedScript joined = join_script_parts(temp_.path());
    EXPECT_EQ(joined.error, c.error);
    EXPECT_EQ(joined.text, "");
    ASSERT_FALSE(joined.inputs.empty());
    EXPECT_EQ(joined.inputs.front(), list_file());
  }
}

// ---------------------------------------------------------------------------
// The parts of this build's source folder.

fs::path source_parts_folder() { return testing::source_dir() / "webclient" / kScriptPartsFolder; }

// The listed names, in list order.
std::vector<std::string> listed_parts() {
  std::istringstream lines(testing::read_file(source_parts_folder() / kScriptPartsList));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() != '#') names.push_back(line);
  }
  return names;
}

TEST(SourceScriptPartsTest, EveryPartIsListedOnceAndJoins) {
  std::map<std::string, int> listed;
  for (const std::string& name : listed_parts()) ++listed[name];
  ASSERT_FALSE(listed.empty());
  for (const auto& entry : fs::directory_iterator(source_parts_folder())) {
    if (entry.path().extension() != ".js") continue;
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(listed[name], 1) << name << " must be listed once in " << kScriptPartsList;
  }
  EXPECT_EQ(join_script_parts(testing::source_dir() / "webclient").error, "");
}

// The parts share one scope, where a second declaration of a name would
// silently replace the first: every function and variable declared at the
// top of a part (at the start of a line) is declared in no other part.
TEST(SourceScriptPartsTest, NoTopLevelNameIsDeclaredInTwoParts) {
  const std::regex declaration(R"(^(?:function|var|let|const|class) +([A-Za-z_$][A-Za-z0-9_$]*))");
  std::map<std::string, std::string> declared_in;
  for (const std::string& part : listed_parts()) {
    std::istringstream lines(testing::read_file(source_parts_folder() / part));
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, declaration)) continue;
      const auto [at, fresh] = declared_in.emplace(match[1].str(), part);
      EXPECT_TRUE(fresh) << match[1] << " is declared in " << at->second << " and in " << part;
    }
  }
  EXPECT_GT(declared_in.size(), 0u);
}

}  // namespace
}  // namespace norvane
