// The runner that applies and checks the built-in migrations.
#include "core/migrations.h"

#include <string>

#include "core/error.h"
#include "core/migration_dao.h"
#include "core/sha256.h"
#include "core/text.h"

namespace norvane {

namespace {

// Thrown as err::kLegacyDb when the database holds tb_device or tb_user but no schema_migration
// table.
constexpr const char kLegacyMessage[] =
    "检测到旧版数据库（无 schema 版本号）。新版本不再支持旧库导入，请先用旧版程序导出数据或改用新库。";

}  // namespace

// Relies on the list being in ascending order, so the last entry is the highest version (6 for the
// list shown); an empty list gives 0.
int latest_schema_version() {
  const auto& list = builtin_migrations();
  return list.empty() ? 0 : list.back().version;
}

void migrate(Db& db) { db.write([](Tx& tx) { run_migrations(tx); }); }

void run_migrations(Tx& tx) {
  const MigrationDao dao;
  const bool has_history = dao.table_exists(tx, "schema_migration");
  const bool has_legacy = dao.table_exists(tx, "tb_device") || dao.table_exists(tx, "tb_user");
  // Once a history table exists, the old tables are no longer looked at.
  if (has_legacy && !has_history) throw AppError(err::kLegacyDb, kLegacyMessage);

  dao.create_history(tx);

  const std::vector<int64_t> applied = dao.applied_versions(tx);
  // applied is ascending, so its last element is the highest recorded version; a recorded version
  // 7 stops the run before any migration is applied.
  if (!applied.empty() && applied.back() > latest_schema_version()) {
    throw AppError(err::kSchemaNewer, "数据库版本高于程序支持的版本，请升级程序");
  }

  for (const Migration& m : builtin_migrations()) {
    const std::string checksum = sha256_hex(m.sql);
    // An applied migration is skipped only when its recorded digest matches the current text; one
    // that is not yet applied runs in list order and is recorded with its digest and the local
    // time.
    if (const auto recorded = dao.recorded_checksum(tx, m.version)) {
      if (*recorded != checksum) {
        throw AppError(err::kMigrationChecksum,
                       "迁移 " + std::to_string(m.version) + " 的校验和与已应用记录不一致");
      }
      continue;
    }
    dao.apply(tx, m, checksum, now_local_text());
  }

  // Set on every run, even when no migration was applied.
  dao.set_user_version(tx, latest_schema_version());
}

}  // namespace norvane
