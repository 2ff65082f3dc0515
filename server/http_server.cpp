// The HTTP transport on Boost.Asio with Boost.Beast's request parser.
//
// Every connection lives on its own strand of one event loop and passes
// through the phases idle -> head -> busy (a worker runs the hooks or the
// handler) -> [body -> busy] -> writing -> idle again, or closing. Only one
// side touches a connection's request, response and socket at a time: the
// loop until it posts a task to the worker pool, the worker until it posts
// the continuation back to the connection's strand. The worker that finishes
// a request tries the first write of its answer itself, without waiting
// (the socket is non-blocking), and hands only the rest to the loop. A task carries a work guard
// of the loop, so the loop keeps running while a handler does.
//
// Deadlines are those of Beast's tcp_stream: an idle connection waits
// kIdleSeconds for its next request's first byte; from that byte on, the
// head must be complete within kHeadSeconds (one fixed deadline for all of
// its reads, so a trickle of bytes does not extend it); a body must keep the
// pace of body_time_allowed() and an answer may pause at most
// kTransferIdleSeconds between two transfers (a body too). A refused
// or finished connection is shut down for sending and drained briefly
// (kLingerSeconds, kLingerBytes), so that the client reads the answer
// instead of a reset; when the refusal left an announced body unread, that
// body (up to kMaxDrainBytes) is taken in and dropped as it arrives, at the
// pace of a body, since a client still sending it would otherwise meet a
// reset instead of the refusal.
//
// Giving way. Each connection publishes, for the accepting thread, how far
// behind it is: the moment by which the bytes of its current phase (waiting,
// head, body, an answer the loop writes, dropping a refused body) would have
// arrived at kMinBodyBytesPerSecond, counted from the start of that phase; a
// connection being served (its hooks or handler running or waiting for a
// worker, its request parked for its places, or its answer's first write)
// publishes nothing. At an address's cap the accepting thread closes the
// address's connection with the earliest such moment, at the total cap the
// one of all, on its own strand.
//
// Beast's parser reads only the head here (never eager): the body is read
// after the pre-routing hook, as Content-Length bytes, straight into the
// request.
#include "server/http_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/error.h"
#include "core/http_status.h"
#include "core/thread_annotations.h"
#include "platform/platform.h"
#include "server/worker_pool.h"

namespace norvane {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kIoThreads = 2;
// Requests that may hold a worker for long are bounded elsewhere: the heavy
// places run at most 2 and the password checks at most 2, and those that
// wait for them are parked without a worker, so at least three quarters of
// the smallest pool stay free for the light requests of everyone else. The
// pool itself shares its threads between holders (WorkerPool), so reads
// that each cost a pass over the ledger, asked for on many connections at
// once, keep only the threads nobody else asks for.
constexpr std::size_t kMinWorkers = 16;
// One worker in this many is kept for holders that run little. A client
// flooding the smallest pool then runs 12 requests at once, which keep even
// a machine of many cores busy, while the 4 kept start a newcomer's
// request at once and, a holder's threshold growing with what it runs, let
// a page's few requests of one user run side by side.
constexpr std::size_t kKeptWorkerShare = 4;
// The holder of the transport's own work on a worker (the memory trim);
// request_holder never gives it.
constexpr char kServerHolder[] = "server:";
constexpr auto kIdleSeconds = std::chrono::seconds(5);
constexpr auto kTransferIdleSeconds = std::chrono::seconds(15);
constexpr auto kLingerSeconds = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
// An unread body larger than this is not waited for: the connection closes
// after the brief linger.
constexpr std::uint64_t kMaxDrainBytes = 64 * 1024 * 1024;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Refusals (503) being written and lingered at once; past this a connection
// over a cap is closed without an answer, so a flood of connections cannot
// take the descriptors the caps keep free. Part of kReservedDescriptors.
constexpr std::size_t kMaxRefusalsInFlight = 64;
// Connections given way to a new one whose close is still under way; past
// this the new connection is refused instead. Part of kReservedDescriptors.
constexpr std::size_t kMaxEvictionsInFlight = 64;
// Published by a connection that is being served: never given way.
constexpr Clock::rep kNotEvictable = std::numeric_limits<Clock::rep>::max();
// Larger exchanges hand the freed memory back to the system afterwards,
// once none has ended for kTrimQuiet: the trim locks each allocator arena
// while it walks it, and a request that allocates meanwhile waits for it,
// so it runs once after a burst of large exchanges, not after each.
constexpr std::size_t kTrimThreshold = 1024 * 1024;
constexpr auto kTrimQuiet = std::chrono::seconds(1);
constexpr int kHttp10 = 10;
constexpr int kStatusUnset = -1;

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char kDuplicateHostMessage[] = "请求头 Host 重复";
constexpr char kMissingHostMessage[] = "请求缺少 Host 请求头";
constexpr char kAddressBodiesMessage[] = "来自同一地址正在上传的请求体过多，请稍后重试";
constexpr char kAccountBodiesMessage[] = "同一账号正在上传的请求体过多，请稍后重试";
constexpr char kServerBodiesMessage[] = "服务器正在接收的请求体过多，请稍后重试";
// What a connection refused for want of a place is told to wait: places
// free as soon as answers go out or idle connections give way.
constexpr int kConnectionRetryAfterSeconds = 1;

struct Route {
  std::string method;
  std::string pattern_text;
  std::regex pattern;
  Access access;
  HttpServer::Handler handler;
  std::size_t max_body;
  HttpServer::Admission admission;
};

// Beast's parser, reading a request head into our request type and counting
// its header lines.
class HeadParser : public http::basic_parser<true> {
 public:
  explicit HeadParser(HttpRequest& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // The body limits are the hooks' to apply, with their own answers. Not
    // boost::none: this version of the parser compares a length with it and
    // then takes every body for too large.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(false);
  }
  int version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (++lines_ > kMaxHeaderLines) {
      ec = http::error::header_limit;
      return;
    }
    req_.headers.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  HttpRequest& req_;
  int version_ = 0;
  std::size_t lines_ = 0;
};

// The length of the request target seen so far in the first bytes of a
// head: from the first blank to the next blank or line end.
std::size_t target_length(std::string_view head) {
  const std::size_t start = head.find(' ');
  if (start == std::string_view::npos) return 0;
  const std::size_t end = head.find_first_of(" \r\n", start + 1);
  return (end == std::string_view::npos ? head.size() : end) - start - 1;
}

bool same_header_name(const std::string& a, const std::string& b) {
  return !HeaderNameLess()(a, b) && !HeaderNameLess()(b, a);
}

class Connection;

// The budgets a large body takes its announced bytes from, from the moment
// its reading begins until its request is handed on (bytes 0: none).
struct BodyBudget {
  std::string address;
  bool counted = false;  // its address holds a share (it is not exempt)
  // Its share of the server's bound: request_holder, the account the gate
  // found or else the client address.
  std::string holder;
  bool account = false;  // the holder is an account, under its own bound
  std::uint64_t bytes = 0;
};

}  // namespace

std::size_t default_worker_count() {
  const std::size_t hardware = std::thread::hardware_concurrency();
  return std::max(kMinWorkers, hardware > 0 ? hardware - 1 : 0);
}

std::size_t kept_worker_count(std::size_t count) { return count / kKeptWorkerShare; }

struct HttpServer::Impl {
  std::vector<Route> routes;
  std::size_t default_max_body = kMaxBodyBytes;
  // Never empty: the constructor refuses a server without its gate.
  HookHandler pre_routing;
  Handler post_routing;
  Handler error_handler;
  ExceptionHandler exception_handler;
  AddressTest exempt;
  std::size_t worker_count = default_worker_count();

  std::size_t connection_cap = kMaxConnections;

  // Taken by the loop's threads when a connection begins and ends, and by
  // stop(). Declared before the loop so that a connection the loop still
  // holds when it is destroyed finds what it guards.
  Mutex connections_mutex;
  struct Held {
    std::weak_ptr<Connection> connection;
    bool evicted = false;  // chosen to give way; its place is already taken
    // The large body it reads, or has read and not yet handed on.
    BodyBudget body;
    // The body is still arriving: only such a body may give way to another
    // holder's, since its request has not yet been started.
    bool reading_body = false;
    // Its body gave way: its bytes are already back in the budgets, and the
    // connection refuses its request once its strand learns of it.
    bool body_given_way = false;
  };
  // A connection's entry is erased by its destructor, under the mutex, so
  // the keys may be read while it is held.
  std::map<Connection*, Held> connections NORVANE_GUARDED_BY(connections_mutex);
  // What one client address holds, for the addresses under the cap: its
  // connections, those of them giving way, and the announced bytes of the
  // bodies they are reading.
  struct AddressShare {
    std::size_t connections = 0;
    std::size_t evicting = 0;
    std::uint64_t body_bytes = 0;
  };
  std::map<std::string, AddressShare> per_address NORVANE_GUARDED_BY(connections_mutex);
  // The announced bytes of the large bodies under way (Held::body): of all
  // connections, and of each holder (only holders with bytes under way have
  // an entry).
  std::uint64_t body_bytes NORVANE_GUARDED_BY(connections_mutex) = 0;
  std::map<std::string, std::uint64_t> holder_body_bytes NORVANE_GUARDED_BY(connections_mutex);
  // The connections served (under the total cap), those being refused, and
  // those of the served that gave way and are closing.
  std::size_t serving NORVANE_GUARDED_BY(connections_mutex) = 0;
  std::size_t refusing NORVANE_GUARDED_BY(connections_mutex) = 0;
  std::size_t evicting NORVANE_GUARDED_BY(connections_mutex) = 0;

  net::io_context ioc{kIoThreads};
  // The acceptor and its retry timer are touched only on this strand: the
  // loop runs on more than one thread, and stop() closes the acceptor while
  // an accept may be completing.
  net::strand<net::io_context::executor_type> accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer accept_retry{accept_strand};
  // Also only on accept_strand: restarted by every large exchange.
  net::steady_timer trim_timer{accept_strand};
  WorkerPool pool;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> trim_pending{false};
  std::atomic<std::size_t> trims{0};

  // The first route of the request's method (HEAD: the GET routes) whose
  // pattern matches the whole path; fills req.matches, req.max_body and
  // req.access.
  const Route* match(HttpRequest& req) const {
    const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
    for (const auto& route : routes) {
      if (route.method == method && std::regex_match(req.path, req.matches, route.pattern)) {
        req.max_body = route.max_body;
        req.access = route.access;
        return &route;
      }
    }
    req.matches = std::smatch();
    req.max_body = default_max_body;
    req.access.reset();
    // A wrong method is refused as the path's own route would refuse it.
    std::smatch ignored;
    for (const auto& route : routes) {
      if (std::regex_match(req.path, ignored, route.pattern)) {
        req.access = route.access;
        break;
      }
    }
    return nullptr;
  }

  void add_route(const char* method, const std::string& pattern, Access access, HttpServer::Handler handler,
                 std::size_t max_body, HttpServer::Admission admission) {
    routes.push_back(
        {method, pattern, std::regex(pattern), access, std::move(handler), max_body, std::move(admission)});
  }

  // After an exchange that moved much memory: a trim kTrimQuiet after the
  // last such exchange, one at a time, on a worker.
  void trim_memory() {
    net::post(accept_strand, [this] {
      if (stopping) return;
      trim_timer.expires_after(kTrimQuiet);
      trim_timer.async_wait([this](beast::error_code ec) {
        if (ec || stopping || trim_pending.exchange(true)) return;
        pool.post(kServerHolder, [this] {
          platform::release_free_memory();
          ++trims;
          trim_pending = false;
        });
      });
    });
  }

  void accept();
  void on_accept(tcp::socket socket) NORVANE_EXCLUDES(connections_mutex);
  // Marks the served connection furthest behind (of `address` only, unless
  // it is empty) as giving way and returns it (empty when it is already
  // ending); false when none may.
  bool claim_slowest(const std::string& address, std::shared_ptr<Connection>& victim)
      NORVANE_REQUIRES(connections_mutex);
  // Takes the announced bytes of the large body `connection` begins to read
  // from the budgets it reads in: its address's (when counted), its
  // account's (when it has one) and the server's, for which the bodies of
  // the holders that hold the most may give way (make_room); those are
  // added to `displaced`, each to be told on its strand (give_way_body).
  // Null when the body fits; else the refusal's message of the first
  // budget it does not fit, and nothing is taken.
  const char* reserve_body(Connection* connection, const BodyBudget& body,
                           std::vector<std::shared_ptr<Connection>>& displaced) NORVANE_EXCLUDES(connections_mutex);
  // Chooses bodies still arriving to give way so that `body` fits under
  // kMaxBodyBytesInFlight, each the slowest of the holder that holds the
  // most while it holds more than the newcomer would with its body (or, for
  // a newcomer with nothing under way, at least as much as its body): a
  // holder's share is taken only by one that holds less. False, and nothing
  // chosen, when room cannot be made so.
  bool make_room(const BodyBudget& body, std::vector<Held*>& chosen) NORVANE_REQUIRES(connections_mutex);
  // The connection's body has arrived whole; false when it gave way first.
  bool body_arrived(Connection* connection) NORVANE_EXCLUDES(connections_mutex);
  // Gives the connection's body bytes back to their budgets, if it holds
  // any.
  void release_body(Connection* connection) NORVANE_REQUIRES(connections_mutex);
  void release_budget(BodyBudget& body) NORVANE_REQUIRES(connections_mutex);
  void close_idle_connections() NORVANE_EXCLUDES(connections_mutex);
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // An admitted connection is served and counts toward the total cap; one
  // that is not is refused at once. `counted`: it holds one of its
  // address's places.
  Connection(HttpServer::Impl& server, tcp::socket socket, std::string address, int port, bool admitted,
             bool counted)
      : server_(server),
        stream_(std::move(socket)),
        address_(std::move(address)),
        port_(port),
        admitted_(admitted),
        counted_(counted) {
    // The first write of an answer, made by whoever finishes the request,
    // must never wait (finish()).
    beast::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
  }

  ~Connection() {
    MutexLock lock(server_.connections_mutex);
    auto held = server_.connections.find(this);
    bool evicted = false;
    if (held != server_.connections.end()) {
      evicted = held->second.evicted;
      if (evicted) --server_.evicting;
      // A body its client left mid-way, or one never handed on, gives its
      // bytes back here.
      server_.release_budget(held->second.body);
      server_.connections.erase(held);
    }
    --(admitted_ ? server_.serving : server_.refusing);
    if (counted_) {
      auto it = server_.per_address.find(address_);
      if (it != server_.per_address.end()) {
        HttpServer::Impl::AddressShare& share = it->second;
        if (evicted) --share.evicting;
        if (--share.connections == 0) server_.per_address.erase(it);
      }
    }
  }

  // The connection's strand.
  net::any_io_executor executor() { return stream_.get_executor(); }

  void start() {
    platform::configure_connection_socket(stream_.socket().native_handle());
    begin_request();
  }

  // The server, or the client's address, already holds as many connections
  // as it may.
  void refuse_at_once(const std::string& message) {
    reset_request();
    refuse(err::kTooManyConnections, message, kConnectionRetryAfterSeconds);
  }

  // The server is stopping: a connection that waits for a request, or for
  // the rest of its head, closes now; one with a request in hand closes
  // after its answer.
  void on_server_stop() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kHead) close_now();
  }

  // Whether a new connection may take this one's place, and which first:
  // the moment by which its current phase's bytes would have arrived at the
  // minimum pace (kNotEvictable while it is being served). Any thread.
  Clock::rep behind_since() const { return behind_since_.load(std::memory_order_relaxed); }
  bool admitted() const { return admitted_; }
  bool counted() const { return counted_; }
  const std::string& address() const { return address_; }

  // A new connection took this one's place: one not being served closes
  // now (an answer its client was taking too slowly is cut off), one being
  // served after its answer.
  void evict() {
    if (phase_ == Phase::kBusy) {
      evict_requested_ = true;
      return;
    }
    close_now();
  }

 private:
  enum class Phase { kIdle, kHead, kBusy, kBody, kWriting, kClosing };

  void reset_request() {
    req_ = HttpRequest{};
    res_ = HttpResponse{};
    req_.remote_addr = address_;
    req_.remote_port = port_;
    parser_.reset();
    parser_.emplace(req_);
    route_ = nullptr;
    line_taken_ = false;
    body_unread_ = false;
    content_length_ = 0;
    parked_ = false;
  }

  void begin_request() {
    if (server_.stopping || evict_requested_) return close_now();
    reset_request();
    head_started_ = buffer_.size() > 0;
    start_phase(buffer_.size());
    if (head_started_) {
      // Bytes pipelined behind the last request begin a head like any
      // other: while it waits for the rest, a stop or a new client closes
      // its connection.
      phase_ = Phase::kHead;
      head_deadline_ = phase_start_ + std::chrono::seconds(kHeadSeconds);
      return parse_head();
    }
    phase_ = Phase::kIdle;
    read_head();
  }

  // A phase whose pace counts begins, with `bytes` of it already in hand.
  void start_phase(std::uint64_t bytes) {
    phase_start_ = Clock::now();
    phase_bytes_ = 0;
    add_phase_bytes(bytes);
  }
  void add_phase_bytes(std::uint64_t bytes) {
    phase_bytes_ += bytes;
    const auto credit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(phase_bytes_) / kMinBodyBytesPerSecond));
    behind_since_.store((phase_start_ + credit).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void mark_served() { behind_since_.store(kNotEvictable, std::memory_order_relaxed); }

  // The deadline of the next read of a body, or of a refused body being
  // dropped: its pace, and a pause no longer than kTransferIdleSeconds.
  void expire_at_body_pace() {
    const auto allowed = phase_start_ + body_time_allowed(phase_bytes_);
    stream_.expires_at(std::min<Clock::time_point>(allowed, Clock::now() + kTransferIdleSeconds));
  }

  void read_head() {
    stream_.expires_at(head_started_ ? head_deadline_ : Clock::now() + kIdleSeconds);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_head_bytes(ec, n);
                            });
  }

  void on_head_bytes(beast::error_code ec, std::size_t n) {
    // A read that had completed when a stop or a new connection closed this
    // one idle still reports its bytes: the request they begin would run
    // with no way left to answer it, so it is dropped with the connection.
    if (ec || !stream_.socket().is_open()) return close_now();
    buffer_.commit(n);
    if (!head_started_) {
      head_started_ = true;
      start_phase(0);
      head_deadline_ = phase_start_ + std::chrono::seconds(kHeadSeconds);
    }
    add_phase_bytes(n);
    phase_ = Phase::kHead;
    parse_head();
  }

  void parse_head() {
    // Once the server stops, a head not yet whole begins no request: its
    // rest may come before the loop closes the connection.
    if (server_.stopping) return close_now();
    const auto data = buffer_.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    // Until the parser has taken the request line, the target may still be
    // arriving: it is measured in the raw bytes.
    if (!line_taken_ && target_length(seen) > kMaxTargetBytes) {
      return refuse(err::kUriTooLong, "请求地址超过 " + std::to_string(kMaxTargetBytes / 1024) + " KiB");
    }
    beast::error_code ec;
    const std::size_t used = parser_->put(data, ec);
    line_taken_ = line_taken_ || used > 0;
    buffer_.consume(used);
    if (ec == http::error::need_more) return read_head();
    if (ec == http::error::header_limit) {
      return refuse(err::kHeaderTooLarge, "请求头超过 " + std::to_string(kMaxHeadBytes / 1024) + " KiB 或 " +
                                            std::to_string(kMaxHeaderLines) + " 行");
    }
    if (ec) return refuse(err::kBadRequest, "请求格式错误");
    on_head();
  }

  void on_head() {
    keep_alive_ = parser_->keep_alive();
    version_ = parser_->version();
    const std::size_t query = req_.target.find('?');
    req_.path = decode_url_component(req_.target.substr(0, query), false);
    if (query != std::string::npos) parse_query(req_.target.substr(query + 1), req_.params);
    route_ = server_.match(req_);
    if (auto length = parser_->content_length()) content_length_ = *length;
    body_unread_ = content_length_ > 0 || req_.has_header("Transfer-Encoding");
    // The host a request names must be one: with a second Host header the
    // gate and a proxy before it could judge different hosts.
    const std::size_t hosts = req_.headers.count("Host");
    if (hosts > 1) return refuse(err::kBadRequest, kDuplicateHostMessage);
    if (hosts == 0 && version_ > kHttp10) return refuse(err::kBadRequest, kMissingHostMessage);
    to_worker([](Connection& c) { c.before_routing(); });
  }

  // On a worker.
  void before_routing() {
    bool answered = false;
    try {
      answered = server_.pre_routing(req_, res_) == HttpServer::HandlerResponse::Handled;
    } catch (...) {
      on_exception(std::current_exception());
      answered = true;
    }
    if (answered) return finish(true);
    if (req_.has_header("Transfer-Encoding")) {
      on_exception(std::make_exception_ptr(AppError(err::kLengthRequired, kLengthRequiredMessage)));
      return finish(true);
    }
    if (content_length_ > kMaxBodyBytes) {
      on_exception(std::make_exception_ptr(AppError(err::kPayloadTooLarge, kPayloadTooLargeMessage)));
      return finish(true);
    }
    if (content_length_ > 0) return to_loop([](Connection& c) { c.read_body(); });
    if (admitted_route()) return answer_or_wait();
    route_on_this_worker();
  }

  // On a worker, for a route with places: the route's own answers that
  // need no place come first; only a request they let through waits.
  void answer_or_wait() {
    hand_on_body();
    const HttpServer::Admission& admission = route_->admission;
    try {
      if (admission.answer_before_wait && admission.answer_before_wait(req_, res_)) return finish(true);
    } catch (...) {
      on_exception(std::current_exception());
      return finish(true);
    }
    enter_places(true, request_holder(req_));
  }

  // On a worker that ran the gate: the handler runs here or waits for a
  // worker of its own turn.
  void route_on_this_worker() {
    // The gate ran in the turn of the client's address; a request it found
    // an account for goes on in that account's turn, waiting for it when
    // others come first, so that one account asking from many computers
    // gets one share.
    if (req_.caller && !server_.pool.continue_as(request_holder(req_))) {
      return post_step([](Connection& c) { c.run_route(); });
    }
    run_route();
  }

  bool admitted_route() const { return route_ != nullptr && route_->admission.places != nullptr; }

  // Asks for the route's places in the holder's name, on a worker that ran
  // the gate or on the loop once the body is in. A request that waits is
  // parked: no worker holds it, the loop keeps running for it (the
  // callback's work guard), and the timer of its wait is armed on the
  // strand.
  void enter_places(bool on_worker, std::string holder) {
    const HttpServer::Admission& admission = route_->admission;
    place_holder_ = std::move(holder);
    const std::uint64_t park = ++parks_;
    auto decided = [self = shared_from_this(), guard = net::make_work_guard(server_.ioc), park](bool started) {
      self->to_loop([park, started](Connection& c) { c.on_place_decided(park, started); });
    };
    SharedPlaces::Ticket ticket = 0;
    // Set before the places may decide on another thread, which hands the
    // connection on to the run that reads it; a final answer here makes no
    // such hand-over.
    parked_ = true;
    const PlaceAnswer answer = admission.places->enter(
        {place_holder_, admission.units, admission.turn, req_.body.size()}, std::move(decided), ticket);
    if (answer != PlaceAnswer::kWaiting) parked_ = false;
    switch (answer) {
      case PlaceAnswer::kStarted:
        holding_places_ = true;
        if (on_worker) return route_on_this_worker();
        return post_step([](Connection& c) { c.run_route(); });
      case PlaceAnswer::kRefused:
        return refuse_place();
      case PlaceAnswer::kWaiting:
        return to_loop([park, ticket](Connection& c) { c.arm_wait(park, ticket); });
    }
  }

  // On the strand. The decision may have come first: then nothing waits.
  void arm_wait(std::uint64_t park, SharedPlaces::Ticket ticket) {
    if (settled_park_ >= park) return;
    SharedPlaces* places = route_->admission.places;
    parked_ticket_ = ticket;
    wait_timer_.expires_after(places->max_wait());
    wait_timer_.async_wait([self = shared_from_this(), places, ticket](beast::error_code ec) {
      // A wait whose request was decided meanwhile withdraws nothing.
      if (!ec) places->withdraw(ticket);
    });
    watch_client();
  }

  // On the strand, while the request is parked: a read that tells when its
  // client leaves, so that a request nobody waits for any more gives its
  // place up instead of running. What the client sends meanwhile is the
  // next request's, kept in the head buffer for its turn; once that buffer
  // is full, the rest stays unread in the socket and the watch ends.
  void watch_client() {
    if (buffer_.max_size() - buffer_.size() < kReadChunk) return;
    watching_ = true;
    // The wait has its own limit; the stream's would take the client for
    // gone.
    stream_.expires_never();
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_watch(ec, n);
                            });
  }

  void on_watch(beast::error_code ec, std::size_t n) {
    watching_ = false;
    buffer_.commit(n);
    if (decision_waits_) {
      // The decision cancelled this read to take the connection back. A
      // close the read saw, or did not see before the cancel, is found by
      // the run itself (run_route), which asks the socket.
      decision_waits_ = false;
      return act_on_decision(decided_started_);
    }
    if (!ec) return watch_client();
    // The client has gone (or the connection failed): the request gives
    // up its place now; its refusal, or its start if that came first,
    // closes the connection instead of running anything.
    client_gone_ = true;
    route_->admission.places->withdraw(parked_ticket_);
  }

  // On the strand: the parked request starts on a worker, or is refused.
  void on_place_decided(std::uint64_t park, bool started) {
    settled_park_ = park;
    wait_timer_.cancel();
    if (watching_) {
      // The watch's read must end before a worker takes the connection.
      decision_waits_ = true;
      decided_started_ = started;
      beast::error_code ec;
      stream_.socket().cancel(ec);
      if (ec) {
        // A system that cannot cancel the read ends it by closing: the
        // request is then dropped as for a client gone.
        client_gone_ = true;
        stream_.socket().close(ec);
      }
      return;
    }
    act_on_decision(started);
  }

  void act_on_decision(bool started) {
    if (!started) return client_gone_ ? close_now() : refuse_place();
    // A client gone is found by the run, which gives the places back unused.
    holding_places_ = true;
    post_step([](Connection& c) { c.run_route(); });
  }

  // The admission's refusal, on a worker or on the loop.
  void refuse_place() {
    const HttpServer::Admission& admission = route_->admission;
    res_.set_header("Retry-After", std::to_string(admission.retry_after_seconds));
    on_exception(std::make_exception_ptr(AppError(err::kBusy, admission.busy_message)));
    finish(true);
  }

  void read_body() {
    if (content_length_ > kMaxSmallBodyBytes) {
      const BodyBudget body{address_, counted_, request_holder(req_), req_.caller.has_value(), content_length_};
      std::vector<std::shared_ptr<Connection>> displaced;
      if (const char* refusal = server_.reserve_body(this, body, displaced)) {
        return refuse(err::kTooManyConnections, refusal, kConnectionRetryAfterSeconds);
      }
      body_reserved_ = true;
      for (auto& other : displaced) {
        net::post(other->executor(), [other] { other->give_way_body(); });
      }
    }
    phase_ = Phase::kBody;
    const std::size_t length = static_cast<std::size_t>(content_length_);
    const std::size_t buffered = std::min(buffer_.size(), length);
    // The body grows as it arrives: an announced length costs nothing
    // until its bytes come.
    req_.body.resize(buffered);
    net::buffer_copy(net::buffer(req_.body.data(), buffered), buffer_.data());
    buffer_.consume(buffered);
    body_read_ = buffered;
    start_phase(buffered);
    if (body_read_ == length) return body_done();
    if (req_.get_header_value("Expect") == "100-continue") {
      stream_.expires_after(kTransferIdleSeconds);
      net::async_write(stream_, net::buffer(kContinue, sizeof kContinue - 1),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (self->giving_way_) return self->refuse_given_way();
                         if (ec) return self->close_now();
                         self->read_body_more();
                       });
      return;
    }
    read_body_more();
  }

  void read_body_more() {
    const std::size_t length = static_cast<std::size_t>(content_length_);
    // A read takes at most as much as has arrived so far (and at least
    // kReadChunk), so that a body that comes slowly holds little memory.
    const std::size_t want = std::min({kBodyChunk, length - body_read_, std::max(kReadChunk, body_read_)});
    if (body_read_ + want > req_.body.capacity()) {
      // Doubling as a string does, but never past the announced length.
      req_.body.reserve(std::min(length, std::max(body_read_ + want, 2 * req_.body.capacity())));
    }
    req_.body.resize(body_read_ + want);
    expire_at_body_pace();
    stream_.async_read_some(net::buffer(req_.body.data() + body_read_, want),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              // As for the head: a read that had completed
                              // when an eviction closed the connection
                              // leaves no way to answer. (A stop lets a
                              // body being read arrive: its request goes
                              // on.)
                              if (self->giving_way_) {
                                self->body_read_ += n;
                                return self->refuse_given_way();
                              }
                              if (ec || !self->stream_.socket().is_open()) return self->close_now();
                              self->body_read_ += n;
                              self->add_phase_bytes(n);
                              if (self->body_read_ < self->content_length_) return self->read_body_more();
                              self->body_done();
                            });
  }

  void body_done() {
    // A body that gave way just as it arrived is refused all the same: its
    // bytes already went to another.
    if (body_reserved_ && !server_.body_arrived(this)) {
      body_reserved_ = false;
      return refuse_given_way();
    }
    body_unread_ = false;
    if (!admitted_route()) return to_worker([](Connection& c) { c.run_route(); });
    // The route's own answers may take the database: never on the loop.
    if (route_->admission.answer_before_wait) {
      return to_worker([](Connection& c) { c.answer_or_wait(); });
    }
    phase_ = Phase::kBusy;
    mark_served();
    // A parked body counts among its places' waiting bytes instead.
    hand_on_body();
    enter_places(false, request_holder(req_));
  }

  // The body's bytes leave the budgets once its request is on a worker or
  // with its places: until then a body read whole and waiting for a worker
  // counts as under way, so that the bodies a busy pool has not yet taken
  // stay within the bounds too. By whoever holds the connection.
  void hand_on_body() {
    if (!body_reserved_) return;
    body_reserved_ = false;
    MutexLock lock(server_.connections_mutex);
    server_.release_body(this);
  }

  // On the strand: another holder's body took this body's room
  // (make_room). A body still arriving stops being read and is refused;
  // one that has arrived meanwhile was refused by body_done already.
  void give_way_body() {
    if (phase_ != Phase::kBody || giving_way_) return;
    giving_way_ = true;
    // The pending read (or 100 Continue) ends at once and refuses.
    beast::error_code ec;
    stream_.socket().cancel(ec);
    if (ec) stream_.socket().close(ec);
  }

  // The refusal of a body that gave way: what arrived of it is dropped,
  // and the rest is read and dropped at a body's pace after the answer,
  // so that the client reads the refusal; nothing of the request runs.
  void refuse_given_way() {
    giving_way_ = false;
    content_length_ -= std::min<std::uint64_t>(content_length_, body_read_);
    req_.body = std::string();
    res_.release_memory_after = true;
    refuse(err::kTooManyConnections, kServerBodiesMessage, kConnectionRetryAfterSeconds);
  }

  // Whether the client has closed its connection, reset it or shut its
  // sending side, as the socket tells without waiting: a peek, so that a
  // byte it sent stays for the next request. A close behind bytes not yet
  // read is seen only once they are.
  bool client_left() {
    char byte = 0;
    beast::error_code ec;
    stream_.socket().receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec && ec != net::error::would_block && ec != net::error::try_again;
  }

  // On a worker, for a parked request whose client left before it could
  // run: its places go back unused and the connection closes.
  void drop_unrun() {
    if (holding_places_) {
      holding_places_ = false;
      route_->admission.places->release(place_holder_, route_->admission.units);
    }
    to_loop([](Connection& c) { c.close_now(); });
  }

  // On a worker.
  void run_route() {
    hand_on_body();
    // A request that waited runs only for a client still there: the watch
    // ended with the decision, and the client may have left since, or just
    // before, while the request waited for this worker.
    if (parked_ && client_left()) return drop_unrun();
    bool routed = false;
    try {
      if (route_) {
        std::optional<SharedPlaces::HeldHere> held;
        if (holding_places_) held.emplace(*route_->admission.places);
        route_->handler(req_, res_);
        routed = true;
      }
    } catch (...) {
      on_exception(std::current_exception());
      routed = true;
    }
    if (holding_places_) {
      holding_places_ = false;
      // The last of a burst has the memory freed by all of them handed back
      // to the system once the exchanges pause: their buffers are large but
      // short-lived, and the allocator would otherwise keep them for good.
      if (route_->admission.places->release(place_holder_, route_->admission.units)) {
        res_.release_memory_after = true;
      }
    }
    finish(routed);
  }

  void on_exception(std::exception_ptr error) {
    if (server_.exception_handler) {
      server_.exception_handler(req_, res_, error);
    } else {
      res_.status = kStatusInternal;
    }
  }

  // The status defaults, the error and post-routing hooks, then the write.
  // Runs on a worker or, for the transport's own refusals, on the loop.
  void finish(bool routed) {
    if (res_.status == kStatusUnset) res_.status = routed ? kStatusOk : kStatusNotFound;
    try {
      if (res_.status >= kFirstErrorStatus && server_.error_handler) server_.error_handler(req_, res_);
      if (server_.post_routing) server_.post_routing(req_, res_);
    } catch (...) {
      // The hooks guard themselves; the answer goes out as it stands.
    }
    prepare_answer();
    // The first write is tried here, without waiting: a socket that takes
    // the whole answer spares the request a hand-over to the loop before the
    // client has it, and the loop is then needed only for the next request.
    beast::error_code ec;
    const std::size_t written = stream_.socket().write_some(pending_, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) {
      return to_loop([](Connection& c) { c.close_now(); });
    }
    pending_.consume(written);
    if (beast::buffer_bytes(pending_) == 0) return to_loop([](Connection& c) { c.answer_written(); });
    to_loop([written](Connection& c) { c.write_rest(written); });
  }

  // `retry_after_seconds`: 0 for a refusal that trying again cannot mend.
  void refuse(const ErrorCode& code, const std::string& message, int retry_after_seconds = 0) {
    phase_ = Phase::kBusy;
    mark_served();
    keep_alive_ = false;
    if (retry_after_seconds > 0) res_.set_header("Retry-After", std::to_string(retry_after_seconds));
    on_exception(std::make_exception_ptr(AppError(code, message)));
    res_.close_connection = true;
    finish(true);
  }

  // The head of the answer and the buffers still to send.
  void prepare_answer() {
    close_after_ = res_.close_connection || !keep_alive_ || body_unread_ || server_.stopping;
    head_ = "HTTP/1.1 " + std::to_string(res_.status) + " ";
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(res_.status)));
    head_.append(reason.data(), reason.size()).append("\r\n");
    for (const auto& [name, value] : res_.headers) {
      // The length is the transport's to write.
      if (!same_header_name(name, "Content-Length")) {
        head_.append(name).append(": ").append(value).append("\r\n");
      }
    }
    const bool streamed = res_.body_stream != nullptr;
    // A shared body is written from where it lies: the answer holds a
    // reference to it, never a copy, however long the client takes.
    const std::string_view body = res_.body_bytes();
    const std::uint64_t length = streamed ? res_.body_stream_size : body.size();
    head_.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    if (close_after_) {
      head_.append("Connection: close\r\n");
    } else if (version_ == kHttp10) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
    const bool with_body = req_.method != "HEAD";
    out_ = {net::const_buffer(head_.data(), head_.size()),
            net::const_buffer(body.data(), with_body && !streamed ? body.size() : 0)};
    stream_left_ = with_body && streamed ? length : 0;
    pending_ = beast::buffers_suffix<std::array<net::const_buffer, 2>>(out_);
  }

  // The loop takes over an answer the socket did not take at once, of which
  // `written` bytes went out: from now on the connection waits on its
  // client, and may give way when the client takes the answer more slowly
  // than a body must arrive.
  void write_rest(std::size_t written) {
    start_phase(written);
    write_more();
  }

  void write_more() {
    phase_ = Phase::kWriting;
    stream_.expires_after(kTransferIdleSeconds);
    stream_.async_write_some(pending_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      // As for a read: a write that had completed when an eviction closed
      // the connection still reports its bytes, and nothing may follow it,
      // neither the rest of the answer nor a request pipelined behind it.
      if (ec || !self->stream_.socket().is_open()) return self->close_now();
      self->add_phase_bytes(n);
      self->pending_.consume(n);
      if (beast::buffer_bytes(self->pending_) > 0) return self->write_more();
      self->answer_written();
    });
  }

  // The next chunk of a streamed body, read on the loop.
  void write_stream_chunk() {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, stream_left_));
    stream_chunk_.resize(n);
    res_.body_stream->read(stream_chunk_.data(), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(res_.body_stream->gcount()) != n) return close_now();
    stream_left_ -= n;
    out_ = {net::const_buffer(stream_chunk_.data(), n), net::const_buffer()};
    pending_ = beast::buffers_suffix<std::array<net::const_buffer, 2>>(out_);
    write_more();
  }

  void answer_written() {
    if (stream_left_ > 0) return write_stream_chunk();
    // A shared body was not allocated for this answer: freeing the
    // reference returns nothing to trim.
    // Read before the request is reset, which clears both.
    const bool trim = req_.body.size() + res_.body.size() + res_.body_stream_size > kTrimThreshold ||
                      res_.release_memory_after;
    const std::uint64_t unread = body_unread_ && content_length_ <= kMaxDrainBytes ? content_length_ : 0;
    reset_request();
    head_.clear();
    head_.shrink_to_fit();
    stream_chunk_ = std::string();
    if (trim) server_.trim_memory();
    if (close_after_ || evict_requested_) return linger(unread);
    begin_request();
  }

  // Shuts the sending side and reads what the client still sends, so that
  // it sees the answer rather than a reset: an unread body of `unread` bytes
  // to its end, then anything more for a moment.
  void linger(std::uint64_t unread) {
    phase_ = Phase::kClosing;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    const std::uint64_t buffered = std::min<std::uint64_t>(buffer_.size(), unread);
    body_left_ = unread - buffered;
    buffer_.clear();
    start_phase(buffered);
    if (body_left_ > 0) return drop_body();
    linger_briefly();
  }

  void drop_body() {
    expire_at_body_pace();
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close_now();
      if (n >= self->body_left_) return self->linger_briefly();
      self->body_left_ -= n;
      self->add_phase_bytes(n);
      self->drop_body();
    });
  }

  void linger_briefly() {
    stream_.expires_after(kLingerSeconds);
    drained_ = 0;
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return self->close_now();
      self->drain();
    });
  }

  void close_now() {
    phase_ = Phase::kClosing;
    mark_served();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Runs `step` on a worker, keeping the loop alive until it is back; called
  // on the connection's strand.
  template <typename Step>
  void to_worker(Step step) {
    phase_ = Phase::kBusy;
    mark_served();
    post_step(step);
  }

  // Posts `step` to the pool in the turn of the request's holder: its
  // address until the gate has found its account. Called on the strand by
  // to_worker, or by the worker that holds the connection for its next
  // step; the connection is busy then already, and the phase, which the
  // strand reads meanwhile (evict, on_server_stop), is not the worker's to
  // write.
  template <typename Step>
  void post_step(Step step) {
    server_.pool.post(request_holder(req_),
                      [self = shared_from_this(), guard = net::make_work_guard(server_.ioc), step]() mutable {
                        step(*self);
                      });
  }

  // Runs `step` on the connection's strand.
  template <typename Step>
  void to_loop(Step step) {
    net::post(stream_.get_executor(), [self = shared_from_this(), step] { step(*self); });
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  const std::string address_;
  const int port_;
  const bool admitted_;
  const bool counted_;
  beast::flat_buffer buffer_{kMaxHeadBytes + kReadChunk};
  HttpRequest req_;
  HttpResponse res_;
  std::optional<HeadParser> parser_;
  const Route* route_ = nullptr;
  Phase phase_ = Phase::kIdle;
  bool head_started_ = false;
  bool line_taken_ = false;  // the parser has consumed the request line
  Clock::time_point head_deadline_;
  // The current phase's start and bytes, for its pace.
  Clock::time_point phase_start_;
  std::uint64_t phase_bytes_ = 0;
  // Published for the accepting thread: see behind_since().
  std::atomic<Clock::rep> behind_since_{kNotEvictable};
  bool evict_requested_ = false;  // gave way while being served
  bool keep_alive_ = true;
  int version_ = 0;
  std::uint64_t content_length_ = 0;
  bool body_unread_ = false;
  std::size_t body_read_ = 0;
  bool close_after_ = false;
  std::string head_;
  std::array<net::const_buffer, 2> out_;
  beast::buffers_suffix<std::array<net::const_buffer, 2>> pending_;
  std::array<char, kReadChunk> drain_{};
  std::size_t drained_ = 0;
  std::uint64_t body_left_ = 0;  // bytes of a refused body still to drop
  std::uint64_t stream_left_ = 0;  // bytes of a streamed body still to send
  // Its body holds bytes of the budgets (the server's Held::body): set by
  // the loop as the reading begins, cleared by whoever holds the connection
  // as it hands the body on.
  bool body_reserved_ = false;
  // Only on the strand: its body gave way and its read is being ended.
  bool giving_way_ = false;
  std::string stream_chunk_;       // the streamed body's chunk being written
  // A route's places: the holder they were asked in the name of, and
  // whether the request holds them (touched by whichever side holds the
  // connection). The waits are counted: parks_ by whoever asks, and the
  // strand's timer and settled_park_ only on the strand, so that a decision
  // that comes before its wait is armed leaves nothing armed.
  std::string place_holder_;
  bool holding_places_ = false;
  bool parked_ = false;  // it waited for its places
  std::uint64_t parks_ = 0;
  std::uint64_t settled_park_ = 0;
  net::steady_timer wait_timer_{stream_.get_executor()};
  // The parked request's watch over its client, only on the strand: the
  // ticket it withdraws when the client leaves, whether its read is under
  // way, whether the client has gone, and a decision that came while the
  // read was under way, acted on once it has ended.
  SharedPlaces::Ticket parked_ticket_ = 0;
  bool watching_ = false;
  bool client_gone_ = false;
  bool decision_waits_ = false;
  bool decided_started_ = false;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      on_accept(std::move(socket));
    } else if (ec != net::error::operation_aborted) {
      // Out of descriptors or memory: wait a little instead of spinning.
      accept_retry.expires_after(kAcceptRetry);
      accept_retry.async_wait([this](beast::error_code) {
        if (acceptor.is_open()) accept();
      });
      return;
    }
    accept();
  });
}

void HttpServer::Impl::on_accept(tcp::socket socket) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = remote.address().to_string();
  const int port = remote.port();
  const bool exempt_address = exempt && exempt(address);
  std::string refusal;
  std::shared_ptr<Connection> connection;
  // Released after the lock: its destructor takes the lock.
  std::shared_ptr<Connection> victim;
  {
    MutexLock lock(connections_mutex);
    const auto place = per_address.find(address);
    const bool address_full = !exempt_address && place != per_address.end() &&
                              place->second.connections - place->second.evicting >= kMaxConnectionsPerAddress;
    if (address_full) {
      // The address's own connection that waits on its client gives way,
      // which frees a place under the total cap too.
      if (!claim_slowest(address, victim)) {
        refusal = "来自同一地址的连接过多（上限 " + std::to_string(kMaxConnectionsPerAddress) + "）";
      }
    } else if (serving - evicting >= connection_cap && !claim_slowest(std::string(), victim)) {
      refusal = "服务器连接数已满（上限 " + std::to_string(connection_cap) + "），请稍后重试";
    }
    const bool admitted = refusal.empty();
    if (!admitted && refusing >= kMaxRefusalsInFlight) {
      // A flood: answering would spend the descriptors the cap keeps.
      socket.close(ec);
      return;
    }
    if (admitted && !exempt_address) ++per_address[address].connections;
    ++(admitted ? serving : refusing);
    connection = std::make_shared<Connection>(*this, std::move(socket), address, port, admitted,
                                              admitted && !exempt_address);
    Held entry;
    entry.connection = connection;
    connections.emplace(connection.get(), std::move(entry));
  }
  if (victim) net::post(victim->executor(), [victim] { victim->evict(); });
  net::dispatch(connection->executor(), [connection, refusal = std::move(refusal)] {
    if (refusal.empty()) {
      connection->start();
    } else {
      connection->refuse_at_once(refusal);
    }
  });
}

bool HttpServer::Impl::claim_slowest(const std::string& address, std::shared_ptr<Connection>& victim) {
  if (evicting >= kMaxEvictionsInFlight) return false;
  auto slowest = connections.end();
  Clock::rep earliest = kNotEvictable;
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    Connection* raw = it->first;
    if (it->second.evicted || !raw->admitted()) continue;
    if (!address.empty() && raw->address() != address) continue;
    const Clock::rep behind = raw->behind_since();
    if (behind < earliest) {
      earliest = behind;
      slowest = it;
    }
  }
  if (slowest == connections.end()) return false;
  slowest->second.evicted = true;
  ++evicting;
  if (slowest->first->counted()) ++per_address[slowest->first->address()].evicting;
  // Empty when the connection is already ending: its place frees anyway.
  victim = slowest->second.connection.lock();
  return true;
}

const char* HttpServer::Impl::reserve_body(Connection* connection, const BodyBudget& body,
                                           std::vector<std::shared_ptr<Connection>>& displaced) {
  MutexLock lock(connections_mutex);
  // An address free of the cap holds no share; a counted connection's
  // address always has one while the connection lives.
  AddressShare* share = nullptr;
  if (body.counted) {
    const auto it = per_address.find(body.address);
    if (it != per_address.end()) share = &it->second;
  }
  if (share != nullptr && share->body_bytes + body.bytes > kMaxBodyBytesPerAddress) return kAddressBodiesMessage;
  const auto own = holder_body_bytes.find(body.holder);
  const std::uint64_t held = own == holder_body_bytes.end() ? 0 : own->second;
  if (body.account && held + body.bytes > kMaxBodyBytesPerAccount) return kAccountBodiesMessage;
  if (body_bytes + body.bytes > kMaxBodyBytesInFlight) {
    std::vector<Held*> chosen;
    if (!make_room(body, chosen)) return kServerBodiesMessage;
    for (Held* other : chosen) {
      release_budget(other->body);
      other->reading_body = false;
      other->body_given_way = true;
      // Empty when the connection is already ending.
      if (auto victim = other->connection.lock()) displaced.push_back(std::move(victim));
    }
  }
  if (share != nullptr) share->body_bytes += body.bytes;
  holder_body_bytes[body.holder] += body.bytes;
  body_bytes += body.bytes;
  Held& entry = connections.at(connection);
  entry.body = body;
  entry.reading_body = true;
  entry.body_given_way = false;
  return nullptr;
}

bool HttpServer::Impl::make_room(const BodyBudget& body, std::vector<Held*>& chosen) {
  // Worked out on copies, so that a body that cannot be let in takes
  // nothing from anyone: each other holder's bytes, and its bodies still
  // arriving, the slowest last. One pass over the connections, however
  // many bodies give way.
  struct Share {
    std::uint64_t bytes = 0;
    std::vector<std::pair<Clock::rep, Held*>> arriving;
  };
  std::map<std::string, Share> shares;
  for (const auto& [holder, bytes] : holder_body_bytes) {
    if (holder != body.holder) shares[holder].bytes = bytes;
  }
  for (auto& [raw, entry] : connections) {
    const auto share = shares.find(entry.body.holder);
    if (entry.reading_body && share != shares.end()) share->second.arriving.emplace_back(raw->behind_since(), &entry);
  }
  for (auto& [holder, share] : shares) {
    std::sort(share.arriving.begin(), share.arriving.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
  }
  const auto own = holder_body_bytes.find(body.holder);
  const std::uint64_t held = own == holder_body_bytes.end() ? 0 : own->second;
  std::uint64_t total = body_bytes;
  while (total + body.bytes > kMaxBodyBytesInFlight) {
    const auto largest = std::max_element(shares.begin(), shares.end(),
                                          [](const auto& a, const auto& b) { return a.second.bytes < b.second.bytes; });
    if (largest == shares.end()) return false;
    Share& share = largest->second;
    const bool holds_less = held + body.bytes < share.bytes || (held == 0 && body.bytes <= share.bytes);
    if (!holds_less) return false;
    if (share.arriving.empty()) {
      // Its bytes are of bodies read whole and waiting for a worker: they
      // cannot give way, and the next largest is asked.
      shares.erase(largest);
      continue;
    }
    Held* slowest = share.arriving.back().second;
    share.arriving.pop_back();
    chosen.push_back(slowest);
    share.bytes -= slowest->body.bytes;
    total -= slowest->body.bytes;
  }
  return true;
}

bool HttpServer::Impl::body_arrived(Connection* connection) {
  MutexLock lock(connections_mutex);
  Held& entry = connections.at(connection);
  entry.reading_body = false;
  return !entry.body_given_way;
}

void HttpServer::Impl::release_body(Connection* connection) {
  const auto entry = connections.find(connection);
  if (entry != connections.end()) release_budget(entry->second.body);
}

void HttpServer::Impl::release_budget(BodyBudget& body) {
  if (body.bytes == 0) return;
  body_bytes -= std::min(body_bytes, body.bytes);
  if (body.counted) {
    const auto share = per_address.find(body.address);
    if (share != per_address.end()) share->second.body_bytes -= std::min(share->second.body_bytes, body.bytes);
  }
  const auto it = holder_body_bytes.find(body.holder);
  if (it != holder_body_bytes.end()) {
    it->second -= std::min(it->second, body.bytes);
    if (it->second == 0) holder_body_bytes.erase(it);
  }
  body.bytes = 0;
}

void HttpServer::Impl::close_idle_connections() {
  // The posts happen after the lock is let go: a connection may end on
  // another loop thread meanwhile, and when the last reference is one held
  // here, its destructor takes connections_mutex.
  std::vector<std::shared_ptr<Connection>> live;
  {
    MutexLock lock(connections_mutex);
    for (auto& [raw, held] : connections) {
      if (auto connection = held.connection.lock()) live.push_back(std::move(connection));
    }
  }
  for (auto& connection : live) {
    net::post(connection->executor(), [connection] { connection->on_server_stop(); });
  }
}

HttpServer::HttpServer(HookHandler gate) : impl_(std::make_unique<Impl>()) {
  if (!gate) throw std::invalid_argument("HttpServer: no request gate");
  impl_->pre_routing = std::move(gate);
}

HttpServer::~HttpServer() {
  stop();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

HttpServer& HttpServer::Get(const std::string& pattern, Access access, Handler handler, std::size_t max_body,
                            Admission admission) {
  impl_->add_route("GET", pattern, access, std::move(handler), max_body, std::move(admission));
  return *this;
}

HttpServer& HttpServer::Post(const std::string& pattern, Access access, Handler handler, std::size_t max_body,
                             Admission admission) {
  impl_->add_route("POST", pattern, access, std::move(handler), max_body, std::move(admission));
  return *this;
}

HttpServer& HttpServer::Put(const std::string& pattern, Access access, Handler handler, std::size_t max_body,
                             Admission admission) {
  impl_->add_route("PUT", pattern, access, std::move(handler), max_body, std::move(admission));
  return *this;
}

HttpServer& HttpServer::Delete(const std::string& pattern, Access access, Handler handler, std::size_t max_body,
                                Admission admission) {
  impl_->add_route("DELETE", pattern, access, std::move(handler), max_body, std::move(admission));
  return *this;
}

std::vector<HttpServer::RouteEntry> HttpServer::routes() const {
  std::vector<RouteEntry> entries;
  for (const auto& route : impl_->routes) {
    entries.push_back({route.method, route.pattern_text, route.access, route.admission});
  }
  return entries;
}

bool HttpServer::match(HttpRequest& req) const { return impl_->match(req) != nullptr; }

void HttpServer::set_default_max_body(std::size_t max_body) { impl_->default_max_body = max_body; }
void HttpServer::set_post_routing_handler(Handler handler) { impl_->post_routing = std::move(handler); }
void HttpServer::set_error_handler(Handler handler) { impl_->error_handler = std::move(handler); }
void HttpServer::set_exception_handler(ExceptionHandler handler) { impl_->exception_handler = std::move(handler); }
void HttpServer::set_connection_cap_exemption(AddressTest exempt) { impl_->exempt = std::move(exempt); }
void HttpServer::set_worker_count(std::size_t count) { impl_->worker_count = count; }
void HttpServer::set_connection_cap(std::size_t cap) { impl_->connection_cap = cap; }
std::size_t HttpServer::waiting_steps() const { return impl_->pool.waiting(); }
std::size_t HttpServer::memory_trims() const { return impl_->trims; }

std::uint64_t HttpServer::body_bytes_under_way() const {
  MutexLock lock(impl_->connections_mutex);
  return impl_->body_bytes;
}

std::chrono::milliseconds body_time_allowed(std::uint64_t received) {
  const std::uint64_t paced_ms = (received * 1000) / kMinBodyBytesPerSecond;
  const std::uint64_t allowed_ms = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(kBodyGraceSeconds) * 1000 + paced_ms, static_cast<std::uint64_t>(kMaxBodySeconds) * 1000);
  return std::chrono::milliseconds(allowed_ms);
}

std::size_t connection_cap_for(std::uint64_t descriptor_limit) {
  // A very small limit (no system sets one) still serves half of it.
  const std::uint64_t kept = std::min(kReservedDescriptors, descriptor_limit / 2);
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxConnections, descriptor_limit - kept));
}

bool HttpServer::bind_to_port(const std::string& host, int port) {
  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) return false;
  for (const auto& entry : results) {
    tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    platform::configure_listen_socket(acceptor.native_handle());
    acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return true;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return false;
}

bool HttpServer::listen_after_bind() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open() || s.stopping) return false;
  s.pool.start(s.worker_count, kept_worker_count(s.worker_count));
  s.accept();
  s.running = true;
  std::vector<std::thread> extra;
  for (int i = 1; i < kIoThreads; ++i) extra.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (auto& t : extra) t.join();
  s.pool.stop_and_join();
  s.running = false;
  return true;
}

bool HttpServer::is_running() const { return impl_->running; }

void HttpServer::stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  net::post(s.accept_strand, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_retry.cancel();
    s.trim_timer.cancel();
    s.close_idle_connections();
  });
}

}  // namespace norvane
