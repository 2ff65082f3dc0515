// Accounts and sign-in: every rule about user names, passwords, roles and
// display names, the lock-out after wrong passwords, password changes,
// creation, profile changes and removal, and the account of the local session.
//
// Contract: refusals are AppError values with the codes "invalid_user",
// "weak_password", "invalid_credentials", "locked", "old_password_required",
// "not_found", "duplicate", "last_admin" and "self_delete"; validation happens
// before any hashing, and the first fault found is the one reported. What a
// request can be refused without any password computation is also on offer
// on its own (check_sign_in, check_reset, check_new_account), so that
// the server answers it before the request waits for a computation; each
// operation runs the same checks again itself. Each change is one Db::write
// transaction, so a check and the change it guards cannot interleave with
// another change and a refused change leaves the table as it was. A
// password change that has committed stands: nothing after its commit makes
// the call fail. The fifth consecutive wrong password locks an
// account for 15 minutes and starts its count again; the count is re-read and
// written inside one transaction, so parallel attempts cannot lose counts.
// Every account made by create must change its password at its first sign-in.
// The initial password file of the first start (ledger/seed.h) goes once no
// account must change its password any more: each password change, reset
// included, looks after it has committed.
//
// Sign-in verifies a password only for an account that exists and is not
// locked: a name without an account is refused "invalid_credentials" at
// once, with nothing written, and a locked account "locked", so attempts
// on either cost no computation. (So the answer's timing tells whether a
// name has an account; the answer itself does not.)
//
// UserService keeps no state besides its references; all members may run
// on several threads at once. Each hash or verification costs a 64 MiB
// Argon2id computation on the calling thread.
#ifndef NORVANE_LEDGER_USER_SERVICE_H_
#define NORVANE_LEDGER_USER_SERVICE_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"
#include "ledger/password.h"
#include "ledger/user.h"
#include "ledger/user_dao.h"

namespace norvane {

// The trimmed name; throws "invalid_user" when it is empty, longer than 20
// code points or holds a control character, "/" or "\".
std::string validate_user_name(std::string_view user_name);
// 8 to 128 code points, counted as given (no trimming); else "weak_password".
void validate_password(std::string_view password);
// Exactly "admin" or "user"; else "invalid_user".
void validate_role(std::string_view role);
// Local "%Y-%m-%d %H:%M:%S" text of now plus the given minutes.
std::string lock_until_text(int minutes);

// The lock-out: the fifth consecutive wrong password locks for 15 minutes.
inline constexpr int kFailuresThatLock = 5;
inline constexpr int kLockMinutes = 15;
inline constexpr char kAccountLockedMessage[] = "登录失败次数过多，账号已锁定，请稍后再试";

// The longest user name an account can have, in code points after trimming.
inline constexpr std::size_t kMaxUserNameLength = 20;

// A posted sign-in name as it may be kept (audit rows, throttle keys). No
// account name is longer than kMaxUserNameLength code points and sign-in
// compares names as posted, so a longer name names no account: it is kept
// as its first kMaxUserNameLength code points followed by
// "…（已截断，共 N 个字符）" with N its length in code points. Shorter names
// come back unchanged.
std::string recorded_user_name(std::string_view posted);

// What a sign-in attempt came to; each has its audit action ("login",
// "login_failed", "login_blocked").
enum class SignInOutcome { kSignedIn, kFailed, kBlocked };

// Checks a password against an encoded hash (verify_password's contract).
using PasswordVerifier = std::function<bool(std::string_view encoded_hash, std::string_view password)>;

// Given the new encoded hash of a password change once every check has
// passed, on the changing thread, just before the change is written and with
// no lock held; when it throws, nothing is written. Whoever must follow the
// new password without a moment's gap (the session that asked for the
// change) starts here.
using NewPasswordHash = std::function<void(const std::string& password_hash)>;

// Told the account's name on the changing thread right after a password
// change has committed, before anything else is done.
using PasswordCommitted = std::function<void(std::string_view user_name)>;

class UserService {
 public:
  // The Db must outlive the service. `data_dir` holds the initial password
  // file (empty: a service that keeps none). Passwords are verified through
  // `verify` (a test may count the calls); `committed` hears of every
  // password change as it commits (a test may look at what others see
  // then).
  UserService(Db& db, std::filesystem::path data_dir, PasswordVerifier verify = verify_password,
              PasswordCommitted committed = {})
      : db_(db),
        data_dir_(std::move(data_dir)),
        verify_(std::move(verify)),
        committed_(std::move(committed)) {}

  // The account on the right password (with the failure count cleared).
  // Throws "invalid_credentials" for a missing account (without any
  // computation or write) or a wrong password, and "locked" while the
  // account is locked, without examining the password. Throws "busy" (and
  // counts nothing) when the password checks give the thread's
  // PasswordClient no place (verify_password).
  User authenticate(std::string_view user_name, std::string_view password);
  // What authenticate decides before it verifies: throws "locked" when the
  // account of the name is locked now; returns whether the name has an
  // account (without one, authenticate refuses with no computation).
  bool check_sign_in(std::string_view user_name) const;
  // Needs the old password ("invalid_credentials" "原密码错误", not counted
  // as a failed sign-in; verified first, so a request wrong in both is told
  // of the old one) and a valid new password ("weak_password"); clears the
  // forced-change flag. `before_commit`, when given, gets the new hash
  // (NewPasswordHash).
  void change_password(std::string_view user_name, std::string_view old_password, std::string_view new_password,
                       const NewPasswordHash& before_commit = {});
  // Only for an account flagged for a forced change ("old_password_required").
  void complete_forced_change(std::string_view user_name, std::string_view new_password,
                              const NewPasswordHash& before_commit = {});
  // The administrator's reset: sets the forced-change flag, clears the lock.
  void reset_password(std::string_view user_name, std::string_view new_password);
  // What reset_password refuses before it hashes: "not_found", then
  // "weak_password".
  void check_reset(std::string_view user_name, std::string_view new_password) const;
  // An empty display name becomes the user name. Returns the row as stored.
  User create(std::string user_name, std::string password, std::string display_name, std::string role);
  // What create refuses before it hashes, in its order: the user name, the
  // password, the role, the display name, then "duplicate" for a name that
  // has an account now. Returns the account create would store, without its
  // password hash.
  User check_new_account(std::string_view user_name, std::string_view password, std::string display_name,
                         std::string role) const;
  // Refuses to demote the last administrator. Returns the row as stored.
  User update_profile(std::string_view user_name, std::string display_name, std::string role);
  // Refuses to remove the acting user or the last administrator.
  void remove(std::string_view target, std::string_view current);
  User get(std::string_view user_name) const;
  std::vector<User> list() const;
  bool any_must_change() const;
  // Writes the audit row of a sign-in attempt (audit_event: its failure is
  // only logged). The actor and the entity id are the posted name as
  // recorded_user_name keeps it, the actor "anonymous" when it is empty,
  // whether or not an account has it.
  void record_sign_in(SignInOutcome outcome, std::string_view posted_user, std::string_view ip,
                      std::string summary);
  // The account the local session signs in as: the setting "local_user" when
  // it names an account, else the first administrator by name, else the first
  // account by name; "" when there is none.
  std::string local_user() const;

 private:
  // Hashes the checked new password and stores it with the flag, then looks
  // after the initial password file.
  void store_password(const std::string& user_name, std::string_view new_password, bool must_change,
                      const NewPasswordHash& before_commit);
  // Removes the initial password file when no account is flagged any more.
  // Runs after a password change has committed, so it never throws: a
  // failure to find out is reported on standard error and the file waits
  // for a later change.
  void forget_initial_passwords_once_changed() const;

  Db& db_;
  const std::filesystem::path data_dir_;
  UserDao dao_;
  PasswordVerifier verify_;
  PasswordCommitted committed_;
};

}  // namespace norvane

#endif  // NORVANE_LEDGER_USER_SERVICE_H_
