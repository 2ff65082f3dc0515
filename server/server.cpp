// start_server and the stop sequence of ServerHandle.
//
// The start runs its steps in a fixed order; whatever throws after the handle
// exists unwinds through ~ServerHandle, which stops and releases exactly what
// was set up (threads that never started are skipped; only this server's
// heartbeat row is deleted). Two points of the order protect a running
// server from a refused second one: nothing in the data directory is removed
// before the lock file is held, and the database file is marked in use before
// migrate may change it.
//
// The update chain's two steps: leftover partial downloads are removed right
// after the lock file is held (never before: a refused second start would
// delete the running server's part file), and the start marker is written
// just before the bind. What interrupted backups, logo uploads and exports
// left is removed at the same point, for the same reason.
//
// A damaged ledger does stop the start ("ledger_damaged", with the newest
// backup and the console command that restores it), checked right after
// the database is opened and marked in use, before migrate may write: a
// server on a damaged file could not sign anyone in (sign-in writes), and
// its export and backups read every page and fail at the damage, so a
// running server would help no one, while each write it let through could
// spread the damage. Damage met while a server runs is the Db's to refuse
// (core/db.h), and the health probe reports it.
//
// A full disk does not stop the start, so that the office can still read
// its ledger: the schema's version stamp (when the schema is current), the
// heartbeat row, its listen address and the start marker are then skipped
// and named in the handle. The instance guard still holds: the lock file
// and the in-use marker need no room, and the heartbeat row is still read,
// so a live server's row refuses this start as before; only this server's
// own row waits, and the heartbeat thread writes it once there is room.
#include "server/server.h"

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/backup.h"
#include "core/company.h"
#include "core/error.h"
#include "core/migrations.h"
#include "core/paths.h"
#include "core/text.h"
#include "fonts/font_catalogue.h"
#include "ledger/seed.h"
#include "platform/platform.h"
#include "server/heartbeat.h"
#include "server/http_util.h"
#include "server/instance_lock.h"
#include "server/routes.h"
#include "server/workbook_routes.h"
#include "server/server_state.h"
#include "server/sessions.h"
#include "update/build_settings.h"
#include "update/start_marker.h"
#include "webclient/assets.h"

namespace norvane {

namespace {

constexpr char kIndexFileName[] = "index.html";

constexpr std::size_t kInstanceIdLength = 16;
// What a start on a full disk may skip, as the banner names it.
constexpr char kSkippedHeartbeat[] = "库内心跳行";
constexpr char kSkippedListen[] = "心跳行的监听地址";
constexpr char kSkippedMarker[] = "启动标记 app-started.marker";
constexpr auto kListenStartPoll = std::chrono::milliseconds(1);
// The allocator's arenas: bounded, so that memory freed after a large
// request returns to the system, but as many as the workers that run at
// once on a common machine; with two, eight concurrent searches spent much
// of their time waiting for an arena's lock.
constexpr int kAllocatorArenas = 8;

void check_web_client(const ServerOptions& options) {
  if (!options.web_dir.empty()) {
    // The throwing form: a folder the file system cannot examine is its own
    // error, not a missing page.
    if (!std::filesystem::is_regular_file(options.web_dir / kIndexFileName)) {
      throw AppError(err::kBadConfig, "--web-dir 下找不到 index.html：" + platform::utf8_from_path(options.web_dir));
    }
    return;
  }
  require_embedded_assets();
}

// Without the file the passwords would be nowhere, so only a written file is
// announced; the seeding has already warned otherwise.
void announce_first_start(const SeedResult& seeded) {
  if (!seeded.created || !seeded.file_written) return;
  std::cout << "首次启动：已生成初始账号，密码写入 " << platform::utf8_from_path(seeded.file) << "（首次登录必须修改）" << std::endl;
  for (const auto& account : seeded.accounts) std::cout << "  用户名: " << account.first << std::endl;
}

// The advice names the command that lists listening sockets on this
// platform, filtered to the port that is appended to it.
#ifdef _WIN32
constexpr char kPortHolderCommand[] = "netstat -ano | findstr :";
#else
constexpr char kPortHolderCommand[] = "ss -ltnp | grep :";
#endif

std::string port_in_use_message(const std::string& host, int port) {
  return "无法监听 " + host + ":" + std::to_string(port) + "（端口被占用）。请换端口：--port " +
         std::to_string(port + 1) + "，或查看占用：" + kPortHolderCommand + std::to_string(port);
}

// The schema's version stamp is written at every start even when nothing
// changes; with no room for it, a current schema is used as it is.
void migrate_unless_current(Db& db) {
  try {
    migrate(db);
  } catch (const AppError& e) {
    if (!is_disk_full(e) || db.schema_version() != latest_schema_version()) throw;
  }
}

void run_listener(ServerState* state) {
  try {
    state->server.listen_after_bind();
  } catch (...) {
    // The event loop or its worker pool could not start; the start reports
    // it.
  }
  state->listen_ended = true;
}

}  // namespace

ServerState::ServerState(ServerConfig fixed)
    : config(std::move(fixed)),
      server(request_gate(*this)),
      worker_count(default_worker_count()),
      update(config.data_dir, config.update_public_key, kVersionText) {}

ServerHandle::ServerHandle() : ServerHandle(std::make_unique<ServerState>()) {}

ServerHandle::ServerHandle(std::unique_ptr<ServerState> state) : server_state(std::move(state)) {}

ServerHandle::~ServerHandle() {
  if (!server_state) return;
  ServerState& s = *server_state;
  try {
    s.heartbeat.request_stop();
    if (s.heartbeat_thread.joinable()) s.heartbeat_thread.join();
    s.server.stop();
    // Joining waits for the requests in flight and the worker pool, so no
    // handler runs after this.
    if (s.listen_thread.joinable()) s.listen_thread.join();
    if (s.db && s.heartbeat_claim_tried) {
      try {
        release_heartbeat(*s.db, s.config.instance_id);
      } catch (const std::exception& e) {
        std::cerr << "警告：释放库内心跳失败：" << e.what() << std::endl;
      }
    }
    server_state.reset();
  } catch (...) {
    // A failed join leaves nothing sensible to do; the destructor never throws.
  }
}

bool ServerHandle::exit_requested() const { return server_state && server_state->update.exit_requested(); }

void ServerHandle::request_exit() {
  if (server_state) server_state->update.request_exit();
}

std::unique_ptr<ServerHandle> start_server(const ServerOptions& options) {
  check_web_client(options);
  // Before the threads that would each take an arena of their own.
  platform::limit_allocator_arenas(kAllocatorArenas);
  // The usual soft limit (1,024 descriptors) is taken by four addresses at
  // their per-address cap (kMaxConnectionsPerAddress), far below the total
  // cap (kMaxConnections); the total cap keeps what the limit leaves beyond
  // it for the database, backups and downloads (connection_cap_for).
  const std::uint64_t descriptor_limit = platform::raise_descriptor_limit();

  ServerConfig config;
  config.data_dir = options.data_dir;
  config.font_dir = font_dir();
  config.web_dir = options.web_dir;
  config.network_mode = options.network_mode;
  config.bind_host = options.host;
  config.computer_name = computer_name_utf8();
  config.allowed_hosts = options.allowed_hosts;
  config.update_public_key = options.update_public_key.empty() ? kBuiltInUpdatePublicKey : options.update_public_key;
  config.local_token = random_hex_token();
  config.instance_id = random_hex_token().substr(0, kInstanceIdLength);
  auto handle = std::make_unique<ServerHandle>(std::make_unique<ServerState>(std::move(config)));
  ServerState& s = *handle->server_state;
  const ServerConfig& fixed = s.config;
  s.throttle.configure(options.rate_limit);

  if (auto ec = platform::create_private_dirs(fixed.data_dir)) {
    throw AppError(err::kDataDir, "无法创建数据目录: " + ec.message());
  }

  s.sessions.load(fixed.data_dir / kSessionsFileName);

  // Checking the fonts and their narrowed faces (reading and digesting six
  // files of almost 2 MB) needs nothing of the database, so it runs beside
  // the migrations and the hashes of a first start; its failure still ends
  // the start at the same step.
  std::future<std::map<std::string, std::string>> fonts =
      std::async(std::launch::async, [dir = fixed.font_dir] {
        std::map<std::string, std::string> loaded = load_fonts(dir);
        loaded.merge(load_narrowed_faces(dir));
        return loaded;
      });

  std::string refusal;
  bool in_use = false;
  s.instance_lock = acquire_instance_lock(fixed.data_dir, &refusal, &in_use);
  if (!s.instance_lock) throw AppError(in_use ? err::kInstanceInUse : err::kDataDirUnwritable, refusal);
  cleanup_update_leftovers(fixed.data_dir / kUpdatesFolderName);
  // Only temporary backups whose process has ended: a console backup may be
  // running beside this start.
  remove_backup_leftovers(fixed.data_dir);
  remove_logo_leftovers(fixed.data_dir);
  remove_export_leftovers(fixed.data_dir);

  // Every worker of the pool gets a reader of its own, so no request waits
  // for another's read.
  s.db = std::make_unique<Db>(fixed.data_dir / kLedgerFileName, static_cast<int>(s.worker_count),
                              [dir = fixed.data_dir] { return damaged_ledger_message(dir); });
  if (!claim_db_mutex(*s.instance_lock, s.db->path(), &refusal)) throw AppError(err::kInstanceInUse, refusal);
  // A damaged ledger stops the start before anything is written into it.
  check_ledger(*s.db);
  migrate_unless_current(*s.db);

  s.heartbeat_claim_tried = true;
  bool claimed = false;
  try {
    claimed = claim_heartbeat(*s.db, fixed.instance_id, &refusal);
  } catch (const AppError& e) {
    // A refusal writes nothing, so a full disk can only have stopped the
    // writing of this server's own row.
    if (!is_disk_full(e)) throw;
    s.heartbeat.set_pending(true);
    handle->skipped_on_full_disk.push_back(kSkippedHeartbeat);
  }
  if (!claimed && !s.heartbeat.pending()) throw AppError(err::kInstanceInUse, refusal);

  announce_first_start(seed_default_users(*s.db, fixed.data_dir));

  s.device_service = std::make_unique<DeviceService>(*s.db);
  s.user_service = std::make_unique<UserService>(*s.db, fixed.data_dir);
  s.company_service = std::make_unique<CompanyService>(*s.db, fixed.data_dir);
  s.maintenance_service = std::make_unique<MaintenanceService>(*s.db, fixed.data_dir, fixed.instance_id);

  auto served = std::make_unique<ServedFonts>();
  served->files = fonts.get();
  served->coverage = read_regular_font_coverage(served->files, std::cerr);
  s.fonts = std::move(served);

  register_routes(s, s.db->schema_version());
  s.server.set_connection_cap(connection_cap_for(descriptor_limit));

  std::string marker_error;
  std::error_code marker_cause;
  if (!write_app_started_marker(fixed.data_dir, kVersionText, &marker_error, &marker_cause)) {
    if (marker_cause != std::errc::no_space_on_device) {
      throw AppError(err::kAppStartedMarker, "无法写入启动标记 app-started.marker：" + marker_error);
    }
    handle->skipped_on_full_disk.push_back(kSkippedMarker);
  }

  if (!s.server.bind_to_port(options.host, options.port)) {
    throw AppError(err::kPortInUse, port_in_use_message(options.host, options.port));
  }

  handle->port = options.port;
  const std::string listen = options.host + ":" + std::to_string(options.port);
  rewrite_lock_content(*s.instance_lock, lock_holder_text() + "，监听 " + listen);
  s.heartbeat.set_listen(listen);
  if (!s.heartbeat.pending()) {
    try {
      set_heartbeat_listen(*s.db, fixed.instance_id, listen);
    } catch (const AppError& e) {
      if (!is_disk_full(e)) throw;
      handle->skipped_on_full_disk.push_back(kSkippedListen);
    }
  }

  s.heartbeat_thread = std::thread(heartbeat_loop, std::ref(*s.db), std::cref(fixed.instance_id), std::ref(s.heartbeat));
  s.listen_thread = std::thread(run_listener, &s);
  // Requests may arrive as soon as the start returns.
  while (!s.server.is_running() && !s.listen_ended) std::this_thread::sleep_for(kListenStartPoll);
  if (!s.server.is_running()) {
    throw AppError(err::kListenFailed, "监听 " + listen + " 未能开始接受连接");
  }
  return handle;
}

}  // namespace norvane
