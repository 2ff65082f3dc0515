// The server-wide hooks around every request: the request gate before
// routing, the security headers after every answer, and the JSON body of
// answers that no route wrote.
//
// The hooks run on the HTTP library's worker threads, any number at once,
// and read only what is fixed after start. The library calls the
// post-routing and error hooks outside its own exception handling, so both
// swallow every exception: one escaping would end the process.
#ifndef NORVANE_SERVER_GATE_H_
#define NORVANE_SERVER_GATE_H_

#include <httplib.h>

namespace norvane {

// The Content-Security-Policy of HTML answers.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; connect-src 'self' https: http:; img-src 'self' data:; style-src 'self'";

// Post-routing hook: X-Content-Type-Options "nosniff" and Referrer-Policy
// "no-referrer" on every answer, and Content-Security-Policy on an answer
// whose Content-Type begins with "text/html".
void add_security_headers(const httplib::Request& req, httplib::Response& res);

// Error hook: a 404 without a body (no route matched, or a handler set 404
// and nothing else) becomes the JSON error "not_found" "接口不存在"; every
// other answer is left alone.
void not_found_to_json(const httplib::Request& req, httplib::Response& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_GATE_H_
