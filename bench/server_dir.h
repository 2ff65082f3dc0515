// The folder of a server that a benchmark starts inside its own process.
//
// make_server_dir makes a fresh temporary folder (under the system's
// temporary directory, named after `prefix`), points XDG_RUNTIME_DIR at a
// private "run" folder inside it, so that the in-use markers stay there as
// well, and lets the server find the print fonts copied beside the console
// program of the build tree unless NORVANE_FONT_DIR is already set. The
// data directory is the folder's "data"; the caller removes the folder.
// Returns an empty path when the folder cannot be made.
//
// BenchServer starts a server in such a folder on a free loopback port and
// removes the folder again when it ends; a benchmark that finds !ok() skips
// with error(). A ledger that the server must find already there, as one
// restored from elsewhere, is written by `before_start` into the data
// directory it is given; what it throws is the error() of a server that
// did not start.
#ifndef NORVANE_BENCH_SERVER_DIR_H_
#define NORVANE_BENCH_SERVER_DIR_H_

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "core/paths.h"
#include "server/server.h"
#include "server/server_state.h"
#include "tests/support/loopback_port.h"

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

class BenchServer {
 public:
  using BeforeStart = std::function<void(const std::filesystem::path& data_dir)>;

  explicit BenchServer(const char* prefix, const BeforeStart& before_start = {}) : dir_(make_server_dir(prefix)) {
    if (dir_.empty()) return;
    ServerOptions options;
    options.data_dir = dir_ / "data";
    try {
      if (before_start) before_start(options.data_dir);
      // Drawn after the ledger is written: the draw is reserved for a while only.
      options.port = testing::free_loopback_port();
      port_ = options.port;
      handle_ = start_server(options);
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  ~BenchServer() {
    handle_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  bool ok() const { return handle_ != nullptr; }
  std::string error() const { return dir_.empty() ? "no temporary folder" : error_; }
  int port() const { return port_; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  ServerState& state() { return *handle_->server_state; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::string error_;
  std::unique_ptr<ServerHandle> handle_;
};

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_SERVER_DIR_H_
