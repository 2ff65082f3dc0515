// A client of the JSON API as the page is one, for the tests that go over
// HTTP: every call carries "X-Requested-With: Norvane" and, once the client
// holds a session, the cookie sid. A client may speak from another
// loopback-range source address (127.0.0.20 and the like), which the server
// does not count as loopback.
//
// post and put send a JSON value; post_text and put_text send a body exactly
// as given (malformed JSON, a workbook upload), so that a text is never
// turned into a JSON string by accident.
#ifndef NORVANE_TESTS_SERVER_API_CLIENT_H_
#define NORVANE_TESTS_SERVER_API_CLIENT_H_

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace norvane::testing {

// Generous: the slowest answers of the suite carry 10,000 devices, and the
// suites also run where every core is busy with other work.
inline constexpr int kApiConnectSeconds = 30;
inline constexpr int kApiReadSeconds = 120;

// The token of the first "sid=<token>; ..." Set-Cookie header of an answer;
// "" when there is none.
inline std::string sid_of(const httplib::Result& res) {
  if (!res) return {};
  for (const auto& [name, value] : res->headers) {
    if (name != "Set-Cookie" || value.rfind("sid=", 0) != 0) continue;
    return value.substr(4, value.find(';') - 4);
  }
  return {};
}

// The body of an answer as JSON; discarded (is_discarded()) when it is not
// JSON, null when there was no answer.
inline nlohmann::json json_of(const httplib::Result& res) {
  return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
}

class ApiClient {
 public:
  explicit ApiClient(int port, const std::string& source_address = "") : client_("127.0.0.1", port) {
    client_.set_connection_timeout(kApiConnectSeconds);
    client_.set_read_timeout(kApiReadSeconds);
    // Workbook and logo uploads are megabytes.
    client_.set_write_timeout(kApiReadSeconds);
    if (!source_address.empty()) client_.set_interface(source_address);
  }

  void set_sid(const std::string& sid) { sid_ = sid; }
  const std::string& sid() const { return sid_; }

  httplib::Result get(const std::string& path) { return client_.Get(path, headers()); }
  // With further request headers, such as a condition.
  httplib::Result get(const std::string& path, const httplib::Headers& extra) {
    httplib::Headers all = headers();
    all.insert(extra.begin(), extra.end());
    return client_.Get(path, all);
  }
  httplib::Result post(const std::string& path, const nlohmann::json& body) {
    return post_text(path, body.dump());
  }
  httplib::Result put(const std::string& path, const nlohmann::json& body) {
    return put_text(path, body.dump());
  }
  httplib::Result post_text(const std::string& path, const std::string& body,
                            const char* content_type = "application/json") {
    return client_.Post(path, headers(), body, content_type);
  }
  httplib::Result put_text(const std::string& path, const std::string& body) {
    return client_.Put(path, headers(), body, "application/json");
  }
  httplib::Result del(const std::string& path) { return client_.Delete(path, headers()); }

  // Signs in with a password; on 200 the client keeps the new session.
  httplib::Result login(const std::string& user, const std::string& password) {
    auto res = post("/api/session/login", {{"username", user}, {"password", password}});
    if (res && res->status == 200) sid_ = sid_of(res);
    return res;
  }

  // The underlying client, for requests without the page's headers.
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

#endif  // NORVANE_TESTS_SERVER_API_CLIENT_H_
