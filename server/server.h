// The HTTP service as the host programs see it: what they ask for
// (ServerOptions), the one call that starts a server (start_server) and what
// they hold while it runs (ServerHandle).
//
// start_server checks the web client, guards the data directory against a
// second server (lock file, in-use marker of the database file, heartbeat
// row), opens and migrates the database, creates the first-start accounts,
// registers every route and hook, binds the listening socket and starts the
// listen and heartbeat threads. It returns only when the listener runs, so
// requests may arrive as soon as it returns, and it throws AppError on every
// expected failure ("instance_in_use", "data_dir", "port_in_use", database
// and migration codes, ...), having stopped and released whatever it had set
// up. Destroying the handle stops the server in a fixed order: heartbeat
// thread, listener, listen thread (requests in flight finish first),
// heartbeat row, lock file and marker, services, database. It never throws.
#ifndef NORVANE_SERVER_SERVER_H_
#define NORVANE_SERVER_SERVER_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// kVersionText, the version the server reports.
#include "norvane_version.h"

namespace norvane {

// The login throttle (failed sign-ins per client address and per user name).
struct RateLimitSettings {
  bool enabled = true;
  int32_t max_failures = 5;      // failures within the window that block
  int32_t window_seconds = 300;  // length of the counting window
  int32_t lock_seconds = 60;     // length of the block
};

struct ServerOptions {
  std::filesystem::path data_dir;  // every caller sets it
  std::string host = "127.0.0.1";  // address to bind; written as given into the lock text and heartbeat row
  int port = 18080;
  // false: local mode (loopback, local sign-in token); true: network mode
  // (source-address check, no local token).
  bool network_mode = false;
  std::vector<std::string> allowed_hosts;  // extra names accepted in the Host header
  RateLimitSettings rate_limit;
  std::filesystem::path web_dir;  // serve the page from here; empty: the embedded page
  // The key update manifests must be signed with (64 hexadecimal digits);
  // empty: the key this library was built with.
  std::string update_public_key;
};

struct ServerState;

// The running server. Not copyable; owned through std::unique_ptr.
class ServerHandle {
 public:
  // A handle with a fresh, empty state.
  ServerHandle();
  // A handle that owns the given state.
  explicit ServerHandle(std::unique_ptr<ServerState> state);
  // The stop sequence; safe over a partly started state.
  ~ServerHandle();
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;

  // True once an update hand-off (or request_exit) asked the host to end. An
  // atomic load, cheap enough to poll; any thread may call it.
  bool exit_requested() const;
  // Asks the host to end as an update hand-off does: exit_requested() is
  // true from now on. The server itself goes on serving until the handle is
  // destroyed. Any thread may call it.
  void request_exit();

  std::unique_ptr<ServerState> server_state;
  // 0 until bound, then the port of the options (not one read back from the
  // socket). Set by start_server; read-only for the host.
  int port = 0;
  // What the start could not write because the data directory's file
  // system is full ("库内心跳行", "启动标记", ...), in start order; empty on
  // a normal start. The server runs anyway: reads and sign-in work, changes
  // answer "disk_full" until there is room again. Set by start_server.
  std::vector<std::string> skipped_on_full_disk;
};

// Starts a server; see the top of this file. Called at most once per process
// by the programs (tests start several, one after another or side by side
// on different data directories).
std::unique_ptr<ServerHandle> start_server(const ServerOptions& options);

}  // namespace norvane

#endif  // NORVANE_SERVER_SERVER_H_
