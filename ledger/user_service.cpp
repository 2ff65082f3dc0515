// Account rules over UserDao, with Argon2id passwords.
#include "ledger/user_service.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <utility>

#include "core/audit.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/text.h"
#include "ledger/password.h"
#include "ledger/seed.h"
#include "platform/platform.h"

namespace norvane {

namespace {

// Equal to kMaxUserNameLength, so when create puts the user name in place of an empty display
// name, the result also stays within this limit.
constexpr std::size_t kMaxDisplayNameLength = 20;  // code points, after trimming
constexpr std::size_t kMinPasswordLength = 8;      // code points, not trimmed
constexpr std::size_t kMaxPasswordLength = 128;
// lock_until_text multiplies minutes by this in int arithmetic; kLockMinutes of 15 gives 900
// seconds.
constexpr int kSecondsPerMinute = 60;
// The "%Y-%m-%d %H:%M:%S" text is 19 characters for a four-digit year; strftime returns 0 when the
// text does not fit, and lock_until_text then returns "".
constexpr std::size_t kTimeTextBuffer = 32;

// The user name check tests these bytes one at a time; every byte of a multi-byte UTF-8 sequence
// is 0x80 or above, so non-ASCII letters are never refused here.
constexpr unsigned char kLastControlByte = 0x1F;
constexpr unsigned char kDeleteByte = 0x7F;

AppError not_found() { return AppError(err::kNotFound, "用户不存在"); }
// A missing account and a wrong password both get this same error, so the answer text never tells
// them apart.
AppError bad_credentials() { return AppError(err::kInvalidCredentials, "用户名或密码错误"); }
AppError last_admin() { return AppError(err::kLastAdmin, "至少保留一个管理员账号"); }
AppError duplicate() { return AppError(err::kDuplicate, "用户名已存在"); }

// Local time texts have a fixed width, so text order is time order.
bool lock_in_force(std::string_view locked_until, std::string_view now) {
  // An empty text means no lock. The comparison is strict, so a lock whose end text equals now has
  // already expired.
  return !locked_until.empty() && locked_until > now;
}

void throw_if_locked(const User& user) {
  if (lock_in_force(user.locked_until, now_local_text())) throw AppError(err::kLocked, kAccountLockedMessage);
}

// The trimmed display name; "" stays "" for the caller to resolve.
std::string checked_display_name(std::string display_name) {
  // Trimmed before counting, so spaces around the name do not count toward the 20 code points.
  std::string trimmed = trim_spaces(std::move(display_name));
  if (utf8_length(trimmed) > kMaxDisplayNameLength) {
    throw AppError(err::kInvalidUser, "显示名不能超过 20 个字符");
  }
  if (!is_xml_text(trimmed)) throw AppError(err::kInvalidUser, std::string("显示名") + kUnstorableCharacters);
  return trimmed;
}

// The bookkeeping of a sign-in (its failure count) must not turn its answer
// into a server error: on a full disk it is skipped.
void record_sign_in_outcome(Db& db, const std::function<void(Tx&)>& change) {
  try {
    db.write(change);
  } catch (const AppError& e) {
    // Only a disk-full AppError is swallowed; any other AppError is rethrown, and other exception
    // types are not caught at all.
    if (!is_disk_full(e)) throw;
  }
}

// The actor of a sign-in attempt that posted no name.
constexpr char kAnonymousActor[] = "anonymous";

const char* sign_in_action(SignInOutcome outcome) {
  switch (outcome) {
    case SignInOutcome::kSignedIn:
      return "login";
    case SignInOutcome::kFailed:
      return "login_failed";
    case SignInOutcome::kBlocked:
      return "login_blocked";
  }
  // Reached only for a value outside the three enumerators, such as one made by a cast.
  return "login_failed";
}

}  // namespace

std::string validate_user_name(std::string_view user_name) {
  std::string name = trim_spaces(std::string(user_name));
  if (name.empty()) throw AppError(err::kInvalidUser, "用户名不能为空");
  if (utf8_length(name) > kMaxUserNameLength) throw AppError(err::kInvalidUser, "用户名不能超过 20 个字符");
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= kLastControlByte || b == kDeleteByte || c == '/' || c == '\\') {
      throw AppError(err::kInvalidUser, "用户名不能包含控制字符或路径分隔符");
    }
  }
  // Runs after the byte loop, so a name that has both a control byte and another unstorable
  // character is reported as a control-character fault.
  if (!is_xml_text(name)) throw AppError(err::kInvalidUser, std::string("用户名") + kUnstorableCharacters);
  return name;
}

void validate_password(std::string_view password) {
  // Counted on the text as given: two leading spaces followed by six letters make 8 code points
  // and pass.
  const std::size_t n = utf8_length(password);
  if (n < kMinPasswordLength || n > kMaxPasswordLength) {
    throw AppError(err::kWeakPassword, "密码长度需为 8–128 个字符");
  }
}

void validate_role(std::string_view role) {
  // The comparison is exact, so "Admin" or " admin" is refused.
  if (role != kRoleAdmin && role != kRoleUser) throw AppError(err::kInvalidUser, "角色只能是 admin 或 user");
}

std::string recorded_user_name(std::string_view posted) {
  const std::size_t length = utf8_length(posted);
  // Example: a 25-code-point name keeps the byte size of its first 20 code points from
  // utf8_prefix_size, then gets the mark that records 25.
  if (length <= kMaxUserNameLength) return std::string(posted);
  return to_valid_utf8(posted.substr(0, utf8_prefix_size(posted, kMaxUserNameLength))) + "…（已截断，共 " +
         std::to_string(length) + " 个字符）";
}

std::string lock_until_text(int minutes) {
  const auto until = std::chrono::system_clock::now() + std::chrono::seconds(minutes * kSecondsPerMinute);
  const std::tm tm = platform::local_time(std::chrono::system_clock::to_time_t(until));
  char buf[kTimeTextBuffer];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

User UserService::authenticate(std::string_view user_name, std::string_view password) {
  User user;
  // find runs outside any write transaction, and a missing account throws before verify_ runs, so
  // no Argon2id work is done for it.
  if (!dao_.find(db_, user_name, user)) throw bad_credentials();
  throw_if_locked(user);

  if (verify_(user.password_hash, password)) {
    // The clear is written only when there is a count or a lock to clear, so an ordinary sign-in
    // costs no write transaction.
    if (user.failed_count != 0 || !user.locked_until.empty()) {
      // On a full disk the count stays as it was; the sign-in stands.
      record_sign_in_outcome(db_, [&](Tx& tx) { dao_.clear_failures(tx, user.user_name); });
      // The returned copy is cleared in memory even when a full disk skipped the write.
      user.failed_count = 0;
      user.locked_until.clear();
    }
    return user;
  }

  // The count read above may be stale by now: parallel wrong passwords must
  // each count, so the row is read again under the writer and changed in the
  // same transaction. On a full disk this failure goes uncounted; the answer
  // is still the wrong password's.
  record_sign_in_outcome(db_, [&](Tx& tx) {
    User current;
    // If the account was removed after the first read, nothing is recorded; the caller still gets
    // bad_credentials.
    if (!dao_.find_row(tx, user.user_name, current)) return;
    // Another attempt may have locked the account since the check above; its
    // lock must stand rather than be overwritten by a count of 1.
    if (lock_in_force(current.locked_until, now_local_text())) return;
    // Example: a stored count of 4 becomes 5, which reaches kFailuresThatLock, so the lock ends 15
    // minutes from now and 0 is stored. Counts 1 to 4 are stored with an empty lock.
    int count = current.failed_count + 1;
    std::string lock;
    if (count >= kFailuresThatLock) {
      lock = lock_until_text(kLockMinutes);
      count = 0;
    }
    dao_.record_failure(tx, user.user_name, count, lock);
  });
  throw bad_credentials();
}

bool UserService::check_sign_in(std::string_view user_name) const {
  User user;
  if (!dao_.find(db_, user_name, user)) return false;
  throw_if_locked(user);
  return true;
}

void UserService::change_password(std::string_view user_name, std::string_view old_password,
                                  std::string_view new_password, const NewPasswordHash& before_commit) {
  // get throws not_found before any verification, so a missing account costs no hash computation.
  const User user = get(user_name);
  // The old password first: a request wrong in both is told of the old one.
  if (!verify_(user.password_hash, old_password)) throw AppError(err::kInvalidCredentials, "原密码错误");
  validate_password(new_password);
  store_password(user.user_name, new_password, false, before_commit);
}

void UserService::complete_forced_change(std::string_view user_name, std::string_view new_password,
                                         const NewPasswordHash& before_commit) {
  const User user = get(user_name);
  // Both this flag check and the password validation run before hashing, so a refusal costs no
  // Argon2id work.
  if (!user.must_change_password) throw AppError(err::kOldPasswordRequired, "请输入原密码");
  validate_password(new_password);
  store_password(user.user_name, new_password, false, before_commit);
}

void UserService::reset_password(std::string_view user_name, std::string_view new_password) {
  check_reset(user_name, new_password);
  // The checks run again here, so reset_password stands on its own; it sets the forced-change flag
  // and passes no before_commit.
  store_password(std::string(user_name), new_password, true, {});
}

void UserService::check_reset(std::string_view user_name, std::string_view new_password) const {
  User user;
  if (!dao_.find(db_, user_name, user)) throw not_found();
  validate_password(new_password);
}

void UserService::store_password(const std::string& user_name, std::string_view new_password, bool must_change,
                                 const NewPasswordHash& before_commit) {
  // Hashing happens before db_.write, so the expensive computation holds no transaction.
  const std::string hash = hash_password(new_password);
  // If before_commit throws, the write below never starts and the stored password stays unchanged.
  if (before_commit) before_commit(hash);
  db_.write([&](Tx& tx) { dao_.set_password(tx, user_name, hash, must_change); });
  // This runs only after write returns, so the notified party sees the new hash committed.
  if (committed_) committed_(user_name);
  forget_initial_passwords_once_changed();
}

void UserService::forget_initial_passwords_once_changed() const {
  // An empty data_dir_ means this service manages no initial password file.
  if (data_dir_.empty()) return;
  try {
    // This query runs after the commit, so the password just changed already counts as no longer
    // flagged.
    if (!any_must_change()) delete_initial_password_file(data_dir_);
  } catch (const std::exception& e) {
    std::cerr << "警告：改密码后未能查明是否还有账号须改密码，初始账号密码文件暂留：" << e.what() << std::endl;
  }
}

User UserService::check_new_account(std::string_view user_name, std::string_view password, std::string display_name,
                                    std::string role) const {
  User user;
  user.user_name = validate_user_name(user_name);
  validate_password(password);
  validate_role(role);
  user.display_name = checked_display_name(std::move(display_name));
  // The display name was trimmed first, so a name of only spaces also becomes the user name.
  if (user.display_name.empty()) user.display_name = user.user_name;
  user.role = std::move(role);
  user.must_change_password = true;
  bool taken = false;
  // This read is outside any write transaction, so create checks for a duplicate again inside its
  // own write.
  db_.read([&](Tx& tx) { taken = dao_.exists(tx, user.user_name); });
  if (taken) throw duplicate();
  return user;
}

User UserService::create(std::string user_name, std::string password, std::string display_name, std::string role) {
  // Both strings are copies, so user_name and password stay usable for the hash and the write
  // below.
  User user = check_new_account(user_name, password, std::move(display_name), std::move(role));
  user.password_hash = hash_password(password);
  db_.write([&](Tx& tx) {
    // Another may have taken the name while the hash was computed.
    if (dao_.exists(tx, user.user_name)) throw duplicate();
    dao_.insert(tx, user);
  });
  // The row is read back after the commit, so the caller gets it as the table holds it.
  return get(user.user_name);
}

User UserService::update_profile(std::string_view user_name, std::string display_name, std::string role) {
  validate_role(role);
  const std::string trimmed = checked_display_name(std::move(display_name));
  db_.write([&](Tx& tx) {
    User stored;
    if (!dao_.find_row(tx, user_name, stored)) throw not_found();
    // Example: with one admin, changing that admin to "user" is refused; with two admins it is
    // allowed. Keeping an admin as "admin" never consults the count.
    if (stored.role == kRoleAdmin && role != kRoleAdmin && dao_.count_admins(tx) <= 1) throw last_admin();
    // An empty trimmed display name falls back to the stored user name, as in create.
    dao_.update_profile(tx, user_name, trimmed.empty() ? stored.user_name : trimmed, role);
  });
  return get(user_name);
}

void UserService::remove(std::string_view target, std::string_view current) {
  // The names are compared as given, without trimming or lookup.
  if (target == current) throw AppError(err::kSelfDelete, "不能删除当前登录账号");
  db_.write([&](Tx& tx) {
    User stored;
    if (!dao_.find_row(tx, target, stored)) throw not_found();
    // The count is taken inside the same transaction as the removal, so two parallel removals
    // cannot both pass this check and leave no admin.
    if (stored.role == kRoleAdmin && dao_.count_admins(tx) <= 1) throw last_admin();
    dao_.remove(tx, target);
  });
}

User UserService::get(std::string_view user_name) const {
  User user;
  if (!dao_.find(db_, user_name, user)) throw not_found();
  return user;
}

std::vector<User> UserService::list() const { return dao_.list(db_); }

bool UserService::any_must_change() const { return dao_.any_must_change(db_); }

std::string UserService::local_user() const {
  const std::string name = get_setting(db_, kSettingLocalUser);
  User user;
  // The setting is used only when it names an account that still exists; otherwise first_by_role
  // decides.
  if (!name.empty() && dao_.find(db_, name, user)) return name;
  return dao_.first_by_role(db_);
}

void UserService::record_sign_in(SignInOutcome outcome, std::string_view posted_user, std::string_view ip,
                                 std::string summary) {
  AuditEntry entry;
  entry.entity_id = recorded_user_name(posted_user);
  // Only an empty posted name becomes the anonymous actor; entity_id then stays the empty recorded
  // name.
  entry.actor = posted_user.empty() ? kAnonymousActor : entry.entity_id;
  entry.actor_ip = ip;
  entry.action = sign_in_action(outcome);
  entry.entity = "user";
  entry.summary = std::move(summary);
  audit_event(db_, std::move(entry));
}

}  // namespace norvane
