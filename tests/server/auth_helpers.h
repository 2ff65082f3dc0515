// Accounts for the tests that go through the request gate: the first-start
// passwords read back from their file and accounts made straight in the
// table (one hash each, no forced change unless asked). The API client they
// sign in with is in api_client.h.
#ifndef NORVANE_TESTS_SERVER_AUTH_HELPERS_H_
#define NORVANE_TESTS_SERVER_AUTH_HELPERS_H_

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "ledger/password.h"
#include "ledger/seed.h"
#include "ledger/user.h"
#include "ledger/user_dao.h"
#include "server/server_state.h"
#include "tests/server/api_client.h"
#include "tests/support/temp_dir.h"

namespace norvane::testing {

// The accounts and passwords of the initial password file ("name：password"
// lines); empty when the file is gone.
inline std::map<std::string, std::string> initial_passwords(const std::filesystem::path& data_dir) {
  std::map<std::string, std::string> accounts;
  std::istringstream lines(read_file(data_dir / std::string(kInitialPasswordFileName)));
  const std::string separator = "：";
  std::string line;
  while (std::getline(lines, line)) {
    auto at = line.find(separator);
    if (at != std::string::npos) accounts[line.substr(0, at)] = line.substr(at + separator.size());
  }
  return accounts;
}

// Stores an account directly (one Argon2 hash), bypassing the forced change
// that every account made through the service carries.
inline void add_account(ServerState& state, const std::string& name, const std::string& password,
                        std::string_view role = kRoleUser, bool must_change = false) {
  User user;
  user.user_name = name;
  user.display_name = name;
  user.password_hash = hash_password(password);
  user.role = std::string(role);
  user.must_change_password = must_change;
  state.db->write([&](Tx& tx) { UserDao().insert(tx, user); });
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SERVER_AUTH_HELPERS_H_
