// The server under abuse from one address: kSlowClients connections that
// send a request head one byte every kSlowByteSeconds, and kFloods
// connections that each try to send kFloodBytes of header lines (reconnecting
// whenever the server cuts them off), all for kAttackSeconds. Meanwhile a
// separate client asks GET "/api/health" every kProbeMillis on one
// keep-alive connection. The server is start_server in this process on a
// loopback port, so the resident memory of the process is the server's
// (the attackers reuse one small buffer).
//
// Figures: the probe's median and 99th-percentile latency and its failures;
// the longest a slow connection stayed open and how many were closed; the
// resident memory when idle, its peak during the attack and 10 s after it
// (kSettleSeconds), with the ratio of the last to idle.
//
// Then slow bodies from many addresses: kBodyAddresses client addresses of
// the loopback range (none of them 127.0.0.1, so every one meets the
// per-address cap) each open kBodySocketsPerAddress connections, send a
// sign-in head announcing kAnnouncedBody bytes and then one byte of the body
// every kBodyByteSeconds, for kBodyAttackSeconds; a connection the server
// closes or refuses is opened again within a second. Meanwhile a client from
// one more address opens a new connection every kBodyProbeMillis and asks
// GET "/api/health". Figures, for the probes from kServedFromSeconds into
// the attack on: how many were made, how many failed (a refusal, or no
// answer within kBodyProbeLimitSeconds), their median and longest answer
// time; how many probes failed before that point; the attack's connections
// open at the end and how often they were opened again; the resident memory
// before the attack and its peak during it.
//
// Then answers nobody reads: kStallAddresses client addresses of the
// loopback range each open kStallSocketsPerAddress connections with a
// receive buffer of kStallReceiveBuffer bytes, ask for the largest font and
// read nothing, for kStallSeconds; meanwhile a client from one more address
// asks GET "/api/health" every kBodyProbeMillis on a new connection.
// Figures: how many of the connections the server answered (the start of a
// 200 arrived), how many probes were made and failed, and the resident
// memory when idle (after one font was sent), at its peak during the attack
// and the peak above idle.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench/rss_watch.h"
#include "bench/server_dir.h"
#include "core/http_status.h"
#include "core/paths.h"
#include "fonts/font_catalogue.h"
#include "platform/platform.h"
#include "server/server.h"
#include "tests/support/loopback_port.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSlowClients = 200;
constexpr int kSlowByteSeconds = 4;
constexpr int kFloods = 8;
constexpr std::size_t kFloodBytes = 64u * 1024 * 1024;
constexpr std::size_t kFloodChunk = 64 * 1024;
constexpr int kAttackSeconds = 20;
constexpr int kSettleSeconds = 10;
constexpr int kProbeMillis = 10;
constexpr int kRssSampleMillis = 100;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr char kSlowHead[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

// How an answer of kStatusOk begins.
const std::string& ok_status_line() {
  static const std::string line = "HTTP/1.1 " + std::to_string(kStatusOk) + " ";
  return line;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// One slow connection: its socket, when it began and when the server closed
// it (negative while open).
struct Slow {
  int sock = -1;
  Clock::time_point started;
  double closed_after = -1;
};

// Sends one byte to every open slow connection every kSlowByteSeconds and
// notes when the server has closed one (a send that fails, or end of file).
void run_slow_clients(int port, const std::atomic<bool>& stop, std::vector<Slow>& slow) {
  for (auto& s : slow) {
    s.sock = testing::loopback_connection(port);
    s.started = Clock::now();
  }
  std::size_t offset = 0;
  const std::string head = kSlowHead;
  while (!stop) {
    for (auto& s : slow) {
      if (s.sock < 0 || s.closed_after >= 0) continue;
      char probe;
      const bool ended = recv(s.sock, &probe, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
      const char byte = head[offset % head.size()];
      if (ended || send(s.sock, &byte, 1, MSG_NOSIGNAL) != 1) s.closed_after = seconds_since(s.started);
    }
    ++offset;
    // Check every quarter second, send every kSlowByteSeconds.
    for (int i = 0; i < kSlowByteSeconds * 4 && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      for (auto& s : slow) {
        if (s.sock < 0 || s.closed_after >= 0) continue;
        char probe;
        if (recv(s.sock, &probe, 1, MSG_DONTWAIT | MSG_PEEK) == 0) s.closed_after = seconds_since(s.started);
      }
    }
  }
  for (auto& s : slow) {
    if (s.sock >= 0) close(s.sock);
  }
}

// Sends header lines until kFloodBytes went out, reconnecting whenever the
// server cuts the connection.
void run_flood(int port, const std::atomic<bool>& stop, std::atomic<uint64_t>& sent) {
  std::string chunk = "GET /api/health HTTP/1.1\r\n";
  while (chunk.size() < kFloodChunk) chunk += "X-Flood: aaaaaaaaaaaaaaaa\r\n";
  std::size_t mine = 0;
  while (!stop && mine < kFloodBytes) {
    int sock = testing::loopback_connection(port);
    if (sock < 0) break;
    for (;;) {
      ssize_t n = send(sock, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0 || stop) break;
      mine += static_cast<std::size_t>(n);
      sent += static_cast<uint64_t>(n);
      if (mine >= kFloodBytes) break;
    }
    close(sock);
  }
}

void BM_SlowAndFloodingClients(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  bench::BenchServer server("norvane-abuse-bench");
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }

  for (auto _ : state) {
    httplib::Client probe("127.0.0.1", server.port());
    probe.set_read_timeout(kAttackSeconds);
    probe.Get("/api/health");
    platform::release_free_memory();
    const double idle = static_cast<double>(platform::resident_memory_bytes());

    std::atomic<bool> stop{false};
    std::vector<Slow> slow(kSlowClients);
    std::atomic<uint64_t> flooded{0};
    std::vector<std::thread> attackers;
    attackers.emplace_back([&] { run_slow_clients(server.port(), stop, slow); });
    for (int i = 0; i < kFloods; ++i) attackers.emplace_back([&] { run_flood(server.port(), stop, flooded); });

    std::vector<double> latencies;
    double failures = 0;
    double peak = idle;
    const auto attack_start = Clock::now();
    auto next_sample = attack_start;
    while (seconds_since(attack_start) < kAttackSeconds) {
      const auto t0 = Clock::now();
      auto res = probe.Get("/api/health");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (res && res->status == kStatusOk) {
        latencies.push_back(ms);
      } else {
        ++failures;
      }
      if (Clock::now() >= next_sample) {
        peak = std::max(peak, static_cast<double>(platform::resident_memory_bytes()));
        next_sample = Clock::now() + std::chrono::milliseconds(kRssSampleMillis);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kProbeMillis));
    }
    stop = true;
    for (auto& t : attackers) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    const double after = static_cast<double>(platform::resident_memory_bytes());

    double longest_open = 0;
    double closed = 0;
    for (const auto& s : slow) {
      if (s.closed_after >= 0) {
        ++closed;
        longest_open = std::max(longest_open, s.closed_after);
      }
    }
    state.SetIterationTime(kAttackSeconds);
    state.counters["probe_p50_ms"] = percentile(latencies, 0.5);
    state.counters["probe_p99_ms"] = percentile(latencies, 0.99);
    state.counters["probe_failures"] = failures;
    state.counters["slow_closed"] = closed;
    state.counters["slow_longest_open_s"] = longest_open;
    state.counters["flood_mib_sent"] = static_cast<double>(flooded.load()) / kMiB;
    state.counters["rss_idle_mib"] = idle / kMiB;
    state.counters["rss_peak_mib"] = peak / kMiB;
    state.counters["rss_after_mib"] = after / kMiB;
    state.counters["rss_after_vs_idle"] = idle > 0 ? after / idle : 0;
  }
}

BENCHMARK(BM_SlowAndFloodingClients)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr int kBodyAddresses = 150;
constexpr int kBodySocketsPerAddress = 32;
constexpr int kAnnouncedBody = 60000;
constexpr int kBodyByteSeconds = 10;
constexpr int kBodyAttackSeconds = 60;
constexpr int kServedFromSeconds = 25;
constexpr int kBodyProbeMillis = 250;
constexpr int kBodyProbeLimitSeconds = 5;
constexpr int kBodyAttackTickMillis = 1000;
// The attack's addresses are 127.0.1.1 and on, the probe's 127.0.2.1: all
// on the loopback interface, none counted as loopback by the server.
constexpr char kProbeAddress[] = "127.0.2.1";
constexpr char kProbeRequest[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::string attack_address(int index) { return "127.0.1." + std::to_string(index + 1); }

// One connection of the attack: its socket (negative while closed) and when
// it last sent a byte of the body.
struct Trickle {
  int sock = -1;
  Clock::time_point last_byte;
};

// Keeps every connection of the attack open and trickling until `stop`;
// counts the connections opened again after the server closed or refused
// one.
void run_body_trickle(int port, const std::atomic<bool>& stop, std::atomic<int>& reopened, std::atomic<int>& open,
                      double& longest_round) {
  const std::string head = "POST /api/session/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: Norvane\r\n"
                           "Content-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kAnnouncedBody) + "\r\n\r\n";
  std::vector<Trickle> conns(static_cast<std::size_t>(kBodyAddresses) * kBodySocketsPerAddress);
  bool first = true;
  while (!stop) {
    const auto now = Clock::now();
    int live = 0;
    for (std::size_t i = 0; i < conns.size() && !stop; ++i) {
      Trickle& t = conns[i];
      if (t.sock >= 0) {
        char buf[4096];
        const ssize_t n = recv(t.sock, buf, sizeof buf, MSG_DONTWAIT);
        // An answer (a refusal) or the end of the connection: the server is
        // done with it.
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          close(t.sock);
          t.sock = -1;
        }
      }
      if (t.sock < 0) {
        t.sock = testing::loopback_connection(port, attack_address(static_cast<int>(i) / kBodySocketsPerAddress).c_str());
        if (t.sock < 0) continue;
        if (!first) ++reopened;
        if (send(t.sock, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) continue;
        t.last_byte = now;
      } else if (now - t.last_byte >= std::chrono::seconds(kBodyByteSeconds)) {
        send(t.sock, "{", 1, MSG_NOSIGNAL);
        t.last_byte = now;
      }
      ++live;
    }
    first = false;
    open = live;
    longest_round = std::max(longest_round, seconds_since(now));
    std::this_thread::sleep_for(std::chrono::milliseconds(kBodyAttackTickMillis));
  }
  for (auto& t : conns) {
    if (t.sock >= 0) close(t.sock);
  }
}

// One probe on a new connection: the answer time in milliseconds, or a
// negative number when it was refused or not answered in time.
double probe_once(int port) {
  const auto t0 = Clock::now();
  const int sock = testing::loopback_connection(port, kProbeAddress);
  if (sock < 0) return -1;
  std::string got;
  if (send(sock, kProbeRequest, sizeof kProbeRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kProbeRequest - 1)) {
    const auto limit = t0 + std::chrono::seconds(kBodyProbeLimitSeconds);
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
      pollfd p{sock, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(sock);
  if (!got.starts_with(ok_status_line())) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_SlowBodiesFromManyAddresses(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  bench::BenchServer server("norvane-slow-body-bench");
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }

  for (auto _ : state) {
    platform::release_free_memory();
    const double idle = static_cast<double>(platform::resident_memory_bytes());
    double peak = idle;
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::atomic<int> open{0};
    double longest_round = 0;
    std::thread attacker([&] { run_body_trickle(server.port(), stop, reopened, open, longest_round); });
    std::vector<double> served;
    double probes = 0;
    double failures = 0;
    double early_failures = 0;
    const auto attack_start = Clock::now();
    while (seconds_since(attack_start) < kBodyAttackSeconds) {
      const bool counted = seconds_since(attack_start) >= kServedFromSeconds;
      const double ms = probe_once(server.port());
      if (counted) {
        ++probes;
        if (ms < 0) {
          ++failures;
        } else {
          served.push_back(ms);
        }
      } else if (ms < 0) {
        ++early_failures;
      }
      peak = std::max(peak, static_cast<double>(platform::resident_memory_bytes()));
      std::this_thread::sleep_for(std::chrono::milliseconds(kBodyProbeMillis));
    }
    const double open_at_end = open;
    stop = true;
    attacker.join();
    state.SetIterationTime(kBodyAttackSeconds);
    state.counters["probes_from_25s"] = probes;
    state.counters["failed_from_25s"] = failures;
    state.counters["probe_p50_ms"] = percentile(served, 0.5);
    state.counters["probe_max_ms"] = served.empty() ? 0 : *std::max_element(served.begin(), served.end());
    state.counters["failed_before_25s"] = early_failures;
    state.counters["attack_open_at_end"] = open_at_end;
    state.counters["attack_reopened"] = reopened.load();
    state.counters["attack_round_max_s"] = longest_round;
    state.counters["rss_idle_mib"] = idle / kMiB;
    state.counters["rss_peak_mib"] = peak / kMiB;
  }
}

BENCHMARK(BM_SlowBodiesFromManyAddresses)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr int kStallAddresses = 130;
constexpr int kStallSocketsPerAddress = 32;
constexpr int kStallReceiveBuffer = 2048;
constexpr int kStallSeconds = 8;
constexpr int kStallSampleMillis = 50;

// The attack's addresses are 127.0.4.1 and on (the probe's is kProbeAddress).
std::string stall_address(int index) { return "127.0.4." + std::to_string(index + 1); }

// The largest of the served fonts.
std::string largest_font() {
  std::string_view name;
  std::size_t size = 0;
  auto consider = [&](const ExpectedFont& font) {
    if (font.size > size) {
      size = font.size;
      name = font.file_name;
    }
  };
  for (const auto& font : expected_fonts()) consider(font);
  for (const auto& font : narrowed_faces()) consider(font);
  return std::string(name);
}

// Whether the server's answer on `sock` has begun with a 200, without
// taking it from the socket.
bool answered_ok(int sock) {
  const std::string& expected = ok_status_line();
  std::string start(expected.size(), '\0');
  return recv(sock, start.data(), start.size(), MSG_DONTWAIT | MSG_PEEK) == static_cast<ssize_t>(start.size()) &&
         start == expected;
}

void BM_UnreadFontAnswersFromManyAddresses(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  bench::BenchServer server("norvane-unread-font-bench");
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  const std::string request =
      "GET /fonts/" + largest_font() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  for (auto _ : state) {
    {
      // One font sent and read, so that idle includes what serving one
      // makes once.
      httplib::Client warm("127.0.0.1", server.port());
      warm.Get("/fonts/" + largest_font());
    }
    platform::release_free_memory();
    const double idle = bench::rss_mib();
    bench::PeakWatch peak{std::chrono::milliseconds(kStallSampleMillis)};
    std::vector<int> socks;
    for (int a = 0; a < kStallAddresses; ++a) {
      for (int i = 0; i < kStallSocketsPerAddress; ++i) {
        const int sock = testing::loopback_connection(server.port(), stall_address(a).c_str(), kStallReceiveBuffer);
        if (sock < 0) continue;
        send(sock, request.data(), request.size(), MSG_NOSIGNAL);
        socks.push_back(sock);
      }
    }
    double probes = 0;
    double failures = 0;
    const auto attack_start = Clock::now();
    while (seconds_since(attack_start) < kStallSeconds) {
      ++probes;
      if (probe_once(server.port()) < 0) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(kBodyProbeMillis));
    }
    double answered = 0;
    for (int sock : socks) answered += answered_ok(sock) ? 1 : 0;
    const double highest = peak.end();
    for (int sock : socks) close(sock);
    state.SetIterationTime(kStallSeconds);
    state.counters["connections"] = static_cast<double>(socks.size());
    state.counters["answered_200"] = answered;
    state.counters["probes"] = probes;
    state.counters["probes_failed"] = failures;
    state.counters["rss_idle_mib"] = idle;
    state.counters["rss_peak_mib"] = highest;
    state.counters["rss_peak_above_idle_mib"] = highest - idle;
  }
}

BENCHMARK(BM_UnreadFontAnswersFromManyAddresses)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
