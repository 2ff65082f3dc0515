// The schema's SQL: the texts of the built-in migrations, and every
// statement over the history table schema_migration, sqlite_master and
// user_version.
//
// The migration texts are stored format: their SHA-256 digests are recorded
// in every database made so far and compared at every start, so changing
// one byte makes every existing database refuse to start.
//
// Contract: MigrationDao's members run inside the caller's write
// transaction and open none of their own. SQLite's failures are AppError
// "db_error".
#ifndef NORVANE_CORE_MIGRATION_DAO_H_
#define NORVANE_CORE_MIGRATION_DAO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

namespace norvane {

struct Migration {
  int version;
  const char* name;
  const char* sql;  // zero-terminated UTF-8; the checksum covers every byte
};

// The built-in migrations in ascending version order.
const std::vector<Migration>& builtin_migrations();

class MigrationDao {
 public:
  // Whether a table of this name exists.
  bool table_exists(Tx& tx, std::string_view name) const;
  // Creates schema_migration where it is missing.
  void create_history(Tx& tx) const;
  // The recorded versions in ascending order.
  std::vector<int64_t> applied_versions(Tx& tx) const;
  // The checksum recorded for the version; nullopt when it was not applied.
  std::optional<std::string> recorded_checksum(Tx& tx, int version) const;
  // Runs the migration's text and records it with its checksum and time.
  void apply(Tx& tx, const Migration& migration, std::string_view checksum, std::string_view applied_at) const;
  // Sets PRAGMA user_version.
  void set_user_version(Tx& tx, int version) const;
};

}  // namespace norvane

#endif  // NORVANE_CORE_MIGRATION_DAO_H_
