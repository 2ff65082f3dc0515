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
//
// Then requests whose clients leave while they wait for their places.
// BM_AbandonedSignIns/people: while the benchmark itself holds every place
// of the password checks (as two sign-ins computing would), `people` people
// with the right password (kSignInsPerAccount to an account) sign in at once,
// each on a connection of its own from an address of its own; once each is
// parked or answered, every one of them closes its connection, and after the
// closes have had kWithdrawLimit to take effect the places are freed and a
// newcomer from one more address signs in. Figures: the newcomer's wait
// (also the case's time) and its status, its wait on the idle server before
// the burst, how many of the people were parked, refused at once (503) or
// still parked after their clients closed, and the "login" audit rows and
// live sessions their sign-ins left (read once nothing computes any more,
// the rows from the ledger file on a read-only connection of its own).
// BM_AbandonedImports: a signed-in clerk sends an import of a workbook of
// kAbandonedImportRows new devices while the benchmark itself holds one
// unit of the heavy places (as an export running would), and closes the
// connection once the import is parked; after kWithdrawLimit the unit is
// freed, and once no heavy work runs the devices in the ledger file are
// counted. kAbandonedImportRounds times. Figures: the rounds in which the
// import was parked, those in which it was still parked after its client
// closed, the imports committed anyway and the devices they added.
//
// Then one account's bodies under way. BM_OneClerksBodiesFromManyAddresses/
// addresses: one signed-in clerk (one session) opens
// kHeldConnectionsPerAddress connections from each of `addresses` addresses
// (127.0.8.1 on), each an import announcing kHeldBodyBytes, and sends all
// of each body but its last kHeldBackBytes, as fast as the server takes
// them. Once no body is still being sent (or at kDeskStartLimit) another
// clerk from an address of its own asks, one after another on one
// connection, for the ledger's first page, an export of the
// kOfficeLedgerDevices devices and an import of kDeskImportRows new ones;
// once those are answered and kHoldTime has passed since the first
// connection (at kHoldLimit whatever happens), every connection of the
// first clerk is closed. Figures: the other clerk's statuses and times
// (list_, export_, import_) and when it began; the first clerk's bodies
// held back at the end, still being sent, refused 503 before they were
// read (the label gives each message of those refusals with its count),
// answered otherwise and closed unanswered, and when no body was still
// being sent; the server's threads and its resident memory before and at
// its peak (bench/office_load.h, ServerUse).
//
// Then the bound of all bodies under way filled. BM_HeldBodiesFillTheBound/
// accounts/sign_ins: `accounts` signed-in accounts, each from an address of
// its own (127.0.10.1 on), open kBoundImportsPerAccount imports announcing
// kMaxBodyBytes (the most an account may send at once), and `sign_ins`
// anonymous sign-ins announce kMaxJsonBodyBytes (kSignInsPerAddress from
// each of 127.0.11.1 on); every body goes at kMinBodyBytesPerSecond, the
// slowest pace the server takes, its last kHeldBackBytes never sent, so that
// it stays. 8 accounts, or 6 beside 2,048 sign-ins, announce the whole
// kMaxBodyBytesInFlight. Once the server's bodies under way reach it (or
// stayed put for kBoundSteadyTime, at most kBoundFillLimit), one after
// another from addresses of their own (127.0.12.1 on): another PC signs in,
// a clerk adds a device, a second imports kBoundSmallImportRows rows, a
// third an 8 MiB workbook of kBoundLargeImportRows rows, and the first
// lists the ledger's first page. Figures: whether the bound was reached
// and when, the bytes under way then; each request's status and time (the
// label gives the message of each that failed); the held imports and
// sign-ins as the held bodies above (imports_..., sign_ins_...); the
// server's threads and peak memory.
//
// Then one session's own password change sent twice at once.
// BM_OwnPasswordChangeSentTwice/rounds: in each round an account of its own
// signs in, and its session sends two changes of its own password with the
// same old password and different new ones, on two connections from one
// address, the second right after the first; once both are answered, the
// session asks for the ledger's first page. Figures: the rounds in which
// both changes, one or none answered 200 (the label counts the other
// answers by status), those in which the session was then refused 401 or
// served, and the slowest change.
//
// Then sign-ins for names no account has while the password checks' queue
// is full. BM_NoAccountSignInsWithQueueFull: while the benchmark holds
// every computation, kMaxWaitingHashes people sign in with right passwords
// (as BM_AbandonedSignIns); once they are parked, sign-ins for an unknown
// name, the empty name, a name too long and one with "/" follow, one after
// another, each from an address of its own. Figures: the people parked and
// refused, and each name's status and time (the label gives the messages).
//
// NORVANE_BENCH_SERVER_CPUS (taskset's list form, e.g. "0-1") keeps every
// thread of the servers on those CPUs and the clients' threads on the
// others (bench/server_cpus.h).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "bench/office_load.h"
#include "bench/rss_watch.h"
#include "bench/server_cpus.h"
#include "bench/server_dir.h"
#include "core/backup.h"
#include "core/http_status.h"
#include "core/paths.h"
#include "fonts/font_catalogue.h"
#include "ledger/password.h"
#include "ledger/user_service.h"
#include "ledger/xlsx_writer.h"
#include "platform/platform.h"
#include "server/http_server.h"
#include "server/http_util.h"
#include "server/server.h"
#include "server/server_state.h"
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

// Where the servers' threads run and where the clients' do
// (bench/server_cpus.h); read before the first thread starts.
bench::CpuSplit g_cpus;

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
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-abuse-bench");
  if (!server) return;

  for (auto _ : state) {
    httplib::Client probe("127.0.0.1", server->port());
    probe.set_read_timeout(kAttackSeconds);
    probe.Get("/api/health");
    platform::release_free_memory();
    const double idle = static_cast<double>(platform::resident_memory_bytes());

    std::atomic<bool> stop{false};
    std::vector<Slow> slow(kSlowClients);
    std::atomic<uint64_t> flooded{0};
    std::vector<std::thread> attackers;
    attackers.emplace_back([&] { run_slow_clients(server->port(), stop, slow); });
    for (int i = 0; i < kFloods; ++i) attackers.emplace_back([&] { run_flood(server->port(), stop, flooded); });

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
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-slow-body-bench");
  if (!server) return;

  for (auto _ : state) {
    platform::release_free_memory();
    const double idle = static_cast<double>(platform::resident_memory_bytes());
    double peak = idle;
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::atomic<int> open{0};
    double longest_round = 0;
    std::thread attacker([&] { run_body_trickle(server->port(), stop, reopened, open, longest_round); });
    std::vector<double> served;
    double probes = 0;
    double failures = 0;
    double early_failures = 0;
    const auto attack_start = Clock::now();
    while (seconds_since(attack_start) < kBodyAttackSeconds) {
      const bool counted = seconds_since(attack_start) >= kServedFromSeconds;
      const double ms = probe_once(server->port());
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
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-unread-font-bench");
  if (!server) return;
  const std::string request =
      "GET /fonts/" + largest_font() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  for (auto _ : state) {
    {
      // One font sent and read, so that idle includes what serving one
      // makes once.
      httplib::Client warm("127.0.0.1", server->port());
      warm.Get("/fonts/" + largest_font());
    }
    platform::release_free_memory();
    const double idle = bench::rss_mib();
    bench::PeakWatch peak{std::chrono::milliseconds(kStallSampleMillis)};
    std::vector<int> socks;
    for (int a = 0; a < kStallAddresses; ++a) {
      for (int i = 0; i < kStallSocketsPerAddress; ++i) {
        const int sock = testing::loopback_connection(server->port(), stall_address(a).c_str(), kStallReceiveBuffer);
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
      if (probe_once(server->port()) < 0) ++failures;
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

constexpr int kAbandonedFew = 30;
constexpr int kAbandonedMany = 400;
// Each account signs in at most as often as it may keep sessions, so that
// every session a sign-in made is still there to be counted.
constexpr int kSignInsPerAccount = static_cast<int>(kMaxSessionsPerAccount);
constexpr char kAbandonedPrefix[] = "abandoned-";
constexpr char kAbandonedPassword[] = "Abandoned-2024";
constexpr char kNewcomerName[] = "newcomer";
constexpr char kNewcomerPassword[] = "Newcomer-2024";
// Person i asks from 127.0.(kAbandonedFirstNet + i / kHostsPerNet).(1 +
// i % kHostsPerNet); the newcomer and the clerk from addresses of their own
// after them.
constexpr int kAbandonedFirstNet = 5;
constexpr int kHostsPerNet = 250;
constexpr int kSoloNet = 7;
static_assert(kAbandonedMany <= (kSoloNet - kAbandonedFirstNet) * kHostsPerNet);
const std::string kNewcomerAddress = "127.0." + std::to_string(kSoloNet) + ".1";
const std::string kClerkAddress = "127.0." + std::to_string(kSoloNet) + ".2";
// The holders in whose names the benchmark keeps the places busy: one per
// password computation that may run; one heavy request, which leaves an
// import no room.
std::vector<std::string> busy_password_holders() {
  std::vector<std::string> holders;
  for (std::size_t i = 0; i < kMaxConcurrentHashes; ++i) holders.push_back("bench computation " + std::to_string(i));
  return holders;
}
const std::vector<std::string> kBusyHeavyHolders = {"bench heavy work"};
static_assert(kImportUnits > 1);

constexpr int kAbandonedImportRounds = 7;
constexpr int kAbandonedImportRows = 100;
constexpr char kClerkName[] = "import-clerk";
constexpr char kClerkPassword[] = "Import-clerk-2024";

// The bound on every wait for the server's state: for the requests to be
// parked or answered, and for the places to fall quiet.
constexpr auto kStateLimit = std::chrono::seconds(120);
// How long the closes of parked clients are given to withdraw their
// requests before the places are freed; a server that does not watch them
// lets it pass.
constexpr auto kWithdrawLimit = std::chrono::seconds(1);
constexpr auto kStatePoll = std::chrono::milliseconds(5);
constexpr auto kNewcomerTimeout = std::chrono::seconds(60);

// Polls `done` every kStatePoll until it holds or `limit` has passed;
// whether it held.
template <typename Done>
bool wait_for(Done done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(kStatePoll);
  }
}

bool places_quiet(const SharedPlaces& places) { return places.running() == 0 && places.waiting() == 0; }

// The first number a query gives on a read-only connection of its own to
// the ledger file of `data_dir`; -1 when it cannot be read.
double ledger_count(const fs::path& data_dir, const char* query) {
  sqlite3* db = nullptr;
  double count = -1;
  if (sqlite3_open_v2((data_dir / kLedgerFileName).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      count = static_cast<double>(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

std::string abandoned_account(int i) { return kAbandonedPrefix + std::to_string(i / kSignInsPerAccount + 1); }

std::string abandoned_address(int i) {
  return "127.0." + std::to_string(kAbandonedFirstNet + i / kHostsPerNet) + "." + std::to_string(1 + i % kHostsPerNet);
}

// The head of a POST announcing a body of `length` bytes, as a browser
// sends it.
std::string post_head(std::string_view target, std::string_view cookie, std::string_view content_type,
                      std::size_t length) {
  std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: Norvane\r\n";
  if (!cookie.empty()) head += "Cookie: " + std::string(cookie) + "\r\n";
  return head + "Content-Type: " + std::string(content_type) + "\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// A whole request with its body, as a browser sends it.
std::string post_request(std::string_view target, std::string_view cookie, std::string_view content_type,
                         std::string_view body) {
  return post_head(target, cookie, content_type, body.size()).append(body);
}

// A connection from `source` that has sent `request` whole; -1 when it
// could not.
int send_whole(int port, const std::string& source, const std::string& request) {
  const int sock = testing::loopback_connection(port, source.c_str());
  if (sock < 0) return -1;
  if (send(sock, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(sock);
    return -1;
  }
  return sock;
}

// Whether something (an answer, or the end of the connection) has come on
// `sock`, without taking it from the socket.
bool heard_back(int sock) {
  char byte;
  const ssize_t n = recv(sock, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// How an answer of kStatusUnavailable begins.
bool refused_busy(int sock) {
  static const std::string line = "HTTP/1.1 " + std::to_string(kStatusUnavailable) + " ";
  std::string start(line.size(), '\0');
  return recv(sock, start.data(), start.size(), MSG_DONTWAIT | MSG_PEEK) == static_cast<ssize_t>(start.size()) &&
         start == line;
}

// A sign-in of the newcomer from kNewcomerAddress on a new connection: its
// status and how long it took.
std::pair<int, Clock::duration> newcomer_sign_in(int port) {
  bench::LoopbackGet client(port, kNewcomerAddress, "", kNewcomerTimeout);
  const auto start = Clock::now();
  const int status = client.post(bench::kSignInPath, bench::sign_in_body(kNewcomerName, kNewcomerPassword)).status;
  return {status, Clock::now() - start};
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the places of `holders`, one each, or none; false when one was
// refused.
bool hold_places(SharedPlaces& places, const std::vector<std::string>& holders) {
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (places.acquire(holders[i])) continue;
    for (std::size_t j = 0; j < i; ++j) places.release(holders[j]);
    return false;
  }
  return true;
}

void release_places(SharedPlaces& places, const std::vector<std::string>& holders) {
  for (const auto& holder : holders) places.release(holder);
}

// The right sign-ins of people 0 to count - 1, their accounts made on
// `server_state`.
std::vector<std::string> people_sign_ins(ServerState& server_state, int count) {
  for (int i = 0; i < count; i += kSignInsPerAccount) {
    bench::add_account(server_state, abandoned_account(i), kAbandonedPassword);
  }
  std::vector<std::string> requests;
  for (int i = 0; i < count; ++i) {
    requests.push_back(post_request(bench::kSignInPath, "", "application/json",
                                    bench::sign_in_body(abandoned_account(i), kAbandonedPassword)));
  }
  return requests;
}

// Sign-ins sent while the benchmark holds every computation, and what came
// of them: each one's connection (-1: none) and how many were refused 503.
struct ParkedSignIns {
  std::vector<int> socks;
  double refused = 0;
};

// Sends request i from abandoned_address(i), each on a connection of its
// own, and waits until each is parked or answered (at most kStateLimit).
ParkedSignIns park_sign_ins(int port, const SharedPlaces& places, const std::vector<std::string>& requests) {
  ParkedSignIns sent;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    sent.socks.push_back(send_whole(port, abandoned_address(static_cast<int>(i)), requests[i]));
  }
  std::vector<bool> heard(sent.socks.size(), false);
  wait_for(
      [&] {
        double unanswered = 0;
        for (std::size_t i = 0; i < sent.socks.size(); ++i) {
          const int sock = sent.socks[i];
          if (sock >= 0 && !heard[i] && heard_back(sock)) {
            heard[i] = true;
            sent.refused += refused_busy(sock) ? 1 : 0;
          }
          if (sock >= 0 && !heard[i]) ++unanswered;
        }
        return static_cast<double>(places.waiting()) >= unanswered;
      },
      kStateLimit);
  return sent;
}

void close_all(const std::vector<int>& socks) {
  for (int sock : socks) {
    if (sock >= 0) close(sock);
  }
}

void BM_AbandonedSignIns(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-abandoned-sign-in");
  if (!server) return;
  ServerState& server_state = server->state();
  const std::vector<std::string> requests = people_sign_ins(server_state, people);
  bench::add_account(server_state, kNewcomerName, kNewcomerPassword);
  SharedPlaces& places = password_places();
  const std::vector<std::string> busy_holders = busy_password_holders();
  const std::string rows_query =
      std::string("SELECT count(*) FROM audit_log WHERE action = 'login' AND actor LIKE '") + kAbandonedPrefix + "%'";

  for (auto _ : state) {
    const auto [alone_status, alone_time] = newcomer_sign_in(server->port());
    if (alone_status != kStatusOk || !wait_for([&] { return places_quiet(places); }, kStateLimit) ||
        !hold_places(places, busy_holders)) {
      state.SkipWithError("the password checks are not free for the benchmark");
      return;
    }

    const auto [socks, refused] = park_sign_ins(server->port(), places, requests);
    const double parked = static_cast<double>(places.waiting());
    close_all(socks);
    wait_for([&] { return places.waiting() == 0; }, kWithdrawLimit);
    const double still_parked = static_cast<double>(places.waiting());
    release_places(places, busy_holders);

    const auto [status, time] = newcomer_sign_in(server->port());
    wait_for([&] { return places_quiet(places); }, kStateLimit);
    state.SetIterationTime(std::chrono::duration<double>(time).count());
    state.counters["newcomer_ms"] = millis(time);
    state.counters["newcomer_status"] = status;
    state.counters["newcomer_alone_ms"] = millis(alone_time);
    state.counters["connected"] = static_cast<double>(std::ranges::count_if(socks, [](int s) { return s >= 0; }));
    state.counters["parked"] = parked;
    state.counters["refused_503"] = refused;
    state.counters["parked_after_close"] = still_parked;
    state.counters["login_rows"] = ledger_count(server->data_dir(), rows_query.c_str());
    const SessionTable sessions = server_state.sessions.snapshot();
    state.counters["sessions"] = static_cast<double>(std::ranges::count_if(
        sessions, [](const auto& entry) { return entry.second.user.starts_with(kAbandonedPrefix); }));
  }
}

BENCHMARK(BM_AbandonedSignIns)
    ->Arg(kAbandonedFew)
    ->Arg(kAbandonedMany)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_AbandonedImports(benchmark::State& state) {
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-abandoned-import");
  if (!server) return;
  const std::string session = bench::add_clerk(server->state(), server->port(), kClerkName, kClerkPassword);
  if (session.empty()) {
    state.SkipWithError("sign-in failed");
    return;
  }
  SharedPlaces& places = *server->state().heavy_limiter;
  const std::string request = post_request(bench::kImportPath, session, "application/octet-stream",
                                           export_devices_xlsx(bench::ledger_rows(1, kAbandonedImportRows)));
  constexpr char kDevicesQuery[] = "SELECT count(*) FROM device";

  for (auto _ : state) {
    double parked = 0;
    double still_parked = 0;
    double committed = 0;
    double added = 0;
    const auto start = Clock::now();
    for (int round = 0; round < kAbandonedImportRounds; ++round) {
      const double devices_before = ledger_count(server->data_dir(), kDevicesQuery);
      if (!wait_for([&] { return places_quiet(places); }, kStateLimit) || !hold_places(places, kBusyHeavyHolders)) {
        state.SkipWithError("the heavy places are not free for the benchmark");
        return;
      }
      const int sock = send_whole(server->port(), kClerkAddress, request);
      if (sock >= 0 && wait_for([&] { return places.waiting() == 1 || heard_back(sock); }, kStateLimit) &&
          places.waiting() == 1) {
        ++parked;
      }
      if (sock >= 0) close(sock);
      wait_for([&] { return places.waiting() == 0; }, kWithdrawLimit);
      still_parked += static_cast<double>(places.waiting());
      release_places(places, kBusyHeavyHolders);
      wait_for([&] { return places_quiet(places); }, kStateLimit);
      const double devices = ledger_count(server->data_dir(), kDevicesQuery) - devices_before;
      added += devices;
      committed += devices > 0 ? 1 : 0;
    }
    state.SetIterationTime(seconds_since(start));
    state.counters["rounds"] = kAbandonedImportRounds;
    state.counters["parked"] = parked;
    state.counters["parked_after_close"] = still_parked;
    state.counters["imports_committed"] = committed;
    state.counters["devices_added"] = added;
  }
}

BENCHMARK(BM_AbandonedImports)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One clerk's imports held back on every connection its addresses may keep,
// each of the largest body the transport reads.
constexpr int kHeldConnectionsPerAddress = static_cast<int>(kMaxConnectionsPerAddress);
constexpr std::size_t kHeldBodyBytes = kMaxBodyBytes;
constexpr int kHeldBodyMib = static_cast<int>(kHeldBodyBytes / bench::kBytesPerMib);
constexpr std::size_t kHeldBackBytes = 1024;
constexpr std::size_t kHeldAnswerChunk = 4096;
// From the flood's first connection until every one of them is closed,
// once the other clerk's requests are answered; closed at kHoldLimit
// whatever happens. The other clerk asks once no body is still being sent,
// or at kDeskStartLimit.
constexpr auto kHoldTime = std::chrono::seconds(10);
constexpr auto kHoldLimit = std::chrono::seconds(60);
constexpr auto kDeskStartLimit = std::chrono::seconds(5);
constexpr auto kHeldPumpPause = std::chrono::milliseconds(1);
constexpr auto kDeskTimeout = std::chrono::seconds(30);
constexpr int kDeskImportRows = 10;
constexpr char kUploaderName[] = "uploading-clerk";
constexpr char kUploaderPassword[] = "Uploading-clerk-2024";
constexpr char kDeskName[] = "desk-clerk";
constexpr char kDeskPassword[] = "Desk-clerk-2024";
// The uploader's addresses are 127.0.8.1 and on, the other clerk's
// kDeskAddress.
constexpr char kDeskAddress[] = "127.0.9.1";
constexpr int kMostUploaderAddresses = 8;
constexpr int kUploaderAddressesFactor = 2;
std::string uploader_address(int index) { return "127.0.8." + std::to_string(index + 1); }

// One connection holding a body back: the body its head announced, where
// it stands, and the answer the server gave it, if any.
struct HeldBody {
  enum class Phase { kSending, kHeld, kAnswered, kClosed };
  int sock = -1;
  Phase phase = Phase::kClosed;
  std::string_view body;
  std::size_t sent = 0;
  std::string answer;
};

// Opens the body's connection from `source` and sends `head`, which
// announces `body`.
void open_held_body(HeldBody& held, int port, const std::string& source, const std::string& head,
                    std::string_view body) {
  held.body = body;
  held.sock = testing::loopback_connection(port, source.c_str());
  if (held.sock < 0) return;
  held.phase = send(held.sock, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())
                   ? HeldBody::Phase::kSending
                   : HeldBody::Phase::kClosed;
}

// The pace of held bodies: as fast as the server takes them, or at most so
// many bytes a second each, a second's bytes at a time.
constexpr std::size_t kAsFastAsTaken = 0;
// How often paced bodies are looked at: their next second's bytes go out
// within this of the second's start.
constexpr auto kPacedPumpTick = std::chrono::milliseconds(100);

// Reads what the server sent on the connection, without waiting: an answer
// ends its sending, the end of the connection closes it.
void take_answer(HeldBody& body) {
  std::array<char, kHeldAnswerChunk> chunk;
  for (;;) {
    const ssize_t n = recv(body.sock, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      body.answer.append(chunk.data(), static_cast<std::size_t>(n));
      body.phase = HeldBody::Phase::kAnswered;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      close(body.sock);
      body.sock = -1;
      if (body.answer.empty()) body.phase = HeldBody::Phase::kClosed;
    }
    return;
  }
}

// Sends the bodies' bytes, all but the last kHeldBackBytes of each: as
// much as each connection takes in turn, or `bytes_per_second` each from
// `start` on; and watches for answers, until `release` or `last_release`;
// then closes every connection. `settled_s`: the seconds from `start` until
// no body was still being sent (negative until then).
void pump_held_bodies(std::vector<HeldBody>& bodies, Clock::time_point start, const std::atomic<bool>& release,
                      Clock::time_point last_release, std::atomic<double>& settled_s,
                      std::size_t bytes_per_second = kAsFastAsTaken) {
  const bool paced = bytes_per_second != kAsFastAsTaken;
  while (!release && Clock::now() < last_release) {
    bool sending = false;
    bool moved = false;
    const auto seconds = static_cast<std::size_t>(seconds_since(start));
    for (HeldBody& body : bodies) {
      if (body.sock < 0) continue;
      const std::size_t heard = body.answer.size();
      take_answer(body);
      moved = moved || body.answer.size() > heard;
      if (body.phase != HeldBody::Phase::kSending) continue;
      const std::size_t to_send = body.body.size() - kHeldBackBytes;
      const std::size_t due = paced ? std::min(to_send, (seconds + 1) * bytes_per_second) : to_send;
      if (body.sent >= due) {
        sending = true;
        continue;
      }
      const ssize_t n = send(body.sock, body.body.data() + body.sent, due - body.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        body.sent += static_cast<std::size_t>(n);
        moved = true;
        if (body.sent == to_send) body.phase = HeldBody::Phase::kHeld;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        take_answer(body);
        if (body.phase == HeldBody::Phase::kSending) {
          close(body.sock);
          body.sock = -1;
          body.phase = HeldBody::Phase::kClosed;
        }
      }
      sending = sending || body.phase == HeldBody::Phase::kSending;
    }
    if (!sending && settled_s < 0) settled_s = seconds_since(start);
    if (paced) {
      std::this_thread::sleep_for(kPacedPumpTick);
    } else if (!moved) {
      std::this_thread::sleep_for(kHeldPumpPause);
    }
  }
  for (HeldBody& body : bodies) {
    if (body.sock >= 0) close(body.sock);
    body.sock = -1;
  }
}

// The status of an answer, and the message of its JSON error body ("" for
// none).
std::pair<int, std::string> answer_status(const std::string& answer) {
  constexpr std::string_view kStatusLineStart = "HTTP/1.1 ";
  constexpr std::size_t kStatusDigits = 3;
  constexpr std::string_view kHeadEnd = "\r\n\r\n";
  if (!answer.starts_with(kStatusLineStart) || answer.size() < kStatusLineStart.size() + kStatusDigits) return {0, ""};
  const int status = std::atoi(answer.substr(kStatusLineStart.size(), kStatusDigits).c_str());
  const std::size_t head_end = answer.find(kHeadEnd);
  if (head_end == std::string::npos) return {status, ""};
  const nlohmann::json error = nlohmann::json::parse(answer.substr(head_end + kHeadEnd.size()), nullptr, false);
  return {status, error.is_object() ? error.value("message", "") : ""};
}

// Counters named `group`_... of the held bodies: their connections, and
// those held back at the end, still being sent, refused 503 (the text
// returned gives each message of those refusals with its count), answered
// otherwise and closed unanswered.
std::string report_held_bodies(benchmark::State& state, const std::string& group, std::span<const HeldBody> bodies) {
  double held = 0;
  double sending = 0;
  double closed = 0;
  double refused = 0;
  double other = 0;
  std::map<std::string, int> refusals;
  for (const HeldBody& body : bodies) {
    if (body.phase == HeldBody::Phase::kHeld) ++held;
    if (body.phase == HeldBody::Phase::kSending) ++sending;
    if (body.phase == HeldBody::Phase::kClosed) ++closed;
    if (body.phase != HeldBody::Phase::kAnswered) continue;
    const auto [status, message] = answer_status(body.answer);
    if (status == kStatusUnavailable) {
      ++refused;
      ++refusals[message];
    } else {
      ++other;
    }
  }
  std::string text;
  for (const auto& [message, count] : refusals) {
    text += "; " + group + " 503 \"" + message + "\" x" + std::to_string(count);
  }
  state.counters[group + "_connections"] = static_cast<double>(bodies.size());
  state.counters[group + "_held"] = held;
  state.counters[group + "_refused_503"] = refused;
  state.counters[group + "_answered_other"] = other;
  state.counters[group + "_sending"] = sending;
  state.counters[group + "_closed"] = closed;
  return text;
}

// Range(0): the addresses the clerk's bodies come from.
void BM_OneClerksBodiesFromManyAddresses(benchmark::State& state) {
  const int addresses = static_cast<int>(state.range(0));
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-held-bodies");
  if (!server) return;
  const int port = server->port();
  bench::fill_ledger(server->state(), bench::kOfficeLedgerDevices);
  const std::string uploader = bench::add_clerk(server->state(), port, kUploaderName, kUploaderPassword);
  const std::string desk = bench::add_clerk(server->state(), port, kDeskName, kDeskPassword);
  if (uploader.empty() || desk.empty()) {
    state.SkipWithError("sign-in failed");
    return;
  }
  const std::string head = post_head(bench::kImportPath, uploader, "application/octet-stream", kHeldBodyBytes);
  const std::string bytes(kHeldBodyBytes, 'x');
  const std::string desk_workbook =
      export_devices_xlsx(bench::ledger_rows(bench::kOfficeLedgerDevices + 1, kDeskImportRows));
  struct DeskAsk {
    const char* name;
    bench::Ask ask;
  };
  const std::vector<DeskAsk> desk_asks = {
      {"list", {bench::kLedgerFirstPagePath, ""}},
      {"export", {bench::kExportPath, ""}},
      {"import", {bench::kImportPath, "", desk_workbook}},
  };

  for (auto _ : state) {
    bench::ServerUse server_use;
    const auto start = Clock::now();
    std::vector<HeldBody> bodies(static_cast<std::size_t>(addresses) * kHeldConnectionsPerAddress);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const int address = static_cast<int>(i) / kHeldConnectionsPerAddress;
      open_held_body(bodies[i], port, uploader_address(address), head, bytes);
    }
    std::atomic<bool> release{false};
    std::atomic<double> settled_s{-1};
    std::thread pump([&] { pump_held_bodies(bodies, start, release, start + kHoldLimit, settled_s); });
    wait_for([&] { return settled_s >= 0; }, kDeskStartLimit);
    const double desk_start_s = seconds_since(start);
    bench::LoopbackGet desk_client(port, kDeskAddress, desk, kDeskTimeout);
    for (const DeskAsk& desk_ask : desk_asks) {
      const auto sent = Clock::now();
      const int status = bench::send_ask(desk_client, desk_ask.ask).status;
      state.counters[std::string(desk_ask.name) + "_ms"] = bench::millis_since(sent);
      state.counters[std::string(desk_ask.name) + "_status"] = status;
    }
    state.counters["desk_start_s"] = desk_start_s;
    std::this_thread::sleep_until(start + kHoldTime);
    release = true;
    pump.join();
    state.SetIterationTime(seconds_since(start));
    bench::report_use(state, server_use.end());

    state.SetLabel(std::to_string(addresses) + " addresses x " + std::to_string(kHeldConnectionsPerAddress) +
                   " imports of one clerk, " + std::to_string(kHeldBodyMib) + " MiB announced, the last KiB held back" +
                   report_held_bodies(state, "flood", bodies));
    state.counters["flood_settled_s"] = settled_s.load();
  }
}

BENCHMARK(BM_OneClerksBodiesFromManyAddresses)
    ->RangeMultiplier(kUploaderAddressesFactor)
    ->Range(1, kMostUploaderAddresses)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A whole answer from a connection of its own: its status (0: none came
// whole before the deadline or the connection ended first), the message of
// its JSON error body, and the time from the connect.
struct Reply {
  int status = 0;
  std::string message;
  double ms = 0;
};

// Whether `answer` holds a whole answer: its head and as many body bytes as
// its Content-Length says.
bool answer_whole(const std::string& answer) {
  constexpr std::string_view kHeadEnd = "\r\n\r\n";
  constexpr std::string_view kLengthHeader = "\r\ncontent-length:";
  constexpr int kDecimal = 10;
  const std::size_t head_end = answer.find(kHeadEnd);
  if (head_end == std::string::npos) return false;
  std::string head = answer.substr(0, head_end);
  std::ranges::transform(head, head.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  const std::size_t at = head.find(kLengthHeader);
  if (at == std::string::npos) return true;
  const std::size_t length = strtoull(head.c_str() + at + kLengthHeader.size(), nullptr, kDecimal);
  return answer.size() - head_end - kHeadEnd.size() >= length;
}

constexpr auto kReplyPollSlice = std::chrono::milliseconds(50);

// Sends `unsent` on `sock` as fast as the server takes it while reading the
// answer, since a server that refuses a body before it is read answers
// while the body is still on its way; until the answer is whole, the
// connection ends or `deadline`. Closes the connection; the time counts
// from `since`.
Reply finish_exchange(int sock, std::string_view unsent, Clock::time_point since, Clock::time_point deadline) {
  std::string answer;
  std::size_t sent = 0;
  std::array<char, kHeldAnswerChunk> chunk;
  while (!answer_whole(answer) && Clock::now() < deadline) {
    pollfd p{sock, POLLIN, 0};
    if (sent < unsent.size() && answer.empty()) p.events |= POLLOUT;
    if (poll(&p, 1, static_cast<int>(kReplyPollSlice.count())) < 0) break;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(sock, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n > 0) {
        answer.append(chunk.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    if ((p.revents & POLLOUT) != 0) {
      const ssize_t n = send(sock, unsent.data() + sent, unsent.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // The server reads no more of it: only its answer may still come.
        sent = unsent.size();
      }
    }
  }
  close(sock);
  Reply reply;
  if (answer_whole(answer)) std::tie(reply.status, reply.message) = answer_status(answer);
  reply.ms = bench::millis_since(since);
  return reply;
}

// `request` from `source` on a connection of its own, waiting for its
// answer at most `limit`.
Reply exchange(int port, const std::string& source, std::string_view request, std::chrono::seconds limit) {
  const auto start = Clock::now();
  const int sock = testing::loopback_connection(port, source.c_str());
  if (sock < 0) return {};
  return finish_exchange(sock, request, start, start + limit);
}

// A GET as the page sends it.
std::string get_request(std::string_view target, std::string_view cookie) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: Norvane\r\nCookie: " +
         std::string(cookie) + "\r\n\r\n";
}

// What a label says of a request that did not succeed: its status and
// message; nothing for a success.
std::string unless_success(const std::string& what, const Reply& reply) {
  constexpr int kFirstFailure = 300;
  if (reply.status > 0 && reply.status < kFirstFailure) return "";
  return "; " + what + " " + std::to_string(reply.status) + " \"" + reply.message + "\"";
}

// The bound of all bodies under way filled by accounts each holding back
// its most (kBoundImportsPerAccount imports of kMaxBodyBytes), alone or
// beside anonymous sign-ins of the largest JSON body, which fill the rest.
constexpr int kBoundImportsPerAccount = static_cast<int>(kMaxBodyBytesPerAccount / kMaxBodyBytes);
constexpr int kAccountsFillingTheBound = static_cast<int>(kMaxBodyBytesInFlight / kMaxBodyBytesPerAccount);
constexpr int kAccountsBesideSignIns = 6;
constexpr int kSignInsFillingTheRest =
    static_cast<int>((kMaxBodyBytesInFlight - kAccountsBesideSignIns * kMaxBodyBytesPerAccount) / kMaxJsonBodyBytes);
constexpr int kNoSignIns = 0;
static_assert(kAccountsFillingTheBound * kMaxBodyBytesPerAccount == kMaxBodyBytesInFlight);
// Every body goes at the slowest pace the server takes, so that it stays as
// long as the server lets it: a sign-in's body lasts kMaxJsonBodyBytes /
// kMinBodyBytesPerSecond seconds, beyond kBoundHoldLimit.
constexpr std::size_t kBoundBodyPace = kMinBodyBytesPerSecond;
constexpr auto kBoundHoldLimit = std::chrono::seconds(120);
static_assert(kMaxJsonBodyBytes / kBoundBodyPace > static_cast<std::size_t>(kBoundHoldLimit.count()));
// The anonymous sign-ins' addresses each keep half their connection cap.
constexpr int kSignInsPerAddress = static_cast<int>(kMaxConnectionsPerAddress / 2);
// How long the bodies are given to fill the bound; a server that counts
// some of them apart is taken to have reached its state once the bytes under
// way stayed put for kBoundSteadyTime.
constexpr auto kBoundFillLimit = std::chrono::seconds(60);
constexpr auto kBoundSteadyTime = std::chrono::seconds(3);
constexpr auto kBoundAskLimit = std::chrono::seconds(30);
constexpr int kBoundSmallImportRows = 50;
constexpr int kBoundLargeImportRows = 1000;
constexpr char kHoldingPrefix[] = "holding-clerk-";
constexpr char kOtherPcName[] = "other-pc";
constexpr char kDeviceClerkName[] = "device-clerk";
constexpr char kSmallImportClerkName[] = "small-import-clerk";
constexpr char kLargeImportClerkName[] = "large-import-clerk";
constexpr char kBoundPassword[] = "Bound-clerk-2024";
constexpr char kDevicesPath[] = "/api/devices";
constexpr std::size_t kBytesPerKib = 1024;

// The holding accounts ask from 127.0.10.1 on, one address each; the
// anonymous sign-ins from 127.0.11.1 on; the others from 127.0.12.1 on.
std::string holder_address(int account) { return "127.0.10." + std::to_string(account + 1); }
std::string anonymous_address(int sign_in) { return "127.0.11." + std::to_string(sign_in / kSignInsPerAddress + 1); }
std::string bystander_address(int ask) { return "127.0.12." + std::to_string(ask + 1); }
static_assert(kSignInsFillingTheRest / kSignInsPerAddress < kHostsPerNet);

// Whether the bodies under way reached `full` within kBoundFillLimit. The
// wait also ends once they stayed put for kBoundSteadyTime.
bool wait_for_bound(const HttpServer& transport, std::uint64_t full) {
  std::uint64_t last = 0;
  auto last_change = Clock::now();
  wait_for(
      [&] {
        const std::uint64_t now = transport.body_bytes_under_way();
        if (now >= full) return true;
        if (now != last) {
          last = now;
          last_change = Clock::now();
          return false;
        }
        return now > 0 && Clock::now() - last_change >= kBoundSteadyTime;
      },
      kBoundFillLimit);
  return transport.body_bytes_under_way() >= full;
}

// Range(0): the accounts holding back their most; range(1): the anonymous
// sign-ins beside them.
void BM_HeldBodiesFillTheBound(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  const int sign_ins = static_cast<int>(state.range(1));
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-bound-bodies");
  if (!server) return;
  const int port = server->port();
  ServerState& server_state = server->state();
  std::vector<std::string> holders;
  for (int a = 0; a < accounts; ++a) holders.push_back(kHoldingPrefix + std::to_string(a + 1));
  std::vector<std::string> names = holders;
  names.insert(names.end(), {kOtherPcName, kDeviceClerkName, kSmallImportClerkName, kLargeImportClerkName});
  bench::add_accounts(server_state, names, kBoundPassword);
  std::vector<std::string> holder_sessions;
  for (const std::string& holder : holders) holder_sessions.push_back(bench::sign_in(port, holder, kBoundPassword));
  const std::string device_clerk = bench::sign_in(port, kDeviceClerkName, kBoundPassword);
  const std::string small_import_clerk = bench::sign_in(port, kSmallImportClerkName, kBoundPassword);
  const std::string large_import_clerk = bench::sign_in(port, kLargeImportClerkName, kBoundPassword);
  if (device_clerk.empty() || small_import_clerk.empty() || large_import_clerk.empty() ||
      std::ranges::count(holder_sessions, "") > 0) {
    state.SkipWithError("sign-in failed");
    return;
  }
  std::vector<std::string> import_heads;
  for (const std::string& session : holder_sessions) {
    import_heads.push_back(post_head(bench::kImportPath, session, "application/octet-stream", kMaxBodyBytes));
  }
  const std::optional<std::string> large_workbook = bench::workbook_of_size(
      bench::ledger_rows(kBoundSmallImportRows + 1, kBoundLargeImportRows), kMaxBodyBytes);
  if (!large_workbook) {
    state.SkipWithError("the rows alone take more than the workbook's size");
    return;
  }
  struct Ask {
    const char* name;
    std::string request;
  };
  const std::vector<Ask> asks = {
      {"sign_in", post_request(bench::kSignInPath, "", "application/json",
                               bench::sign_in_body(kOtherPcName, kBoundPassword))},
      {"add_device", post_request(kDevicesPath, device_clerk, "application/json",
                                  nlohmann::json{{"dev_name", "新到设备"},
                                                 {"location", "前台"},
                                                 {"control_range", "照明"},
                                                 {"phone", "13800000002"}}
                                      .dump())},
      {"import_50", post_request(bench::kImportPath, small_import_clerk, "application/octet-stream",
                                 export_devices_xlsx(bench::ledger_rows(1, kBoundSmallImportRows)))},
      {"import_8mib", post_request(bench::kImportPath, large_import_clerk, "application/octet-stream", *large_workbook)},
      {"list", get_request(bench::kLedgerFirstPagePath, device_clerk)},
  };
  const std::string import_bytes(kMaxBodyBytes, 'x');
  const std::string sign_in_bytes(kMaxJsonBodyBytes, 'x');
  const std::string sign_in_head = post_head(bench::kSignInPath, "", "application/json", kMaxJsonBodyBytes);
  const std::uint64_t announced = static_cast<std::uint64_t>(accounts) * kMaxBodyBytesPerAccount +
                                  static_cast<std::uint64_t>(sign_ins) * kMaxJsonBodyBytes;
  const std::size_t imports = static_cast<std::size_t>(accounts) * kBoundImportsPerAccount;

  for (auto _ : state) {
    bench::ServerUse server_use;
    const auto start = Clock::now();
    std::vector<HeldBody> bodies(imports + static_cast<std::size_t>(sign_ins));
    for (std::size_t i = 0; i < imports; ++i) {
      const int account = static_cast<int>(i) / kBoundImportsPerAccount;
      open_held_body(bodies[i], port, holder_address(account), import_heads[static_cast<std::size_t>(account)],
                     import_bytes);
    }
    for (int i = 0; i < sign_ins; ++i) {
      open_held_body(bodies[imports + static_cast<std::size_t>(i)], port, anonymous_address(i), sign_in_head,
                     sign_in_bytes);
    }
    std::atomic<bool> release{false};
    std::atomic<double> settled_s{-1};
    std::thread pump(
        [&] { pump_held_bodies(bodies, start, release, start + kBoundHoldLimit, settled_s, kBoundBodyPace); });
    const bool full = wait_for_bound(server_state.server, std::min(announced, kMaxBodyBytesInFlight));
    state.counters["bound_full"] = full ? 1 : 0;
    state.counters["filled_s"] = seconds_since(start);
    state.counters["under_way_mib"] =
        static_cast<double>(server_state.server.body_bytes_under_way()) / bench::kBytesPerMib;
    std::string label = std::to_string(accounts) + " accounts x " + std::to_string(kBoundImportsPerAccount) +
                        " imports of " + std::to_string(kHeldBodyMib) + " MiB, " +
                        std::to_string(sign_ins) + " anonymous sign-ins of " +
                        std::to_string(kMaxJsonBodyBytes / kBytesPerKib) + " KiB, held at " +
                        std::to_string(kBoundBodyPace) + " B/s";
    for (std::size_t k = 0; k < asks.size(); ++k) {
      const Reply reply = exchange(port, bystander_address(static_cast<int>(k)), asks[k].request, kBoundAskLimit);
      state.counters[std::string(asks[k].name) + "_status"] = reply.status;
      state.counters[std::string(asks[k].name) + "_ms"] = reply.ms;
      label += unless_success(asks[k].name, reply);
    }
    release = true;
    pump.join();
    state.SetIterationTime(seconds_since(start));
    bench::report_use(state, server_use.end());
    const std::span<const HeldBody> held(bodies);
    label += report_held_bodies(state, "imports", held.first(imports));
    label += report_held_bodies(state, "sign_ins", held.subspan(imports));
    state.SetLabel(label);
  }
}

BENCHMARK(BM_HeldBodiesFillTheBound)
    ->Args({kAccountsFillingTheBound, kNoSignIns})
    ->Args({kAccountsBesideSignIns, kSignInsFillingTheRest})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// One session's own password change sent twice at once, as a double click
// or two tabs send it: the same old password, two new ones.
constexpr int kDoubleChangeRounds = 60;
constexpr char kChangingPrefix[] = "changing-user-";
constexpr char kChangingPassword[] = "Changing-user-2024";
constexpr std::array<const char*, 2> kNewPasswords = {"Changed-first-2024", "Changed-second-2024"};
constexpr char kOwnPasswordPath[] = "/api/users/password";
constexpr auto kChangeLimit = std::chrono::seconds(60);
// Round r's changes come from 127.0.13.(r + 1), so that the login throttle
// counts each round's failed change apart.
std::string changing_address(int round) { return "127.0.13." + std::to_string(round + 1); }
static_assert(kDoubleChangeRounds < kHostsPerNet);

// Range(0): the rounds, each with an account of its own.
void BM_OwnPasswordChangeSentTwice(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-double-change");
  if (!server) return;
  const int port = server->port();
  std::vector<std::string> names;
  for (int r = 0; r < rounds; ++r) names.push_back(kChangingPrefix + std::to_string(r + 1));
  bench::add_accounts(server->state(), names, kChangingPassword);

  for (auto _ : state) {
    double both_ok = 0;
    double one_ok = 0;
    double none_ok = 0;
    double signed_out = 0;
    double served = 0;
    double slowest = 0;
    std::map<int, int> not_ok;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      const std::string session = bench::sign_in(port, names[static_cast<std::size_t>(r)], kChangingPassword);
      if (session.empty()) {
        state.SkipWithError("sign-in failed");
        return;
      }
      std::array<int, kNewPasswords.size()> socks{};
      const auto sent = Clock::now();
      for (std::size_t k = 0; k < kNewPasswords.size(); ++k) {
        const std::string body =
            nlohmann::json{{"old_password", kChangingPassword}, {"new_password", kNewPasswords[k]}}.dump();
        socks[k] = send_whole(port, changing_address(r), post_request(kOwnPasswordPath, session, "application/json", body));
      }
      int oks = 0;
      for (int sock : socks) {
        const Reply reply = sock >= 0 ? finish_exchange(sock, "", sent, sent + kChangeLimit) : Reply{};
        slowest = std::max(slowest, reply.ms);
        if (reply.status == kStatusOk) {
          ++oks;
        } else {
          ++not_ok[reply.status];
        }
      }
      ++(oks == static_cast<int>(kNewPasswords.size()) ? both_ok : oks > 0 ? one_ok : none_ok);
      bench::LoopbackGet client(port, changing_address(r), session, kChangeLimit);
      const int after = client.get(bench::kLedgerFirstPagePath).status;
      if (after == kStatusUnauthorized) ++signed_out;
      if (after == kStatusOk) ++served;
    }
    state.SetIterationTime(seconds_since(start));
    std::string label = std::to_string(rounds) + " rounds of one session's own change sent twice at once";
    for (const auto& [status, count] : not_ok) label += "; " + std::to_string(status) + " x" + std::to_string(count);
    state.SetLabel(label);
    state.counters["rounds"] = rounds;
    state.counters["both_200"] = both_ok;
    state.counters["one_200"] = one_ok;
    state.counters["none_200"] = none_ok;
    state.counters["session_401_after"] = signed_out;
    state.counters["session_200_after"] = served;
    state.counters["change_max_ms"] = slowest;
  }
}

BENCHMARK(BM_OwnPasswordChangeSentTwice)
    ->Arg(kDoubleChangeRounds)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Sign-ins for names no account has, each from an address of its own
// (127.0.7.3 on, after the newcomer's and the clerk's), sent one after
// another while the password checks' queue is full.
struct NoAccountName {
  const char* label;
  std::string name;
};
const std::vector<NoAccountName>& no_account_names() {
  static const std::vector<NoAccountName> names = {
      {"unknown", "nobody-here"},
      {"empty", ""},
      {"too_long", std::string(kMaxUserNameLength + 1, 'a')},
      {"slash", "a/b"},
  };
  return names;
}
constexpr char kNoAccountPassword[] = "No-account-2024";
constexpr auto kNoAccountLimit = std::chrono::seconds(30);
constexpr int kFirstNoAccountHost = 3;
std::string no_account_address(int i) {
  return "127.0." + std::to_string(kSoloNet) + "." + std::to_string(kFirstNoAccountHost + i);
}
constexpr int kQueueOfSignIns = static_cast<int>(kMaxWaitingHashes);
static_assert(kQueueOfSignIns <= (kSoloNet - kAbandonedFirstNet) * kHostsPerNet);

void BM_NoAccountSignInsWithQueueFull(benchmark::State& state) {
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-no-account");
  if (!server) return;
  const int port = server->port();
  const std::vector<std::string> requests = people_sign_ins(server->state(), kQueueOfSignIns);
  SharedPlaces& places = password_places();
  const std::vector<std::string> busy_holders = busy_password_holders();

  for (auto _ : state) {
    if (!wait_for([&] { return places_quiet(places); }, kStateLimit) || !hold_places(places, busy_holders)) {
      state.SkipWithError("the password checks are not free for the benchmark");
      return;
    }
    const auto [socks, refused] = park_sign_ins(port, places, requests);
    state.counters["queue_parked"] = static_cast<double>(places.waiting());
    state.counters["queue_refused_503"] = refused;
    std::string label = std::to_string(kQueueOfSignIns) + " right sign-ins parked, every computation held";
    const auto start = Clock::now();
    const auto& names = no_account_names();
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string request = post_request(bench::kSignInPath, "", "application/json",
                                               bench::sign_in_body(names[k].name, kNoAccountPassword));
      const Reply reply = exchange(port, no_account_address(static_cast<int>(k)), request, kNoAccountLimit);
      state.counters[std::string(names[k].label) + "_status"] = reply.status;
      state.counters[std::string(names[k].label) + "_ms"] = reply.ms;
      label += "; " + std::string(names[k].label) + " " + std::to_string(reply.status) + " \"" + reply.message + "\"";
    }
    state.SetIterationTime(seconds_since(start));
    state.SetLabel(label);
    close_all(socks);
    wait_for([&] { return places.waiting() == 0; }, kWithdrawLimit);
    release_places(places, busy_holders);
    wait_for([&] { return places_quiet(places); }, kStateLimit);
  }
}

BENCHMARK(BM_NoAccountSignInsWithQueueFull)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::bench::run_benchmarks(argc, argv, "abuse_bench", norvane::g_cpus); }
