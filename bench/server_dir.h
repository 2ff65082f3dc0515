// The folder of a server that a benchmark starts inside its own process.
//
// make_server_dir makes a fresh temporary folder (under the system's
// temporary directory, named after `prefix`), points XDG_RUNTIME_DIR at a
// private "run" folder inside it, so that the in-use markers stay there as
// well, and lets the server find the print fonts copied beside the console
// program of the build tree unless NORVANE_FONT_DIR is already set. The
// data directory is the folder's "data"; the caller removes the folder.
// Returns an empty path when the folder cannot be made.
#ifndef NORVANE_BENCH_SERVER_DIR_H_
#define NORVANE_BENCH_SERVER_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/paths.h"

namespace norvane::bench {

inline std::filesystem::path make_server_dir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return {};
  const fs::path dir = tmpl;
  std::error_code ec;
  fs::create_directories(dir / "run", ec);
  fs::permissions(dir / "run", fs::perms::owner_all, ec);
  if (ec) return {};
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("NORVANE_FONT_DIR", (exe_dir() / ".." / "apps" / "server" / "fonts").c_str(), 0);
  return dir;
}

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_SERVER_DIR_H_
