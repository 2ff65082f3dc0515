// Temporary folders and small file helpers for tests.
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace norvane::testing {

#ifdef _WIN32
// Windows has no mkdtemp: a random name is tried until one is free.
TempDir::TempDir() {
  // Up to kAttempts random names are tried; create_directory returns false both when the name is
  // taken and when it fails (the error goes to ec), so either way the next name is drawn, and only
  // after 100 misses does the constructor throw.
  constexpr int kAttempts = 100;
  std::random_device draw;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("norvane-test-" + std::to_string(draw()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no free temporary folder");
}
#else
TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
  // the template, which the vector below provides.
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added first so that a folder a test made read-only can still be emptied;
  // the error_code overloads keep the destructor from throwing, and a failure leaves the folder
  // behind silently.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

namespace {

// An unset variable and an empty one both fall back.
std::filesystem::path env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return std::filesystem::path(v && *v ? v : fallback);
}

}  // namespace

// NORVANE_TEST_SOURCE_DIR and NORVANE_TEST_BUILD_DIR are macros the build defines; they are the
// fallbacks.
std::filesystem::path source_dir() { return env_or("NORVANE_SOURCE_DIR", NORVANE_TEST_SOURCE_DIR); }
std::filesystem::path build_dir() { return env_or("NORVANE_BUILD_DIR", NORVANE_TEST_BUILD_DIR); }

// A failure to open or write the file is not reported.
void write_file(const std::filesystem::path& file, const std::string& bytes) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace norvane::testing
