// Backup, restore, data-folder and audit routes.
#include "server/maintenance_routes.h"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_status.h"
#include "core/text.h"
#include "platform/platform.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/maintenance_service.h"
#include "server/server_state.h"
#include "server/sessions.h"

namespace norvane {

namespace {

// Number of audit rows asked for when the request gives no limit.
constexpr int kDefaultAuditLimit = 200;
constexpr char kManualKind[] = "manual";
// The exact text "confirm" must hold; any other value is refused before anything is touched.
constexpr char kRestoreConfirmation[] = "RESTORE";

// Only the file's name, size and modification time go out, never its path.
nlohmann::json backup_to_json(const BackupEntry& entry) {
  return nlohmann::json{{"name", entry.name}, {"bytes", entry.size}, {"created_at", entry.modified}};
}

nlohmann::json audit_to_json(const AuditEntry& entry) {
  return nlohmann::json{
      {"id", entry.id},
      {"at", entry.at},
      {"actor", entry.actor},
      {"actor_ip", entry.actor_ip},
      {"action", entry.action},
      {"entity", entry.entity},
      {"entity_id", entry.entity_id},
      {"summary", entry.summary},
      {"before", entry.before_json},
      {"after", entry.after_json},
  };
}

}  // namespace

void handle_list_backups(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& entry : state.maintenance_service->list_backups()) items.push_back(backup_to_json(entry));
  send_json(res, nlohmann::json{{"items", std::move(items)}}, kStatusOk);
}

void handle_create_backup(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  send_json(res, backup_to_json(state.maintenance_service->create_backup(kManualKind)), kStatusCreated);
}

// The caller is read and the confirmation checked before restore, so a refusal leaves the data
// untouched; the caller's name and address from that read go into the audit row written into the
// replaced content.
void handle_restore_backup(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const User caller = require_admin(state, req);
  const JsonBody body = JsonBody::parse(req.body);
  if (body.text("confirm") != kRestoreConfirmation) {
    throw AppError(err::kBadJson, "恢复操作需要 confirm=RESTORE");
  }
  const std::string name = body.text("name");
  state.maintenance_service->restore(name);
  // The content is replaced: from here on nothing may answer an error.
  state.sessions.end_all();
  // Sessions are already ended, so this row is the last step before the answer, which also clears
  // the caller's cookie that no longer names a session.
  state.maintenance_service->record_restore(AuditContext{caller.user_name, req.remote_addr}, name);
  clear_session_cookie(res);
  send_json(res, nlohmann::json{{"ok", true}, {"reload", true}}, kStatusOk);
}

// The path text is built first so the failure message can name the folder; the folder opened is
// this server's configured data directory.
void handle_open_data_dir(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  const std::string path = platform::utf8_from_path(state.config.data_dir);
  if (!platform::open_folder(state.config.data_dir)) throw AppError(err::kBadRequest, "无法打开数据目录：" + path);
  send_json(res, nlohmann::json{{"ok", true}, {"path", path}}, kStatusOk);
}

// The limit comes from the query string, kDefaultAuditLimit when absent; entries keep the order
// list_audit returns.
void handle_list_audit(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& entry : state.maintenance_service->list_audit(query_int(req, "limit", kDefaultAuditLimit))) {
    items.push_back(audit_to_json(entry));
  }
  send_json(res, nlohmann::json{{"items", std::move(items)}}, kStatusOk);
}

}  // namespace norvane
