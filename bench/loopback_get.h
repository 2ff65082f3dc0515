// GET requests, and POSTs of a JSON body, to a server of this process from
// a chosen address of 127.0.0.0/8, for benchmarks that play several client
// computers: the server counts each source address as a client of its own
// (its per-address connection cap, the holder of a request without an
// account, the client of a sign-in), and cpp-httplib's client cannot pick
// one.
//
// LoopbackGet is one keep-alive HTTP/1.1 connection, opened on first use
// and again whenever the server closed it; a request sent on a kept
// connection that the server had closed meanwhile is sent once more on a new
// one. Every request carries the session cookie given at construction (or
// since by set_cookie) and the X-Requested-With header the server wants; a
// POST's body goes as JSON, or as raw bytes (a workbook to import). Answers
// must carry Content-Length (every answer of this server does); the body is
// kept only when asked for, so that many connections reading large answers
// do not add their bodies to the memory a benchmark measures. A send or a
// read that waits longer than the time-out given ends the request without an
// answer (status 0) and closes the connection. One thread per object.
#ifndef NORVANE_BENCH_LOOPBACK_GET_H_
#define NORVANE_BENCH_LOOPBACK_GET_H_

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tests/support/loopback_port.h"

namespace norvane::bench {

inline constexpr std::chrono::seconds kLoopbackGetTimeout{120};

struct GetAnswer {
  int status = 0;      // 0: no answer (no connection, a time-out, cut off)
  std::string body;    // only with keep_body
  std::string cookie;  // the name=value of a Set-Cookie header, if any
};

class LoopbackGet {
 public:
  // `source`: an address of 127.0.0.0/8, or empty for the system's choice
  // (127.0.0.1). `cookie`: the value of the Cookie header, or empty.
  LoopbackGet(int port, std::string source, std::string cookie,
              std::chrono::seconds timeout = kLoopbackGetTimeout)
      : port_(port), source_(std::move(source)), cookie_(std::move(cookie)), timeout_(timeout) {}
  ~LoopbackGet() { disconnect(); }
  LoopbackGet(const LoopbackGet&) = delete;
  LoopbackGet& operator=(const LoopbackGet&) = delete;

  GetAnswer get(std::string_view target, bool keep_body = false) { return ask("GET", target, {}, {}, keep_body); }

  // The Cookie header's value of the requests from now on, as a browser
  // sends the session a sign-in gave it.
  void set_cookie(std::string cookie) { cookie_ = std::move(cookie); }

  // A POST of `json` as application/json; like a GET, it is sent once more
  // on a new connection when the kept one was closed before any answer.
  GetAnswer post(std::string_view target, std::string_view json, bool keep_body = false) {
    return ask("POST", target, json, kJsonType, keep_body);
  }

  // A POST of `bytes` as application/octet-stream, sent as post sends.
  GetAnswer post_bytes(std::string_view target, std::string_view bytes, bool keep_body = false) {
    return ask("POST", target, bytes, kBytesType, keep_body);
  }

 private:
  static constexpr std::size_t kReadChunk = 64 * 1024;
  static constexpr std::string_view kLineEnd = "\r\n";
  static constexpr std::string_view kHeadEnd = "\r\n\r\n";
  static constexpr std::string_view kStatusLineStart = "HTTP/1.1 ";
  static constexpr std::size_t kStatusDigits = 3;
  static constexpr std::string_view kJsonType = "application/json";
  static constexpr std::string_view kBytesType = "application/octet-stream";

  // `body` goes with `content_type` unless the method is GET.
  GetAnswer ask(std::string_view method, std::string_view target, std::string_view body,
                std::string_view content_type, bool keep_body) {
    std::string request(method);
    request.append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:").append(std::to_string(port_));
    request.append("\r\nX-Requested-With: Norvane\r\n");
    if (!cookie_.empty()) request.append("Cookie: ").append(cookie_).append("\r\n");
    if (method != "GET") {
      request.append("Content-Type: ").append(content_type).append("\r\nContent-Length: ");
      request.append(std::to_string(body.size()));
      request.append("\r\n");
    }
    request.append("\r\n").append(body);
    const bool reused = sock_ >= 0;
    if (!reused && !connect()) return {};
    bool heard = false;
    GetAnswer answer = exchange(request, keep_body, heard);
    if (answer.status == 0 && reused && !heard && connect()) answer = exchange(request, keep_body, heard);
    return answer;
  }

  bool connect() {
    disconnect();
    sock_ = testing::loopback_connection(port_, source_.empty() ? nullptr : source_.c_str());
    if (sock_ < 0) return false;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout_.count());
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return true;
  }

  void disconnect() {
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
    pending_.clear();
  }

  // Appends what arrives next to pending_; false at the end of the stream,
  // on an error or a time-out.
  bool receive() {
    const ssize_t n = recv(sock_, chunk_.data(), chunk_.size(), 0);
    if (n <= 0) return false;
    pending_.append(chunk_.data(), static_cast<std::size_t>(n));
    return true;
  }

  // One request and its answer on the open connection. `heard`: whether any
  // byte of an answer arrived, which tells a connection the server had
  // closed before the request from a request that failed.
  GetAnswer exchange(const std::string& request, bool keep_body, bool& heard) {
    heard = false;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(sock_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return fail();
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = pending_.find(kHeadEnd)) == std::string::npos) {
      if (!receive()) return fail();
      heard = true;
    }
    const std::string_view head(pending_.data(), head_end);
    if (!head.starts_with(kStatusLineStart)) return fail();
    GetAnswer answer;
    if (!parse_number(head.substr(kStatusLineStart.size(), kStatusDigits), answer.status)) return fail();
    std::size_t length = 0;
    bool close_after = false;
    for (std::size_t line = head.find(kLineEnd); line != std::string_view::npos;) {
      const std::size_t start = line + kLineEnd.size();
      const std::size_t end = std::min(head.find(kLineEnd, start), head.size());
      const std::string_view text = head.substr(start, end - start);
      const std::size_t colon = text.find(':');
      if (colon != std::string_view::npos) {
        const std::string name(text.substr(0, colon));
        std::string value(text.substr(colon + 1));
        value.erase(0, value.find_first_not_of(' '));
        if (strcasecmp(name.c_str(), "Content-Length") == 0 && !parse_number(value, length)) return fail();
        if (strcasecmp(name.c_str(), "Connection") == 0 && strcasecmp(value.c_str(), "close") == 0) close_after = true;
        if (strcasecmp(name.c_str(), "Set-Cookie") == 0) answer.cookie = value.substr(0, value.find(';'));
      }
      line = end < head.size() ? end : std::string_view::npos;
    }
    pending_.erase(0, head_end + kHeadEnd.size());
    std::size_t read = 0;
    for (;;) {
      const std::size_t take = std::min(length - read, pending_.size());
      if (keep_body) answer.body.append(pending_, 0, take);
      pending_.erase(0, take);
      read += take;
      if (read == length) break;
      if (!receive()) return fail();
    }
    if (close_after) disconnect();
    return answer;
  }

  template <typename Number>
  static bool parse_number(std::string_view text, Number& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
  }

  GetAnswer fail() {
    disconnect();
    return {};
  }

  int port_;
  std::string source_;
  std::string cookie_;
  std::chrono::seconds timeout_;
  int sock_ = -1;
  std::string pending_;  // received and not yet consumed
  std::array<char, kReadChunk> chunk_{};
};

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_LOOPBACK_GET_H_
