// The state shared by every handler and hook of one server.
//
// start_server makes one ServerState, fills it in start order and registers
// the handlers with a pointer to it; the ServerHandle owns it and destroys it
// after both threads have ended. It is private to the HTTP service: the host
// programs see only ServerHandle.
//
// Fixed once the listener runs (read by handlers without a lock): server's
// routes and hooks, db, the services, instance_lock, the folders, fonts,
// font_coverage, local_token, instance_id, network_mode, bind_host,
// computer_name, allowed_hosts, update_public_key, rate_limit. Changing while it runs: stop and
// the exit flag (atomic), and the members of later parts of the service that
// carry their own mutex. Members are destroyed in reverse order, so the
// database closes after the services and the HTTP server object goes last.
#ifndef NORVANE_SERVER_SERVER_STATE_H_
#define NORVANE_SERVER_SERVER_STATE_H_

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/company.h"
#include "core/db.h"
#include "ledger/device_service.h"
#include "ledger/user_service.h"
#include "fonts/font_catalogue.h"
#include "server/heavy_limiter.h"
#include "server/http_server.h"
#include "server/instance_lock.h"
#include "server/login.h"
#include "server/server.h"
#include "server/sessions.h"
#include "update/download.h"

namespace norvane {

struct ServerState {
  ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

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
  std::unique_ptr<InstanceLock> instance_lock;
  std::filesystem::path data_dir;
  std::filesystem::path font_dir;
  std::filesystem::path web_dir;
  std::map<std::string, std::string> fonts;  // file name -> whole file
  FontCoverage font_coverage;
  std::string local_token;  // 24 lowercase hexadecimal digits
  std::string instance_id;  // 16 lowercase hexadecimal digits
  // Touched by the start and then by the heartbeat thread only: true while
  // the heartbeat row could not be written for a full disk (the thread
  // claims it once there is room), and the listen text to store then.
  bool heartbeat_pending = false;
  std::string heartbeat_listen;
  std::thread heartbeat_thread;
  std::atomic<bool> stop{false};  // set once, by the stop sequence
  bool network_mode = false;
  std::string bind_host;
  std::string computer_name;  // UTF-8
  std::vector<std::string> allowed_hosts;
  std::string update_public_key;  // 64 hexadecimal digits
  // Guards `sessions` and the writing of sessions.json; never held together
  // with throttle_mutex nor during a database call.
  std::mutex sessions_mutex;
  std::map<std::string, Session> sessions;  // session_key(token) -> session
  RateLimitSettings rate_limit;
  // Guards the structure of both throttle tables (lookup, insertion, erasure,
  // pruning); the counters inside an entry are atomic.
  std::mutex throttle_mutex;
  ThrottleTable ip_failures;    // by client address as the transport reports it
  ThrottleTable user_failures;  // by user name as posted
  // The one update download of this server (its own mutex); shared with a
  // running download job, which may outlive the server.
  std::shared_ptr<UpdateDownload> download;
  // Admits the heavy requests (server/heavy_limiter.h); shared by their routes.
  std::shared_ptr<HeavyLimiter> heavy_limiter =
      std::make_shared<HeavyLimiter>(kMaxHeavyRunning, kMaxHeavyWaiting, kMaxHeavyWait);
  // Set by an update hand-off; shared with the thread that sets it, which
  // may outlive the server. Only ever goes from false to true.
  std::shared_ptr<std::atomic<bool>> exit_flag;
};

}  // namespace norvane

#endif  // NORVANE_SERVER_SERVER_STATE_H_
