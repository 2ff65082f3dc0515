// The HTTP transport of the server: one event loop reads and writes every
// connection, a pool of worker threads runs the hooks and handlers.
//
// Contract. Waiting never costs a worker: an idle keep-alive connection, a
// client that sends its request slowly, a body on its way, a request
// waiting for its route's places and an answer the client reads slowly are
// all held by the event loop; a worker is taken only
// to run the hook before routing and then the route's handler, which may
// block (the database, password hashing). The flow of one request:
//   1. the head is read, within limits: at most kMaxHeadBytes and
//      kMaxHeaderLines lines (else 431), a target of at most kMaxTargetBytes
//      (else 414, refused as soon as the target is that long, before the
//      rest is read), complete within kHeadSeconds of its first byte (else
//      the connection is closed); a malformed head, one with two Host
//      headers and an HTTP/1.1 head without one answer 400 "bad_request"
//      and close (an HTTP/1.0 head may lack Host: the gate refuses it);
//   2. on a worker: the pre-routing hook (the request gate, which every
//      server has from its construction), with the body still unread and
//      the route already matched (its access and body limit in the
//      request); it may fill the request's caller for the handler; when it
//      answers, its answer goes out (and the connection closes if the
//      request carried a body);
//   3. the body of Content-Length bytes is read on the event loop (no larger
//      than kMaxBodyBytes whatever the hooks did), at its pace: the
//      connection is closed unanswered when the body falls behind
//      body_time_allowed() or pauses for kTransferIdleSeconds; the memory
//      it takes grows with the bytes that arrived, not with the length it
//      announced. A small body (at most kMaxSmallBodyBytes) is read
//      whatever else is under way: the connection caps bound those. Large
//      bodies are bounded by their announced bytes, from the start of their
//      reading until their request is on a worker or parked (so a body read
//      whole and waiting for a worker still counts): a client address
//      under the per-address cap reads at most kMaxBodyBytesPerAddress at
//      once, an account (the gate found it before the body)
//      kMaxBodyBytesPerAccount from all its connections, and the server
//      kMaxBodyBytesInFlight in all. A body past its address's or its
//      account's bound is refused 503 "too_many_connections" with
//      Retry-After and that bound's message before any of it is read. The
//      server's bound is shared between holders (request_holder): a body
//      that does not fit takes the room of the bodies still arriving of
//      the holder that holds the most, slowest first, while that holder
//      would still hold more than the newcomer (or at least as much as the
//      body of a newcomer with nothing under way); each of those is
//      refused 503 with Retry-After as it stands, nothing of it runs, and
//      the rest of it is dropped as it arrives. A body that can take no
//      one's room is refused as above;
//   4. a route with an Admission first gives the answers it needs no place
//      for (answer_before_wait, on a worker); the others wait for their
//      places (core/shared_places.h) in the name of request_holder, parked
//      with request and body but without a worker, for at most the places'
//      max_wait; refused a place, or its wait over, a request is answered
//      503 "busy" with the admission's message and Retry-After (through the
//      exception hook, as a handler's error). While it is parked, its
//      connection is watched: a client that closes it withdraws the request
//      at once, and what a client sends meanwhile waits in the head buffer
//      for its turn (beyond kMaxHeadBytes, unread in the socket, which then
//      is no longer watched). A request that waited runs only for a client
//      still there: on its worker, just before its handler, the socket is
//      asked, without reading, whether the client has left (closed or reset
//      the connection, or shut its sending side: a half-close counts as
//      gone, as for nginx); if so nothing of it runs, its places are given
//      back unused and the connection closes. That covers a close in the
//      moment its place came and one while it waited for a worker; a close
//      behind bytes left unread in the socket is seen only once they are;
//   5. on a worker: the handler of the first route of the request's method
//      (HEAD tries the GET routes) whose pattern matches the whole path,
//      holding the places its admission gave until it returns; the
//      exception hook when it throws; the error hook for a status of 400 or
//      more; the post-routing hook for every answer;
//   6. the answer is written (a streamed body, HttpResponse::body_stream, a
//      chunk of 64 KiB at a time read on the event loop) and the connection
//      waits for the next request or closes (Connection: close, HTTP/1.0
//      without keep-alive, a refusal, a body left unread, a response that
//      asks for it, the server stopping).
// The workers are shared between the requests' holders (request_holder: the
// account the gate found, else the client address): a worker that frees
// takes the oldest waiting step of the holder that has the fewest running,
// so a client asking on many connections at once is given only the workers
// nobody else asks for, while its own steps wait in their order, never
// refused. A quarter of the workers (kept_worker_count) are kept for holders
// that run little (WorkerPool): the handlers of a client flooding the pool
// run on at most the other three quarters. That bounds its handlers only:
// the gate's steps run in the turn of the client's address, a holder apart
// from its account, and may take kept workers beside its handlers, so that
// one who asks meanwhile may wait for a worker to free.
// The server serves at most its connection cap at once (all clients
// together), and a client address that is not exempt from the per-address
// cap at most kMaxConnectionsPerAddress. When the address's cap is reached,
// a new connection from it takes the place of that address's slowest
// connection that is not being served; when the total cap is reached, of
// the slowest of all: one waiting for a request, reading a head or a body,
// writing an answer its client has not yet taken, or closing; the slowest is the one
// furthest behind kMinBodyBytesPerSecond over the bytes of its current phase
// (one that has sent nothing is behind from its first moment, a body
// arriving or an answer taken fast is last), and it is closed unanswered (an
// answer under way is cut off), so that clients that read nothing cannot
// keep every place. A connection is being served while its hooks or
// handler run or wait for a worker, while its request is parked for its
// places, and during its answer's first write: it never gives way.
// A connection past the per-address cap while every connection of its
// address is being served, or past the total cap while every connection
// is, gets 503 "too_many_connections" with Retry-After and is closed at
// once (or, while many such refusals are under way, closed without an
// answer). The transport's own refusals carry AppError codes and go
// through the exception, error and post-routing hooks like any other answer,
// so their status comes from the one error table and their body is the JSON
// error body.
//
// Threads: bind_to_port and the registration calls run before
// listen_after_bind; listen_after_bind runs the event loop on the calling
// thread (plus kIoThreads - 1 more) until stop(), which any thread may call.
// stop() ends accepting, closes idle connections, lets requests in flight
// finish and write their answers, and returns at once. In flight is every
// request whose head the event loop had read, wherever it waits (for a
// worker, in its address's turn or its account's, for its body): each goes
// on as without the stop, so every request that passed the gate is
// answered whose client is still there (a parked request too, once its
// places are given or its wait is over; one whose client left is dropped
// unrun, as in step 4). A connection that waits for a request or for the rest of its
// head is closed unanswered, and a request whose bytes came just then is
// never run. listen_after_bind returns when everything has ended, after the
// worker pool is joined, so no handler runs after it.
#ifndef NORVANE_SERVER_HTTP_SERVER_H_
#define NORVANE_SERVER_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/shared_places.h"
#include "server/access.h"
#include "server/http_types.h"

namespace norvane {

// The limits of a request head.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxTargetBytes = 8 * 1024;
inline constexpr int kHeadSeconds = 10;
// The pace of a body, as web servers commonly demand it (Apache's
// mod_reqtimeout: body=20,MinRate=500): kBodyGraceSeconds for its start,
// then one more second for every kMinBodyBytesPerSecond that arrived, and
// never more than kMaxBodySeconds from the start of its reading. A sign-in
// trickled a byte at a time is cut after 20 s; an 8 MiB import needs only
// some 28 KiB/s on average (230 kbit/s) to arrive within kMaxBodySeconds,
// far below the slowest office link.
inline constexpr int kBodyGraceSeconds = 20;
inline constexpr std::uint64_t kMinBodyBytesPerSecond = 500;
inline constexpr int kMaxBodySeconds = 300;
// The largest body the transport ever reads: 8 MiB.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
// The connections of one client address: an office behind one router or
// terminal server, some 64 browsers of a few connections each. At the cap
// the address's own connection that waits on its client gives way.
inline constexpr std::size_t kMaxConnectionsPerAddress = 256;
// The announced bytes of the bodies one address may be reading at once:
// those of 32 of the largest, so that its many connections hold no more
// memory in bodies under way than 32 connections could.
inline constexpr std::uint64_t kMaxBodyBytesPerAddress = 32 * static_cast<std::uint64_t>(kMaxBodyBytes);
// A body no larger than this (the JSON routes' largest) is never refused
// for other bodies under way: at most one per connection, their memory is
// bounded by the connection cap (kMaxConnections of them: 256 MiB).
inline constexpr std::size_t kMaxSmallBodyBytes = 64 * 1024;
// The announced bytes of the large bodies one account may be sending at once,
// from all its connections and addresses together: eight of the largest,
// more than a clerk importing from a few computers at once ever sends.
inline constexpr std::uint64_t kMaxBodyBytesPerAccount = 8 * static_cast<std::uint64_t>(kMaxBodyBytes);
// The announced bytes of all the large bodies under way at once, whoever
// sends them (512 MiB): with the small ones, bodies under way take at most
// 768 MiB. Eight accounts sending their most reach it; then each holder's
// share is what the others leave it, and a newcomer takes its room from
// the one holding the most. Requests without an account cannot reach it
// (the routes they may call take small bodies).
inline constexpr std::uint64_t kMaxBodyBytesInFlight = 64 * static_cast<std::uint64_t>(kMaxBodyBytes);
// The connections served at once, all clients together: an office's
// browsers hold a few each, so this is far above honest use, and an idle
// connection's buffers (some 10 KiB) keep the total memory they take small.
inline constexpr std::size_t kMaxConnections = 4096;
// The descriptors the total cap leaves to everything else when the
// descriptor limit is what bounds it: the database (a reader per worker
// and the writer, each with its write-ahead log: some 40 for 16 workers),
// a backup or restore (source, copy, journal), an update download (curl's
// pipes and log), a logo upload, the font and web files the workers read
// (one each), the listening sockets, the lock files, the event loop's own
// and the standard streams: under 100 in all; 64 refusals being answered
// (kMaxRefusalsInFlight in the transport) and as many connections given way
// to a new one but not yet closed (kMaxEvictionsInFlight); the rest is
// margin.
inline constexpr std::uint64_t kReservedDescriptors = 256;

// The refusals of bodies the transport cannot or will not read, for a
// request that the pre-routing hook let through with one.
inline constexpr char kLengthRequiredMessage[] = "请求体必须带 Content-Length，不接受 Transfer-Encoding";
inline constexpr char kPayloadTooLargeMessage[] = "请求体超过 8 MiB";

// The worker pool of a server: as many threads as the machine has hardware
// threads less one, at least 16.
std::size_t default_worker_count();
// The workers of a pool of `count` kept for holders that run little: a
// quarter of them (none in a pool of fewer than four).
std::size_t kept_worker_count(std::size_t count);

// How long the reading of a body may have lasted, once `received` of its
// bytes have arrived, before the connection is closed: kBodyGraceSeconds
// plus a second for every kMinBodyBytesPerSecond received, at most
// kMaxBodySeconds.
std::chrono::milliseconds body_time_allowed(std::uint64_t received);

// The total connection cap under a descriptor limit: the limit less
// kReservedDescriptors (less half of it for a limit under twice that), never
// more than kMaxConnections.
std::size_t connection_cap_for(std::uint64_t descriptor_limit);

// The places a route's handler waits for before it runs (step 4 above).
struct RouteAdmission {
  // None: the handler runs at once. It outlives the server.
  SharedPlaces* places = nullptr;
  std::size_t units = 1;
  PlaceTurn turn = PlaceTurn::kInLine;
  // A request refused a place is answered 503 "busy" with this message and
  // a Retry-After of this many seconds.
  const char* busy_message = kPlacesBusyMessage;
  int retry_after_seconds = 1;
  // What the route answers before it waits: run on a worker once the body
  // is in, before the request asks for its places, so that whatever needs
  // none of the places' work (a malformed body, a caller without the right,
  // a throttled client) is answered at once, the same whether the places
  // are busy or idle. It answers the request by returning true or by
  // throwing, as a handler does; false: the request waits for its places.
  // None: every request waits.
  std::function<bool(const HttpRequest&, HttpResponse&)> answer_before_wait;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  using Admission = RouteAdmission;
  enum class HandlerResponse { Handled, Unhandled };
  // The hook before routing: it may fill in what it found out about the
  // request (HttpRequest::caller) for the handler.
  using HookHandler = std::function<HandlerResponse(HttpRequest&, HttpResponse&)>;
  using ExceptionHandler = std::function<void(const HttpRequest&, HttpResponse&, std::exception_ptr)>;
  using AddressTest = std::function<bool(const std::string&)>;

  // A server has its request gate, the pre-routing hook, from the start: no
  // route is ever served without it. Throws std::invalid_argument for an
  // empty one.
  explicit HttpServer(HookHandler gate);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes: a whole-path pattern (ECMAScript), who may call it (given to the
  // pre-routing hook as HttpRequest::access), the largest body the route
  // accepts (the body framing rules refuse a larger Content-Length) and the
  // places its handler waits for.
  HttpServer& Get(const std::string& pattern, Access access, Handler handler, std::size_t max_body,
                  Admission admission = {});
  HttpServer& Post(const std::string& pattern, Access access, Handler handler, std::size_t max_body,
                   Admission admission = {});
  HttpServer& Put(const std::string& pattern, Access access, Handler handler, std::size_t max_body,
                  Admission admission = {});
  HttpServer& Delete(const std::string& pattern, Access access, Handler handler, std::size_t max_body,
                     Admission admission = {});

  // One registered route as it was registered.
  struct RouteEntry {
    std::string method;
    std::string pattern;
    Access access;
    Admission admission;
  };
  // Every route, in registration order.
  std::vector<RouteEntry> routes() const;
  // Fills req.matches, req.max_body and req.access from the first route of
  // the request's method (HEAD: the GET routes) whose pattern matches the
  // whole path, as the transport does before the pre-routing hook. False
  // when none matches: the default body limit, and the access of the first
  // route of any method that matches the path (nothing when none does).
  bool match(HttpRequest& req) const;
  // The body limit of a request that matches no route.
  void set_default_max_body(std::size_t max_body);

  void set_post_routing_handler(Handler handler);
  void set_error_handler(Handler handler);
  void set_exception_handler(ExceptionHandler handler);
  // Client addresses free of the per-address connection cap.
  void set_connection_cap_exemption(AddressTest exempt);
  // The number of worker threads; before listen_after_bind.
  void set_worker_count(std::size_t count);
  // The connections served at once (kMaxConnections unless set); before
  // listen_after_bind.
  void set_connection_cap(std::size_t cap);
  // The steps of requests (a hook, a handler) waiting for a worker.
  std::size_t waiting_steps() const;
  // How many times the server has handed freed memory back to the system
  // after large exchanges or the last of a burst of placed requests.
  std::size_t memory_trims() const;
  // The announced bytes of the large bodies under way now, all clients
  // together.
  std::uint64_t body_bytes_under_way() const;

  // Binds the listening socket (SO_REUSEADDR on, never SO_REUSEPORT);
  // false when the address cannot be resolved or bound.
  bool bind_to_port(const std::string& host, int port);
  // Serves until stop(); false when nothing was bound or it was stopped
  // before it began.
  bool listen_after_bind();
  bool is_running() const;
  void stop();

  // The transport's insides (server/http_server.cpp).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane

#endif  // NORVANE_SERVER_HTTP_SERVER_H_
