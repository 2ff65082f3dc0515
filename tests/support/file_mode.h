// The permission bits of a file, for tests of what the system creates.
#ifndef NORVANE_TESTS_SUPPORT_FILE_MODE_H_
#define NORVANE_TESTS_SUPPORT_FILE_MODE_H_

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace norvane::testing {

#ifdef _WIN32
// Windows files have no mode bits: they keep the access rights inherited
// from the user's profile, so the mode checks do not apply there.
inline constexpr bool kHasModeBits = false;
inline unsigned mode_of(const std::filesystem::path&) { return 0; }
#else
inline constexpr bool kHasModeBits = true;
// The rwx bits of `path` (0 when it cannot be read).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}
#endif

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_FILE_MODE_H_
