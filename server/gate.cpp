// The server-wide hooks of every answer.
#include "server/gate.h"

#include "server/http_util.h"

namespace norvane {

namespace {

constexpr char kHtmlType[] = "text/html";
constexpr int kStatusNotFound = 404;

}  // namespace

void add_security_headers(const httplib::Request&, httplib::Response& res) {
  try {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    if (res.get_header_value("Content-Type").compare(0, sizeof kHtmlType - 1, kHtmlType) == 0) {
      res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    }
  } catch (...) {
    // Only a failed allocation gets here; the answer goes out as it is.
  }
}

void not_found_to_json(const httplib::Request&, httplib::Response& res) {
  try {
    if (res.status == kStatusNotFound && res.body.empty()) {
      send_json(res, error_json("not_found", "接口不存在"), kStatusNotFound);
    }
  } catch (...) {
    // As above: the bare 404 goes out.
  }
}

}  // namespace norvane
