// Backups, restores and the audit log over the database.
#include "server/maintenance_service.h"

#include <exception>
#include <iostream>
#include <utility>

#include "core/migrations.h"
#include "server/heartbeat.h"

namespace norvane {

MaintenanceService::MaintenanceService(Db& db, std::filesystem::path data_dir, std::string instance_id)
    : db_(db), data_dir_(std::move(data_dir)), instance_id_(std::move(instance_id)) {}

std::vector<BackupEntry> MaintenanceService::list_backups() const { return norvane::list_backups(data_dir_); }

BackupEntry MaintenanceService::create_backup(std::string_view kind) { return norvane::create_backup(db_, data_dir_, kind); }

void MaintenanceService::restore(std::string_view name) {
  if (db_.damaged()) {
    // Nothing is written into a damaged file: it is set aside with its log
    // and the checked backup takes its place, as the console does, while
    // this server's connections are closed.
    db_.replace_file([&] { restore_over_damaged_ledger(data_dir_, name); });
    // The backup may come from an older schema.
    migrate(db_);
  } else {
    restore_backup(db_, data_dir_, name);
  }
  try {
    force_heartbeat(db_, instance_id_);
  } catch (const std::exception& e) {
    std::cerr << "警告：恢复后写入心跳失败：" << e.what() << std::endl;
  }
}

void MaintenanceService::record_restore(const AuditContext& ctx, std::string_view name) {
  AuditEntry entry;
  entry.actor = ctx.actor;
  entry.actor_ip = ctx.actor_ip;
  entry.action = "restore";
  entry.entity = "system";
  entry.summary = "从备份恢复：" + std::string(name);
  audit_event(db_, std::move(entry));
}

bool MaintenanceService::ledger_damaged() const { return db_.damaged(); }

std::vector<AuditEntry> MaintenanceService::list_audit(int limit) const { return norvane::list_audit(db_, limit); }

}  // namespace norvane
