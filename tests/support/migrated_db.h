// A test whose database is a new, migrated devicedb.db in its own temporary
// folder, with the reader count both programs use.
#ifndef NORVANE_TESTS_SUPPORT_MIGRATED_DB_H_
#define NORVANE_TESTS_SUPPORT_MIGRATED_DB_H_

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/migrations.h"
#include "tests/support/temp_dir.h"

namespace norvane::testing {

inline constexpr int kTestReaders = 2;

class MigratedDbTest : public ::testing::Test {
 protected:
  MigratedDbTest() : db(dir / "devicedb.db", kTestReaders) { migrate(db); }

  TempDir dir;
  Db db;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_MIGRATED_DB_H_
