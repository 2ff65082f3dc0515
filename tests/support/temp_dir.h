// A temporary folder for one test, removed with everything in it when the
// object leaves scope. Every test that touches the file system works inside
// one of these and nowhere else.
#ifndef NORVANE_TESTS_SUPPORT_TEMP_DIR_H_
#define NORVANE_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace norvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The source and build trees of this build, for fixtures and built programs:
// the environment variables NORVANE_SOURCE_DIR and NORVANE_BUILD_DIR when
// set, else the folders this build was configured with.
std::filesystem::path source_dir();
std::filesystem::path build_dir();

// Writes bytes to a file, creating parent folders; for fixtures.
void write_file(const std::filesystem::path& file, const std::string& bytes);
// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_TEMP_DIR_H_
