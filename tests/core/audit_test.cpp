// Audit rows: what an insert stores and how the list orders and limits them.
#include "core/audit.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/db.h"
#include "core/error.h"
#include "core/migrations.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

// Fixture giving each test a freshly migrated audit table in its own temporary folder.
class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override { migrate(db_); }

  // Each call is its own write transaction, so rows commit one by one and take ids 1, 2, 3 in call
  // order.
  void insert(const AuditEntry& e) {
    db_.write([&](Tx& tx) { insert_audit_row(tx, e); });
  }
  // All n rows share one transaction, with actors "u0", "u1" and so on.
  void insert_many(int n) {
    db_.write([&](Tx& tx) {
      for (int i = 0; i < n; ++i) insert_audit_row(tx, AuditEntry{.actor = "u" + std::to_string(i), .action = "login"});
    });
  }

  // dir_ must be declared before db_: members are built in declaration order, and db_ opens its
  // file inside dir_.
  testing::TempDir dir_;
  Db db_{dir_ / "devicedb.db", 2};
};

TEST_F(AuditTest, StoresEveryFieldAndKeepsAGivenTime) {
  // The given id 99 is not kept, while the given time is kept exactly.
  AuditEntry e{.id = 99,
               .at = "2024-05-06T07:08:09.012Z",
               .actor = "admin",
               .actor_ip = "127.0.0.1",
               .action = "update",
               .entity = "device",
               .entity_id = "7",
               .summary = "修改设备 水泵",
               .before_json = R"({"id":7})",
               .after_json = R"({"id":7,"version":2})"};
  insert(e);
  auto rows = list_audit(db_, 10);
  ASSERT_EQ(rows.size(), 1u);
  const AuditEntry& r = rows[0];
  EXPECT_EQ(r.id, 1);  // the database assigns the id
  EXPECT_EQ(r.at, e.at);
  EXPECT_EQ(r.actor, e.actor);
  EXPECT_EQ(r.actor_ip, e.actor_ip);
  EXPECT_EQ(r.action, e.action);
  EXPECT_EQ(r.entity, e.entity);
  EXPECT_EQ(r.entity_id, e.entity_id);
  EXPECT_EQ(r.summary, e.summary);
  EXPECT_EQ(r.before_json, e.before_json);
  EXPECT_EQ(r.after_json, e.after_json);
}

TEST_F(AuditTest, EmptyTimeBecomesNowAndEmptyTextsStayText) {
  // Time and the optional texts are left empty; the count below reads the table directly to show
  // that empty texts are stored as text and not NULL.
  insert(AuditEntry{.actor = "anonymous", .action = "login_failed", .entity = "user"});
  auto rows = list_audit(db_, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::regex_match(rows[0].at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << rows[0].at;
  int64_t nulls = -1;
  db_.read([&](Tx& tx) {
    Stmt st(tx,
            "SELECT count(*) FROM audit_log WHERE actor_ip IS NULL OR entity_id IS NULL OR summary IS NULL "
            "OR before_json IS NULL OR after_json IS NULL");
    st.step_row();
    nulls = st.column_int64(0);
  });
  EXPECT_EQ(nulls, 0);
}

// The 1999 row is inserted last yet listed first, so the order follows the id and not the time.
TEST_F(AuditTest, ListsNewestFirstByIdEvenWithEqualOrEarlierTimes) {
  insert(AuditEntry{.at = "2024-05-06T07:08:09.012Z", .action = "first"});
  insert(AuditEntry{.at = "2024-05-06T07:08:09.012Z", .action = "second"});
  insert(AuditEntry{.at = "1999-01-01T00:00:00.000Z", .action = "third"});
  auto rows = list_audit(db_, 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].action, "third");
  EXPECT_EQ(rows[1].action, "second");
  EXPECT_EQ(rows[2].action, "first");
}

// Limits of 0 or -3 give one row, and 5000 gives 1000 even though kAuditListMax + 5 rows exist.
TEST_F(AuditTest, LimitIsClamped) {
  insert_many(kAuditListMax + 5);
  struct Case {
    int limit;
    std::size_t rows;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {7, 7}, {1000, 1000}, {5000, 1000}};
  for (const auto& c : cases) EXPECT_EQ(list_audit(db_, c.limit).size(), c.rows) << c.limit;
}

TEST_F(AuditTest, RowOfAFailedChangeIsRolledBack) {
  // The audit row shares the failed transaction, so it is rolled back with it, and write lets the
  // AppError through.
  EXPECT_THROW(db_.write([](Tx& tx) {
    insert_audit_row(tx, AuditEntry{.action = "create", .entity = "device"});
    throw AppError(err::kConflict, "x");
  }),
               AppError);
  EXPECT_TRUE(list_audit(db_, 10).empty());
}

}  // namespace
}  // namespace norvane
