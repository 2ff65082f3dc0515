// Making, listing and restoring backups.
#include "core/backup.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "core/backup_dao.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

namespace fs = std::filesystem;

constexpr char kBackupsFolder[] = "backups";
constexpr char kBackupPrefix[] = "norvane-";
constexpr char kBackupExtension[] = ".db";
constexpr char kEmptyKind[] = "auto";
constexpr char kPreRestoreKind[] = "pre-restore";
constexpr char kJournalSuffix[] = "-journal";
constexpr const char* kRequiredTables[] = {"device", "app_user", "app_setting", "schema_migration"};

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_kind_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

fs::path ensure_backups_dir(const fs::path& data_dir) {
  fs::path dir = backups_dir(data_dir);
  if (auto ec = platform::create_private_dirs(dir)) {
    throw AppError("backup_failed", "无法创建备份目录: " + ec.message());
  }
  return dir;
}

// Creates the file under the first free name (0600, created exclusively, so
// that a backup made by another process at the same moment is never taken
// over), lets `copy` fill it and returns it. A failed copy removes the file.
fs::path write_backup_file(const fs::path& dir, const std::string& kind,
                           const std::function<void(const std::string&)>& copy) {
  fs::path file = dir / (kBackupPrefix + backup_timestamp() + "-" + kind + kBackupExtension);
  for (int n = 2;; ++n) {
    if (!entry_exists(file)) {
      std::error_code ec = platform::create_new_private_file(file);
      if (!ec) break;
      if (ec != std::errc::file_exists) throw AppError("backup_failed", "无法创建备份文件: " + ec.message());
    }
    file = dir / (kBackupPrefix + backup_timestamp() + "-" + kind + "-" + std::to_string(n) + kBackupExtension);
  }
  try {
    copy(path_to_utf8(file));
  } catch (...) {
    std::error_code ignored;
    fs::remove(file, ignored);
    fs::remove(fs::path(file.string() + kJournalSuffix), ignored);
    throw;
  }
  return file;
}

void check_backup_file(const fs::path& file) {
  std::unique_ptr<ReadOnlyConnection> conn;
  try {
    conn = std::make_unique<ReadOnlyConnection>(file, false);
  } catch (const AppError& e) {
    throw AppError("backup_invalid", std::string("无法打开备份文件: ") + e.what());
  }
  BackupDao dao;
  for (const char* table : kRequiredTables) {
    if (!dao.has_table(conn->get(), table)) throw AppError("bad_backup", std::string("备份缺少表 ") + table);
  }
  const std::string result = dao.integrity_check(conn->get());
  if (result != "ok") throw AppError("bad_backup", "备份完整性检查失败: " + result);
}

}  // namespace

fs::path backups_dir(const fs::path& data_dir) { return data_dir / kBackupsFolder; }

std::string sanitize_backup_kind(std::string_view kind) {
  if (kind.empty()) return kEmptyKind;
  std::string out(kind);
  for (char& c : out) {
    if (!is_kind_byte(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

BackupEntry create_backup(Db& db, const fs::path& data_dir, std::string_view kind) {
  const fs::path dir = ensure_backups_dir(data_dir);
  const std::string clean_kind = sanitize_backup_kind(kind);
  fs::path file;
  // Name and copy under one hold: two backups in the same second get two
  // names instead of both choosing one.
  db.with_writer([&](sqlite3* writer) {
    file = write_backup_file(dir, clean_kind, [&](const std::string& target) { BackupDao().vacuum_into(writer, target); });
  });
  return backup_entry_from_path(file);
}

BackupEntry backup_entry_from_path(const fs::path& file) {
  BackupEntry entry;
  entry.name = path_to_utf8(file.filename());
  entry.path = path_to_utf8(file);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  entry.size = ec ? 0 : static_cast<int64_t>(size);
  const auto written = fs::last_write_time(file, ec);
  if (!ec) {
    const auto at = std::chrono::file_clock::to_sys(written);
    entry.modified = local_time_text(std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(at)));
  }
  return entry;
}

std::vector<BackupEntry> list_backups(const fs::path& data_dir) {
  std::vector<BackupEntry> out;
  std::error_code ec;
  fs::directory_iterator it(backups_dir(data_dir), ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    if (entry.path().extension() != kBackupExtension) continue;
    out.push_back(backup_entry_from_path(entry.path()));
  }
  std::sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) { return a.modified > b.modified; });
  return out;
}

void restore_backup(Db& db, const fs::path& data_dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    throw AppError("bad_backup", "非法的备份文件名");
  }
  const fs::path file = backups_dir(data_dir) / utf8_to_path(name);
  if (!entry_exists(file)) throw AppError("not_found", "备份不存在");
  check_backup_file(file);

  const fs::path dir = ensure_backups_dir(data_dir);
  db.with_writer([&](sqlite3* writer) {
    BackupDao().copy_from(writer, path_to_utf8(file), [&] {
      // The writer's immediate transaction keeps every other writer out, so
      // this snapshot is exactly what the copy replaces.
      write_backup_file(dir, kPreRestoreKind, [&](const std::string& target) {
        ReadOnlyConnection snapshot(db.path(), true);
        BackupDao().vacuum_into(snapshot.get(), target);
      });
    });
  });
}

void copy_from_backup(const fs::path& file, sqlite3* writer) { BackupDao().copy_from(writer, path_to_utf8(file), {}); }

}  // namespace norvane
