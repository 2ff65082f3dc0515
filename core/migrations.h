// The schema of devicedb.db and the recorded migrations that build it.
//
// The schema is an ordered list of built-in migrations, each a SQL text run
// once per database and recorded in schema_migration with the SHA-256 of its
// exact text. The texts are part of the stored format: changing one byte makes
// every existing database refuse to start ("migration_checksum").
//
// migrate() takes a database of any supported state (empty, or any earlier
// version) to the latest version in one write transaction and sets
// user_version; it refuses a database of the older generation ("legacy_db"),
// one written by a newer program ("schema_newer") and an altered history
// ("migration_checksum"), leaving the database as it was.
#ifndef NORVANE_CORE_MIGRATIONS_H_
#define NORVANE_CORE_MIGRATIONS_H_

#include "core/db.h"
#include "core/migration_dao.h"

namespace norvane {

// Version of the last built-in migration; 0 if there were none.
int latest_schema_version();

// Runs run_migrations inside one Db::write.
void migrate(Db& db);

// The migration algorithm on the connection of the caller's write
// transaction; opens no transaction of its own.
void run_migrations(Tx& tx);

}  // namespace norvane

#endif  // NORVANE_CORE_MIGRATIONS_H_
