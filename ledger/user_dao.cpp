// The SQL of the table app_user.
#include "ledger/user_dao.h"

#include "core/text.h"

namespace norvane {

namespace {

// Every SELECT of a whole row names the columns in this order; read_user_row
// reads them by position.
#define NORVANE_USER_COLUMNS \
  "user_name, password_hash, display_name, role, must_change_password, failed_count, locked_until, created_at, updated_at"

// The table size for `count`; the first-start seeding does nothing once this is above zero.
constexpr const char* kCountSql = "SELECT COUNT(*) FROM app_user";
constexpr const char* kListSql = "SELECT " NORVANE_USER_COLUMNS " FROM app_user ORDER BY user_name";
constexpr const char* kFindSql = "SELECT " NORVANE_USER_COLUMNS " FROM app_user WHERE user_name = ?";
constexpr const char* kExistsSql = "SELECT 1 FROM app_user WHERE user_name = ? LIMIT 1";
// `any_must_change` only asks whether `step_row` finds a row, so `LIMIT 1` stops at the first
// match.
constexpr const char* kAnyMustChangeSql = "SELECT 1 FROM app_user WHERE must_change_password = 1 LIMIT 1";
// The CASE ranks rows whose role is exactly 'admin' as 0 and every other role as 1, then orders by
// `user_name` bytes. With "alice" (user) and "root" (admin), "root" comes first; a role written
// 'Admin' sorts among the users.
constexpr const char* kFirstByRoleSql =
    "SELECT user_name FROM app_user ORDER BY CASE role WHEN 'admin' THEN 0 ELSE 1 END, user_name LIMIT 1";
// `failed_count` and `locked_until` are literals here, so whatever the record holds for them is
// ignored. The seven placeholders take, in order, name, hash, display name, role, the flag,
// `created_at` and `updated_at`.
constexpr const char* kInsertSql =
    "INSERT INTO app_user(user_name,password_hash,display_name,role,must_change_password,failed_count,"
    "locked_until,created_at,updated_at) VALUES(?,?,?,?,?,0,NULL,?,?)";
constexpr const char* kRemoveSql = "DELETE FROM app_user WHERE user_name = ?";
constexpr const char* kCountAdminsSql = "SELECT COUNT(*) FROM app_user WHERE role = 'admin'";
constexpr const char* kClearFailuresSql =
    "UPDATE app_user SET failed_count = 0, locked_until = NULL, updated_at = ? WHERE user_name = ?";
constexpr const char* kRecordFailureSql =
    "UPDATE app_user SET failed_count = ?, locked_until = ?, updated_at = ? WHERE user_name = ?";
// A new password also ends any lock and clears the failure run, all in one statement.
constexpr const char* kSetPasswordSql =
    "UPDATE app_user SET password_hash = ?, must_change_password = ?, failed_count = 0, locked_until = NULL, "
    "updated_at = ? WHERE user_name = ?";
constexpr const char* kUpdateProfileSql =
    "UPDATE app_user SET display_name = ?, role = ?, updated_at = ? WHERE user_name = ?";

#undef NORVANE_USER_COLUMNS

// Reads by position, so the order of `NORVANE_USER_COLUMNS` and these indexes must change
// together. Call it only after `step_row` has returned true.
User read_user_row(const Stmt& st) {
  User u;
  u.user_name = st.column_text(0);
  u.password_hash = st.column_text(1);
  u.display_name = st.column_text(2);
  u.role = st.column_text(3);
  u.must_change_password = st.column_int64(4) != 0;
  u.failed_count = static_cast<int32_t>(st.column_int64(5));
  u.locked_until = st.column_text(6);  // NULL reads as ""
  u.created_at = st.column_text(7);
  u.updated_at = st.column_text(8);
  return u;
}

// Yields 0 when the statement returns no row.
int64_t first_count(Tx& tx, const char* sql) {
  Stmt st(tx, sql);
  return st.step_row() ? st.column_int64(0) : 0;
}

}  // namespace

int64_t UserDao::count(const Db& db) const {
  int64_t n = 0;
  // The lambda writes `n` through its reference capture; the value is only meaningful after `read`
  // returns.
  db.read([&](Tx& tx) { n = first_count(tx, kCountSql); });
  return n;
}

bool UserDao::find(const Db& db, std::string_view user_name, User& out) const {
  bool found = false;
  db.read([&](Tx& tx) { found = find_row(tx, user_name, out); });
  return found;
}

std::vector<User> UserDao::list(const Db& db) const {
  std::vector<User> users;
  db.read([&](Tx& tx) {
    Stmt st(tx, kListSql);
    while (st.step_row()) users.push_back(read_user_row(st));
  });
  return users;
}

bool UserDao::any_must_change(const Db& db) const {
  bool any = false;
  db.read([&](Tx& tx) {
    Stmt st(tx, kAnyMustChangeSql);
    any = st.step_row();
  });
  return any;
}

std::string UserDao::first_by_role(const Db& db) const {
  std::string name;
  db.read([&](Tx& tx) {
    Stmt st(tx, kFirstByRoleSql);
    // `name` stays "" when the table is empty.
    if (st.step_row()) name = st.column_text(0);
  });
  return name;
}

// On a miss `out` keeps whatever it held before, since it is assigned only after a row is found.
bool UserDao::find_row(Tx& tx, std::string_view user_name, User& out) const {
  Stmt st(tx, kFindSql);
  st.bind_text(1, user_name);
  if (!st.step_row()) return false;
  out = read_user_row(st);
  return true;
}

bool UserDao::exists(Tx& tx, std::string_view user_name) const {
  Stmt st(tx, kExistsSql);
  st.bind_text(1, user_name);
  return st.step_row();
}

void UserDao::insert(Tx& tx, const User& user) const {
  // Taken once, so a record with an empty `created_at` gets the same text for both timestamps.
  const std::string now = now_local_text();
  Stmt st(tx, kInsertSql);
  // Bind indexes are 1-based and follow the placeholder order of `kInsertSql`.
  st.bind_text(1, user.user_name)
      .bind_text(2, user.password_hash)
      .bind_text(3, user.display_name)
      .bind_text(4, user.role)
      .bind_int64(5, user.must_change_password ? 1 : 0)
      .bind_text(6, user.created_at.empty() ? now : user.created_at)
      .bind_text(7, now);
  st.step_done();
}

void UserDao::remove(Tx& tx, std::string_view user_name) const {
  Stmt st(tx, kRemoveSql);
  st.bind_text(1, user_name);
  st.step_done();
}

int64_t UserDao::count_admins(Tx& tx) const { return first_count(tx, kCountAdminsSql); }

void UserDao::clear_failures(Tx& tx, std::string_view user_name) const {
  Stmt st(tx, kClearFailuresSql);
  st.bind_text(1, now_local_text()).bind_text(2, user_name);
  st.step_done();
}

void UserDao::record_failure(Tx& tx, std::string_view user_name, int failed_count,
                             std::string_view locked_until) const {
  Stmt st(tx, kRecordFailureSql);
  st.bind_int64(1, failed_count);
  // An empty lock is stored as NULL, which `read_user_row` reads back as "", the "not locked"
  // value.
  if (locked_until.empty()) {
    st.bind_null(2);
  } else {
    st.bind_text(2, locked_until);
  }
  // Parameters 3 and 4 follow the two bound above, matching the placeholder order of
  // `kRecordFailureSql`.
  st.bind_text(3, now_local_text()).bind_text(4, user_name);
  st.step_done();
}

void UserDao::set_password(Tx& tx, std::string_view user_name, std::string_view password_hash,
                           bool must_change_password) const {
  Stmt st(tx, kSetPasswordSql);
  // The flag is stored as 1 or 0. The failure count and lock need no binding because the SQL sets
  // them as constants.
  st.bind_text(1, password_hash)
      .bind_int64(2, must_change_password ? 1 : 0)
      .bind_text(3, now_local_text())
      .bind_text(4, user_name);
  st.step_done();
}

void UserDao::update_profile(Tx& tx, std::string_view user_name, std::string_view display_name,
                             std::string_view role) const {
  Stmt st(tx, kUpdateProfileSql);
  // Neither the role nor the display name is checked here; any text reaches the table as given.
  st.bind_text(1, display_name).bind_text(2, role).bind_text(3, now_local_text()).bind_text(4, user_name);
  st.step_done();
}

}  // namespace norvane
