// The state shared by every handler and hook of one server.
//
// start_server makes one ServerState, fills it in start order and registers
// the handlers with a pointer to it; the ServerHandle owns it and destroys it
// after both threads have ended. It is private to the HTTP service: the host
// programs see only ServerHandle.
//
// Three kinds of member. `config` is const: the start fixes it before the
// state exists, so handlers read it without a lock. Set once in start order
// before the listener runs, and read by handlers without a lock: the routes
// and hooks of `server`, db, the services, instance_lock and fonts (whose
// pointee is const). Changing while it runs: each concern is a type of its
// own that owns its mutex (or atomics) and the fields it guards, and takes
// the lock inside each of its calls: sessions, throttle, password_turns,
// heartbeat, update, heavy_limiter, and the transport's own state inside
// `server`.
//
// Lock order: none of those mutexes is ever held while another is taken,
// nor during a database call; so no two of them can deadlock, and a handler
// may call them in any order. The database's own locks (core/db.h) are the
// innermost: taken and released inside Db::read and Db::write. A password
// turn (password_turns) is no such mutex: it is held across the database
// and the session store, and nothing waits for it while holding a lock.
//
// Members are destroyed in reverse order, so the database closes after the
// services and the HTTP server object goes last.
#ifndef NORVANE_SERVER_SERVER_STATE_H_
#define NORVANE_SERVER_SERVER_STATE_H_

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/company.h"
#include "core/db.h"
#include "fonts/font_catalogue.h"
#include "ledger/device_service.h"
#include "ledger/user_service.h"
#include "server/account_turns.h"
#include "server/heartbeat.h"
#include "server/heavy_limiter.h"
#include "server/http_server.h"
#include "server/instance_lock.h"
#include "server/login_throttle.h"
#include "server/maintenance_service.h"
#include "server/server.h"
#include "server/session_store.h"
#include "update/update_service.h"

namespace norvane {

// What a start decides before anything runs; never changed afterwards.
struct ServerConfig {
  std::filesystem::path data_dir;
  std::filesystem::path font_dir;
  std::filesystem::path web_dir;  // empty: the page built into the program
  bool network_mode = false;
  std::string bind_host;
  std::string computer_name;  // UTF-8
  std::vector<std::string> allowed_hosts;
  std::string update_public_key;  // 64 hexadecimal digits
  std::string local_token;        // 24 lowercase hexadecimal digits
  std::string instance_id;        // 16 lowercase hexadecimal digits
};

// The fonts the page and the printed cards use, loaded during the start.
struct ServedFonts {
  std::map<std::string, std::string> files;  // file name -> whole file
  FontCoverage coverage;
};

struct ServerState {
  explicit ServerState(ServerConfig fixed = {});
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const ServerConfig config;
  // Admits the heavy requests (server/heavy_limiter.h); shared by their
  // routes, and declared before the server, whose routes point to it.
  std::shared_ptr<SharedPlaces> heavy_limiter = make_heavy_places();
  // Built with its request gate over this state (request_gate in
  // server/routes.h), so no route of it is served without the gate.
  HttpServer server;
  // The size of the server's worker pool (default_worker_count()), fixed at
  // construction: the number of handlers that may run at once.
  std::size_t worker_count;
  std::thread listen_thread;
  // Set by the listen thread when the accept loop has returned (or failed to
  // start), so that the start can stop waiting for it.
  std::atomic<bool> listen_ended{false};
  std::unique_ptr<Db> db;
  std::unique_ptr<DeviceService> device_service;
  std::unique_ptr<UserService> user_service;
  std::unique_ptr<CompanyService> company_service;
  std::unique_ptr<MaintenanceService> maintenance_service;
  std::unique_ptr<InstanceLock> instance_lock;
  // Shared, so that an answer sending a font holds the fonts (a reference,
  // HttpResponse::shared_body) for as long as its client takes to read it.
  std::shared_ptr<const ServedFonts> fonts;
  // The page as sent from the built-in copy: with this server's local token
  // in local mode (web_routes.h: built_in_index_page); set by
  // register_routes, so made once however often it is asked for.
  std::shared_ptr<const std::string> index_page;
  // Set by the start just before it claims the heartbeat row, so that the
  // stop releases the row only where this server may have written it.
  bool heartbeat_claim_tried = false;

  // The signed-in browsers and sessions.json. Its lock is never held
  // together with the throttle's nor during a database call.
  SessionStore sessions;
  // Failed sign-ins per address and per user name; its settings are set once
  // at start. Its lock is never held together with the session store's nor
  // during a database call.
  LoginThrottle throttle;
  // One password change of an account at a time (server/user_routes.h). A
  // turn is held across database and session-store calls, and no lock of
  // the state ever waits for one.
  AccountTurns password_turns;
  // The heartbeat thread's state, and the thread, which the stop sequence
  // joins first. Its lock is released before the thread's database calls.
  HeartbeatState heartbeat;
  std::thread heartbeat_thread;
  // The update chain: its download record (whose mutex is held only to test
  // or set its fields) and the exit flag (atomic).
  UpdateService update;
};

}  // namespace norvane

#endif  // NORVANE_SERVER_SERVER_STATE_H_
