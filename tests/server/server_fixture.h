// Helpers for the tests that talk HTTP to a real server: a free loopback
// port, a fixture that gives every test its own temporary folder (data
// directories and the run-time folder of the in-use markers live inside it),
// one that also runs a server there, and raw-socket exchanges for what
// httplib::Client cannot send (chunked bodies, pipelined requests).
#ifndef NORVANE_TESTS_SERVER_SERVER_FIXTURE_H_
#define NORVANE_TESTS_SERVER_SERVER_FIXTURE_H_

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/server_state.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace norvane::testing {

// A raw exchange gives up on a server that neither answers nor closes.
inline constexpr int kRawReadLimitSeconds = 20;

// How long a client waits to connect, to send and for an answer before the
// test fails: an answer comes within a second on an idle machine, but the
// suites also run where every core is busy with other work (the library's
// own five seconds fail there).
inline constexpr int kClientConnectSeconds = 30;
inline constexpr int kClientTransferSeconds = 120;

// An HTTP client of the loopback server on `port` with those limits.
inline httplib::Client patient_client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(kClientConnectSeconds);
  c.set_read_timeout(kClientTransferSeconds);
  c.set_write_timeout(kClientTransferSeconds);
  return c;
}

// One client connection that sends raw bytes, for what httplib::Client
// cannot send (chunked or compressed bodies, bodies without a length). Reads
// give up after kRawReadLimitSeconds. The sending side stays open unless the
// test shuts it: the server may take a half-closed connection for a closed
// one.
class RawConnection {
 public:
  // From `source` (another loopback-range address such as 127.0.0.20, which
  // the server does not count as loopback) when given; offering a window of
  // `receive_buffer` bytes when not 0 (loopback_connection).
  explicit RawConnection(int port, const char* source = nullptr, int receive_buffer = 0) {
    sock_ = loopback_connection(port, source, receive_buffer);
    connected_ = sock_ >= 0;
    timeval limit{kRawReadLimitSeconds, 0};
    if (connected_) setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { close(sock_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Whether the server has closed the connection (as opposed to a read that
  // gave up).
  bool closed_by_server() const { return eof_; }
  // False once the server no longer takes bytes.
  bool send_bytes(const std::string& bytes) {
    return send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Shuts the sending side, as `nc -N` does once its input ends: the server
  // reads the end of the stream, and its answers still come.
  bool shut_sending_side() { return shutdown(sock_, SHUT_WR) == 0; }

  // One whole response (its head and Content-Length bytes of body); "" when
  // the connection ends first.
  std::string read_response() {
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    std::size_t length = 0;
    auto at = pending_.find("Content-Length: ");
    if (at != std::string::npos && at < head_end) length = std::stoul(pending_.substr(at + 16));
    while (pending_.size() < head_end + 4 + length) {
      if (!fill()) return {};
    }
    std::string response = pending_.substr(0, head_end + 4 + length);
    pending_.erase(0, response.size());
    return response;
  }

  // The head of the next response through its blank line, leaving what
  // follows for the next reads; "" when the connection ends first. Each
  // read is searched alone (with the three bytes before it), so that a head
  // of many MiB costs no more than its bytes.
  std::string read_head() {
    std::size_t searched = 0;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n", searched)) == std::string::npos) {
      searched = pending_.size() < 3 ? 0 : pending_.size() - 3;
      if (!fill()) return {};
    }
    std::string head = pending_.substr(0, head_end + 4);
    pending_.erase(0, head.size());
    return head;
  }

  // Whether the server has closed the connection by now, without waiting;
  // what it sent before stays for the reads.
  bool closed_yet() {
    pollfd ready{sock_, POLLIN, 0};
    while (!eof_ && poll(&ready, 1, 0) > 0 && fill()) {
    }
    return eof_;
  }

  // What the server has sent so far and not yet read.
  const std::string& unread() const { return pending_; }

  // Waits until the server has sent something (or closed), without reading
  // it; false after kRawReadLimitSeconds.
  bool wait_readable() const {
    pollfd ready{sock_, POLLIN, 0};
    return !pending_.empty() || poll(&ready, 1, kRawReadLimitSeconds * 1000) > 0;
  }

  // Everything until the server closes the connection (or the read limit).
  std::string read_to_close() {
    while (fill()) {
    }
    std::string all = std::move(pending_);
    pending_.clear();
    return all;
  }

 private:
  bool fill() {
    char buf[4096];
    ssize_t n = recv(sock_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) eof_ = true;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int sock_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

// How many responses a raw exchange holds.
inline int count_responses(const std::string& raw) {
  int n = 0;
  for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client that drops a connection must not end the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    run_dir_ = temp_ / "run";
    std::filesystem::create_directories(run_dir_);
    std::filesystem::permissions(run_dir_, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", run_dir_.c_str(), 1);
  }

  ServerOptions options_for(const std::filesystem::path& data_dir, int port) const {
    ServerOptions options;
    options.data_dir = data_dir;
    options.port = port;
    return options;
  }

  std::unique_ptr<ServerHandle> start(const std::filesystem::path& data_dir, int port) {
    return start_server(options_for(data_dir, port));
  }

  // Starts a server of `options` on a free loopback port, which it writes
  // into options.port. The drawn port was free when probed, but a server of
  // a test running beside this one may bind it before this start does: a
  // taken port is drawn again.
  static std::unique_ptr<ServerHandle> start_on_free_port(ServerOptions& options) {
    for (int attempt = 1;; ++attempt) {
      options.port = free_loopback_port();
      try {
        return start_server(options);
      } catch (const AppError& e) {
        if (e.code != "port_in_use" || attempt == kFreePortAttempts) throw;
      }
    }
  }

  // The same with the default options of `data_dir`.
  std::unique_ptr<ServerHandle> start(const std::filesystem::path& data_dir) {
    ServerOptions options = options_for(data_dir, 0);
    return start_on_free_port(options);
  }

  static constexpr int kFreePortAttempts = 5;

  static std::unique_ptr<httplib::Client> client(int port) {
    return std::make_unique<httplib::Client>(patient_client(port));
  }

  TempDir temp_;
  std::filesystem::path run_dir_;
};

// A ServerTest whose server runs from SetUp on its own data directory and a
// free loopback port; restart() ends it and starts it again on the same
// port (a test that needs other options resets handle_ and starts its own).
class RunningServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ServerOptions options = options_for(data_dir(), 0);
    handle_ = start_on_free_port(options);
    port_ = options.port;
    state_ = handle_->server_state.get();
  }

  void TearDown() override { handle_.reset(); }

  void restart() {
    handle_.reset();
    handle_ = start(data_dir(), port_);
    state_ = handle_->server_state.get();
  }

  std::filesystem::path data_dir() const { return temp_ / "data"; }

  int port_ = 0;
  std::unique_ptr<ServerHandle> handle_;
  ServerState* state_ = nullptr;
};

// The hooks of the real server on a bare state with routes of the test's
// own, listening on a free loopback port until destroyed.
// A transport alone, without a server's state: the test's own gate and
// routes on `workers` workers, listening on a free loopback port from
// construction until join() or destruction.
class BareTransport {
 public:
  BareTransport(HttpServer::HookHandler gate, std::size_t workers,
                const std::function<void(HttpServer&)>& add_routes)
      : server_(std::move(gate)) {
    server_.set_worker_count(workers);
    add_routes(server_);
    port_ = free_loopback_port();
    bound_ = server_.bind_to_port("127.0.0.1", port_);
    if (bound_) {
      thread_ = std::thread([this] {
        server_.listen_after_bind();
        ended_ = true;
      });
      while (!server_.is_running() && !ended_) std::this_thread::yield();
    }
  }
  ~BareTransport() { join(); }
  BareTransport(const BareTransport&) = delete;
  BareTransport& operator=(const BareTransport&) = delete;

  bool bound() const { return bound_; }
  int port() const { return port_; }
  HttpServer& server() { return server_; }
  // Whether listen_after_bind has returned: everything the server took has
  // been answered or closed.
  bool ended() const { return ended_; }
  // Stops accepting; the requests under way still finish.
  void stop() { server_.stop(); }
  // Stops, and waits until the server has ended.
  void join() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  HttpServer server_;
  int port_ = 0;
  bool bound_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

class HookedServer {
 public:
  explicit HookedServer(const std::function<void(HttpServer&)>& add_routes) {
    add_routes(state_.server);
    register_hooks(state_.server, state_);
    port_ = free_loopback_port();
    bound_ = state_.server.bind_to_port("127.0.0.1", port_);
    if (bound_) {
      thread_ = std::thread([this] {
        state_.server.listen_after_bind();
        ended_ = true;
      });
      while (!state_.server.is_running() && !ended_) std::this_thread::yield();
    }
  }
  ~HookedServer() {
    state_.server.stop();
    if (thread_.joinable()) thread_.join();
  }
  HookedServer(const HookedServer&) = delete;
  HookedServer& operator=(const HookedServer&) = delete;

  bool bound() const { return bound_; }
  int port() const { return port_; }
  HttpServer& server() { return state_.server; }
  // Stops the server and waits until it has ended: no handler runs after.
  void stop_and_join() {
    state_.server.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ServerState state_;
  int port_ = 0;
  bool bound_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SERVER_SERVER_FIXTURE_H_
