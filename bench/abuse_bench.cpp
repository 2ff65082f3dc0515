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
// NORVANE_BENCH_SERVER_CPUS (taskset's list form, e.g. "0-1") keeps every
// thread of the servers on those CPUs and the clients' threads on the
// others (bench/server_cpus.h).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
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
#include <string>
#include <string_view>
#include <thread>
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
#include "ledger/xlsx_writer.h"
#include "platform/platform.h"
#include "server/http_server.h"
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
  auto server = bench::start_server_on(g_cpus.server, "norvane-abuse-bench");
  if (!server->ok()) {
    state.SkipWithError(server->error().c_str());
    return;
  }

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
  auto server = bench::start_server_on(g_cpus.server, "norvane-slow-body-bench");
  if (!server->ok()) {
    state.SkipWithError(server->error().c_str());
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
  auto server = bench::start_server_on(g_cpus.server, "norvane-unread-font-bench");
  if (!server->ok()) {
    state.SkipWithError(server->error().c_str());
    return;
  }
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

void BM_AbandonedSignIns(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  auto server = bench::start_server_on(g_cpus.server, "norvane-abandoned-sign-in");
  if (!server->ok()) {
    state.SkipWithError(server->error().c_str());
    return;
  }
  ServerState& server_state = server->state();
  for (int i = 0; i < people; i += kSignInsPerAccount) {
    bench::add_account(server_state, abandoned_account(i), kAbandonedPassword);
  }
  bench::add_account(server_state, kNewcomerName, kNewcomerPassword);
  SharedPlaces& places = password_places();
  const std::vector<std::string> busy_holders = busy_password_holders();
  std::vector<std::string> requests;
  for (int i = 0; i < people; ++i) {
    requests.push_back(post_request(bench::kSignInPath, "", "application/json",
                                    bench::sign_in_body(abandoned_account(i), kAbandonedPassword)));
  }
  const std::string rows_query =
      std::string("SELECT count(*) FROM audit_log WHERE action = 'login' AND actor LIKE '") + kAbandonedPrefix + "%'";

  for (auto _ : state) {
    const auto [alone_status, alone_time] = newcomer_sign_in(server->port());
    if (alone_status != kStatusOk || !wait_for([&] { return places_quiet(places); }, kStateLimit) ||
        !hold_places(places, busy_holders)) {
      state.SkipWithError("the password checks are not free for the benchmark");
      return;
    }

    std::vector<int> socks;
    for (int i = 0; i < people; ++i) socks.push_back(send_whole(server->port(), abandoned_address(i), requests[i]));
    std::vector<bool> heard(socks.size(), false);
    double refused = 0;
    double unanswered = 0;
    wait_for(
        [&] {
          unanswered = 0;
          for (std::size_t i = 0; i < socks.size(); ++i) {
            if (socks[i] >= 0 && !heard[i] && heard_back(socks[i])) {
              heard[i] = true;
              refused += refused_busy(socks[i]) ? 1 : 0;
            }
            if (socks[i] >= 0 && !heard[i]) ++unanswered;
          }
          return static_cast<double>(places.waiting()) >= unanswered;
        },
        kStateLimit);
    const double parked = static_cast<double>(places.waiting());
    for (int sock : socks) {
      if (sock >= 0) close(sock);
    }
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
  auto server = bench::start_server_on(g_cpus.server, "norvane-abandoned-import");
  if (!server->ok()) {
    state.SkipWithError(server->error().c_str());
    return;
  }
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

// One connection of the uploader: where its body stands, and the answer
// the server gave it, if any.
struct HeldBody {
  enum class Phase { kSending, kHeld, kAnswered, kClosed };
  int sock = -1;
  Phase phase = Phase::kClosed;
  std::size_t sent = 0;
  std::string answer;
};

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

// Sends the bodies' bytes, as much as each connection takes in turn, all
// but the last kHeldBackBytes of each, and watches for answers, until
// `release` or `last_release`; then closes every connection. `settled_s`:
// the seconds from `start` until no body was still being sent (negative
// until then).
void pump_held_bodies(std::vector<HeldBody>& bodies, const std::string& bytes, Clock::time_point start,
                      const std::atomic<bool>& release, Clock::time_point last_release,
                      std::atomic<double>& settled_s) {
  const std::size_t to_send = bytes.size() - kHeldBackBytes;
  while (!release && Clock::now() < last_release) {
    bool sending = false;
    bool moved = false;
    for (HeldBody& body : bodies) {
      if (body.sock < 0) continue;
      const std::size_t heard = body.answer.size();
      take_answer(body);
      moved = moved || body.answer.size() > heard;
      if (body.phase != HeldBody::Phase::kSending) continue;
      const ssize_t n = send(body.sock, bytes.data() + body.sent, to_send - body.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    if (!moved) std::this_thread::sleep_for(kHeldPumpPause);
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

// Range(0): the addresses the clerk's bodies come from.
void BM_OneClerksBodiesFromManyAddresses(benchmark::State& state) {
  const int addresses = static_cast<int>(state.range(0));
  auto server = bench::start_server_on(g_cpus.server, "norvane-held-bodies");
  if (!server->ok()) {
    state.SkipWithError(server->error().c_str());
    return;
  }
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
      HeldBody& body = bodies[i];
      const int address = static_cast<int>(i) / kHeldConnectionsPerAddress;
      body.sock = testing::loopback_connection(port, uploader_address(address).c_str());
      if (body.sock < 0) continue;
      body.phase = send(body.sock, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())
                       ? HeldBody::Phase::kSending
                       : HeldBody::Phase::kClosed;
    }
    std::atomic<bool> release{false};
    std::atomic<double> settled_s{-1};
    std::thread pump([&] { pump_held_bodies(bodies, bytes, start, release, start + kHoldLimit, settled_s); });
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
    std::string label = std::to_string(addresses) + " addresses x " + std::to_string(kHeldConnectionsPerAddress) +
                        " imports of one clerk, " + std::to_string(kHeldBodyMib) +
                        " MiB announced, the last KiB held back";
    for (const auto& [message, count] : refusals) label += "; 503 \"" + message + "\" x" + std::to_string(count);
    state.SetLabel(label);
    state.counters["flood_connections"] = static_cast<double>(bodies.size());
    state.counters["flood_held"] = held;
    state.counters["flood_refused_503"] = refused;
    state.counters["flood_answered_other"] = other;
    state.counters["flood_sending"] = sending;
    state.counters["flood_closed"] = closed;
    state.counters["flood_settled_s"] = settled_s.load();
  }
}

BENCHMARK(BM_OneClerksBodiesFromManyAddresses)
    ->RangeMultiplier(kUploaderAddressesFactor)
    ->Range(1, kMostUploaderAddresses)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::bench::run_benchmarks(argc, argv, "abuse_bench", norvane::g_cpus); }
