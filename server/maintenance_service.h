// Backups, restores and the audit log, as the maintenance routes ask for
// them.
//
// Contract: every call runs on the caller's thread and may take seconds (a
// backup copies the whole database); each is safe on any thread at once,
// the database serialising the writes. Failures are AppError as core/backup.h
// and core/audit.h give them. A restore is two calls, so that the caller can
// end the sessions between them: restore replaces the content and writes
// this server's heartbeat row again, record_restore writes its audit row.
#ifndef NORVANE_SERVER_MAINTENANCE_SERVICE_H_
#define NORVANE_SERVER_MAINTENANCE_SERVICE_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/backup.h"
#include "core/db.h"

namespace norvane {

class MaintenanceService {
 public:
  MaintenanceService(Db& db, std::filesystem::path data_dir, std::string instance_id);
  MaintenanceService(const MaintenanceService&) = delete;
  MaintenanceService& operator=(const MaintenanceService&) = delete;

  std::vector<BackupEntry> list_backups() const;
  BackupEntry create_backup(std::string_view kind);

  // Replaces the content with the named backup (restore_backup; over a
  // damaged ledger, restore_over_damaged_ledger under Db::replace_file and
  // the schema brought up to date), then writes
  // this server's heartbeat row into the replaced database; a failure of
  // that write goes to standard error as "警告：恢复后写入心跳失败：" and the
  // text and never reaches the caller, since the content is replaced then.
  void restore(std::string_view name);
  // The audit row "restore" of a finished restore of `name`.
  void record_restore(const AuditContext& ctx, std::string_view name);

  // Whether a damaged file was met (Db::damaged): writes are refused since.
  bool ledger_damaged() const;

  // The newest audit rows (list_audit).
  std::vector<AuditEntry> list_audit(int limit) const;

 private:
  Db& db_;
  const std::filesystem::path data_dir_;
  const std::string instance_id_;
};

}  // namespace norvane

#endif  // NORVANE_SERVER_MAINTENANCE_SERVICE_H_
