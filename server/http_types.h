// The request and response of one HTTP exchange, as the handlers and hooks
// of the server see them, apart from the transport that reads and writes
// them (server/http_server.h).
//
// Contract: a request is complete when a handler sees it: the method, the
// percent-decoded path (a "+" stays a "+"), the query parameters (decoded,
// "+" read as a blank), the headers in arrival order, the client address and
// the whole body (empty while a hook runs before routing: the body is read
// only once the request gate has let the request through), and on a route
// that needs a session the account the gate admitted it for. Header names
// compare without regard to ASCII letter case. A response starts with status
// -1 ("not set"); the transport turns that into 200 for a request a route
// answered and 404 otherwise. Neither type is shared between threads while a
// handler runs; the transport hands them from its event loop to a worker and
// back.
#ifndef NORVANE_SERVER_HTTP_TYPES_H_
#define NORVANE_SERVER_HTTP_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "ledger/user.h"
#include "server/access.h"

namespace norvane {

// Orders header names without regard to ASCII letter case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

using HttpHeaders = std::multimap<std::string, std::string, HeaderNameLess>;
using HttpParams = std::multimap<std::string, std::string>;

struct HttpRequest {
  std::string method;  // as sent, such as "GET"
  std::string target;  // the request target as sent (path and query)
  std::string path;    // percent-decoded, without the query
  HttpHeaders headers;
  HttpParams params;  // the query's parameters, decoded
  std::string body;
  std::string remote_addr;  // the client's address as text ("127.0.0.1", "::1", "::ffff:10.0.0.5")
  int remote_port = 0;
  // The groups of the route pattern that matched the path (0 is the whole
  // path); refers to `path`, so it lives as long as the request.
  std::smatch matches;
  // The largest body the matched route accepts (the default JSON limit when
  // no route matches); the body framing rules compare Content-Length with it.
  std::size_t max_body = 0;
  // Who may call the matched route (server/http_server.h: match).
  std::optional<Access> access;
  // The signed-in account the request gate admitted the request for, as it
  // read it then; set only on a route whose access needs a session
  // (Access::needs_session), and only by the gate.
  std::optional<User> caller;

  bool has_header(const std::string& name) const;
  // The value of the id-th header of that name, or "" when there is none.
  std::string get_header_value(const std::string& name, std::size_t id = 0) const;
  // The value read as an unsigned decimal number; 0 when absent or not one.
  template <typename T>
  T get_header_value(const std::string& name, std::size_t id = 0) const;

  bool has_param(const std::string& name) const;
  // The value of the id-th parameter of that name, or "".
  std::string get_param_value(const std::string& name, std::size_t id = 0) const;
};

template <>
uint64_t HttpRequest::get_header_value<uint64_t>(const std::string& name, std::size_t id) const;

struct HttpResponse {
  int status = -1;
  HttpHeaders headers;
  std::string body;
  // Fixed bytes that answer many requests alike (a font, a page file, an
  // image): when set, they are the body and `body` is not sent. They are
  // made once and never change; the transport writes straight from them and
  // holds this reference until the answer is written, so a client that
  // reads slowly pins a reference, not a copy. set_content and the JSON
  // helpers (server/http_util.h) drop it when they set `body`.
  std::shared_ptr<const std::string> shared_body;
  // The connection closes after this answer (the transport also closes it
  // on its own whenever a request's body was left unread).
  bool close_connection = false;
  // A body too large to hold in memory (an export): when set, the answer's
  // body is body_stream_size bytes read from it while they are written, and
  // `body` is not sent. The transport reads it on its event loop, a chunk at
  // a time, so it must be a local file or memory; it keeps the stream (and
  // whatever its deleter cleans up) until the answer is written or the
  // connection ends. A stream that ends early closes the connection.
  std::shared_ptr<std::istream> body_stream;
  std::uint64_t body_stream_size = 0;
  // The exchange left much freed memory behind (the end of a burst of heavy
  // requests): the transport hands it back to the system by its deferred
  // trim, as after any exchange that moved a large body.
  bool release_memory_after = false;

  bool has_header(const std::string& name) const;
  std::string get_header_value(const std::string& name, std::size_t id = 0) const;
  std::size_t get_header_value_count(const std::string& name) const;
  // Adds a header (one of the same name stays); a name or value holding a
  // carriage return or line feed is dropped, so no answer can be split.
  void set_header(const std::string& name, const std::string& value);
  // The body and its one Content-Type.
  void set_content(std::string content, const std::string& content_type);
  // The bytes the body consists of unless it is streamed: the shared body
  // when there is one, else `body`.
  std::string_view body_bytes() const;
};

// Whom a request is served for: "account:" and the account the gate admitted
// it for, else "address:" and its client address. The worker pool, the
// heavy requests' limiter and the password checks share their places
// between holders by it, so that one holder's many connections cannot crowd
// everyone else out.
std::string request_holder(const HttpRequest& req);

// Percent-decoding of a path or a query component; with plus_as_space a "+"
// reads as a blank. A "%" not followed by two hexadecimal digits stays.
std::string decode_url_component(const std::string& text, bool plus_as_space);

// Splits "a=1&b=2" into decoded parameters; a piece without "=" has an empty
// value, an empty piece is skipped.
void parse_query(const std::string& query, HttpParams& params);

}  // namespace norvane

#endif  // NORVANE_SERVER_HTTP_TYPES_H_
