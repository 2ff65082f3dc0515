// Accounts and signed-in clients for the tests that go through the request
// gate: the first-start passwords read back from their file, accounts made
// straight in the table (one hash each, no forced change unless asked), and
// an API client that sends the request header and the session cookie the
// way the page does, optionally from another loopback-range source address
// (127.0.0.20 and the like), which the server does not count as loopback.
#ifndef NORVANE_TESTS_SERVER_AUTH_HELPERS_H_
#define NORVANE_TESTS_SERVER_AUTH_HELPERS_H_

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "ledger/password.h"
#include "ledger/seed.h"
#include "ledger/user.h"
#include "ledger/user_dao.h"
#include "server/server_state.h"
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
  state.db->write([&](sqlite3* conn) { UserDao().insert(conn, user); });
}

// The token of a "sid=<token>; ..." Set-Cookie header; "" when there is none.
inline std::string sid_of(const httplib::Result& res) {
  if (!res) return {};
  const std::string cookie = res->get_header_value("Set-Cookie");
  if (cookie.rfind("sid=", 0) != 0) return {};
  return cookie.substr(4, cookie.find(';') - 4);
}

inline nlohmann::json json_of(const httplib::Result& res) {
  return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
}

// A client of the JSON API. Every call carries "X-Requested-With: Norvane"
// and, once set, the cookie sid.
class ApiClient {
 public:
  explicit ApiClient(int port, const std::string& source_address = "") : client_("127.0.0.1", port) {
    client_.set_connection_timeout(5);
    client_.set_read_timeout(20);
    if (!source_address.empty()) client_.set_interface(source_address);
  }

  void set_sid(const std::string& sid) { sid_ = sid; }
  const std::string& sid() const { return sid_; }

  httplib::Result get(const std::string& path) { return client_.Get(path, headers()); }
  httplib::Result post(const std::string& path, const nlohmann::json& body) {
    return client_.Post(path, headers(), body.dump(), "application/json");
  }
  httplib::Result put(const std::string& path, const nlohmann::json& body) {
    return client_.Put(path, headers(), body.dump(), "application/json");
  }
  httplib::Result del(const std::string& path) { return client_.Delete(path, headers()); }

  // Signs in; on 200 the client keeps the new session.
  httplib::Result login(const std::string& user, const std::string& password) {
    auto res = post("/api/session/login", {{"username", user}, {"password", password}});
    if (res && res->status == 200) sid_ = sid_of(res);
    return res;
  }

  httplib::Client& raw() { return client_; }

 private:
  httplib::Headers headers() const {
    httplib::Headers h{{"X-Requested-With", "Norvane"}};
    if (!sid_.empty()) h.emplace("Cookie", "sid=" + sid_);
    return h;
  }

  httplib::Client client_;
  std::string sid_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SERVER_AUTH_HELPERS_H_
