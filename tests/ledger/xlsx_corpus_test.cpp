// Replays the committed fuzz corpus of the XLSX reader (tests/fuzz/corpus/xlsx)
// through the fuzz target's own checks, so every ordinary test run covers
// the inputs that fuzzing found interesting without needing clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/fuzz/xlsx_fuzz_input.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

std::filesystem::path corpus_dir() { return testing::source_dir() / "tests" / "fuzz" / "corpus" / "xlsx"; }

TEST(XlsxCorpusTest, EveryInputPassesTheFuzzChecks) {
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir())) {
    if (!entry.is_regular_file()) continue;
    ++inputs;
    EXPECT_EQ(fuzzing::check_input(testing::read_file(entry.path())), "") << entry.path();
  }
  EXPECT_GT(inputs, 0u) << "no corpus in " << corpus_dir();
}

}  // namespace
}  // namespace norvane
