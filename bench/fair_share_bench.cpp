// How the server's two scarce places are shared between client computers
// when some of them keep those places full: the password checks of the
// sign-ins, and the heavy work (exports, printed cards, the import
// template, backups). Each case starts a server of its own (bench/server_dir.h)
// and plays every computer from a source address of its own in 127.0.0.0/8
// (bench/loopback_get.h); the server, in its local mode, counts every such
// address but 127.0.0.1 as a computer of the network (login throttle,
// per-address connection cap), as it would count a computer of the office.
//
//  - BM_RightSignInFlood/pcs/connections: `pcs` computers (127.0.0.2 on)
//    each loop sign-ins of one clerk's account with its right password on
//    `connections` kept-alive connections, taking no pause after a refusal.
//    The throttle counts no right password and the account's lock-out only
//    wrong ones, so nothing stops them. After kFloodHeadStart another
//    computer, with an account of its own, signs in once every
//    kDeskPauseMin to kDeskPauseMax (drawn from kDeskSeed, the same moments
//    every run) for kSignInSeconds, waiting for each answer. Counters: that
//    computer's sign-ins asked, answered 200, 503 and otherwise, the median,
//    90th percentile and slowest of its 200s (0 without any); the flooders'
//    answers 200 and not, their 200s a second and those of the computer
//    served least.
//  - BM_HeavyWorkFlood/clerks/connections: a ledger of kLedgerDevices
//    devices; `clerks` clerks (own accounts, own addresses) each loop
//    exports and printed cards (every other connection the one, then the
//    other) on `connections` kept-alive connections. After kFloodHeadStart
//    another clerk asks, one after another, for an export, the printed
//    cards and the import template in turn, one every kHeavyPauseMin to
//    kHeavyPauseMax (drawn from kDeskSeed), waiting for each answer, for
//    kHeavySeconds; kBackupAfter into that the administrator (the local
//    session of 127.0.0.1) makes a backup. Counters: that clerk's requests
//    asked, answered 200, 503 and otherwise, its 200s by kind, the median,
//    90th percentile and slowest of its 200s (0 without any); the backup's
//    status and time; the flooders' answers as above.
//
// NORVANE_BENCH_SERVER_CPUS (taskset's list form, e.g. "0-1") keeps every
// thread of the servers on those CPUs and the clients' threads on the
// others (bench/server_cpus.h). All traffic stays on 127.0.0.0/8; every
// request loop is bounded in time and in count.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_get.h"
#include "bench/office_load.h"
#include "bench/server_cpus.h"
#include "bench/server_dir.h"
#include "core/audit.h"
#include "core/http_status.h"
#include "ledger/device_service.h"
#include "ledger/user_service.h"
#include "server/server_state.h"

namespace norvane {
namespace {

using bench::Answers;
using bench::Ask;
using bench::Clock;
using bench::Flood;
using bench::host_address;
using bench::kMaxLoopRequests;
using bench::percentile;
using bench::Seat;
using bench::seconds_since;

// Flooding computer p asks from 127.0.0.(kFirstFloodHost + p); the other
// computer from the address after the last flooder's.
constexpr int kFirstFloodHost = 2;
constexpr int kMaxFloodPcs = 5;
constexpr int kDeskHost = kFirstFloodHost + kMaxFloodPcs;
// The connections of a flooder: a browser's few, a script's several, and
// the most: as many as a client address may hold, less a couple.
constexpr int kFewConnections = 4;
constexpr int kSeveralConnections = 8;
constexpr int kMostConnections = 30;
static_assert(kMostConnections < static_cast<int>(kMaxConnectionsPerAddress));

// The administrator's account of a first start, past its first password
// change (a password of its own) so that it may make backups.
constexpr char kAdminName[] = "root";
constexpr char kAdminPassword[] = "Admin-pass-2024";
constexpr char kFloodClerk[] = "flood-clerk";
constexpr char kFloodPassword[] = "Flood-clerk-2024";
constexpr char kDeskClerk[] = "desk-clerk";
constexpr char kDeskPassword[] = "Desk-clerk-2024";
constexpr char kHeavyClerkPrefix[] = "heavy-clerk-";
constexpr char kHeavyPassword[] = "Heavy-clerk-2024";

// The flood's time to fill the places before the other computer asks.
constexpr auto kFloodHeadStart = std::chrono::seconds(1);
constexpr auto kSignInSeconds = std::chrono::seconds(15);
constexpr auto kDeskPauseMin = std::chrono::milliseconds(500);
constexpr auto kDeskPauseMax = std::chrono::milliseconds(1000);
// The other computer's moments are drawn from it, so that every run, before
// and after a change, asks at the same ones.
constexpr unsigned kDeskSeed = 20240527;

constexpr int kLedgerDevices = 2000;
constexpr int kMaxHeavyClerks = 3;
constexpr auto kHeavySeconds = std::chrono::seconds(20);
constexpr auto kHeavyPauseMin = std::chrono::milliseconds(1000);
constexpr auto kHeavyPauseMax = std::chrono::milliseconds(2000);
constexpr auto kBackupAfter = std::chrono::seconds(10);
constexpr char kExportPath[] = "/api/devices/export";
constexpr char kPrintPath[] = "/api/print/cards";
constexpr char kTemplatePath[] = "/api/devices/template";
constexpr char kBackupPath[] = "/api/system/backup";
constexpr char kEmptyJson[] = "{}";

constexpr auto kRequestTimeout = std::chrono::seconds(120);
constexpr double kMedian = 0.5;
constexpr double kPercentile90 = 0.9;

// Where the servers' threads run and where the clients' do
// (bench/server_cpus.h); read before the first thread starts.
bench::CpuSplit g_cpus;

// The moments a computer asks at, each a pause drawn between the bounds
// after the one before; an answer that came late lets the moments it
// covered pass, so the computer asks at once but never twice in a row.
class Moments {
 public:
  Moments(Clock::time_point start, std::chrono::milliseconds least, std::chrono::milliseconds most)
      : moment_(start), pause_(static_cast<int>(least.count()), static_cast<int>(most.count())) {}

  Clock::time_point next() {
    moment_ = std::max(moment_ + std::chrono::milliseconds(pause_(draw_)), Clock::now());
    return moment_;
  }

 private:
  Clock::time_point moment_;
  std::mt19937 draw_{kDeskSeed};
  std::uniform_int_distribution<int> pause_;
};

// The 200s of one computer, the time taken and the flood's answers as
// counters.
void report(benchmark::State& state, Answers answers, const Flood::Totals& flood, double seconds) {
  std::sort(answers.ok_millis.begin(), answers.ok_millis.end());
  state.counters["asked"] = static_cast<double>(answers.millis.size());
  state.counters["answered_200"] = static_cast<double>(answers.ok_millis.size());
  state.counters["answered_503"] = static_cast<double>(answers.busy);
  state.counters["answered_other"] = static_cast<double>(answers.not_ok - answers.busy);
  state.counters["ok_p50_ms"] = percentile(answers.ok_millis, kMedian);
  state.counters["ok_p90_ms"] = percentile(answers.ok_millis, kPercentile90);
  state.counters["ok_max_ms"] = answers.ok_millis.empty() ? 0 : answers.ok_millis.back();
  state.counters["flood_200"] = static_cast<double>(flood.ok);
  state.counters["flood_not_200"] = static_cast<double>(flood.unavailable + flood.other);
  state.counters["flood_200_per_s"] = static_cast<double>(flood.ok) / seconds;
  state.counters["least_flooder_200_per_s"] = static_cast<double>(flood.least_ok) / seconds;
}

// Range(0): the flooding computers; range(1): the connections of each.
void BM_RightSignInFlood(benchmark::State& state) {
  const int pcs = static_cast<int>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  state.SetLabel(std::to_string(pcs) + " PC(s) x " + std::to_string(connections) +
                 " connections of right sign-ins; another PC signs in every " +
                 std::to_string(kDeskPauseMin.count()) + "-" + std::to_string(kDeskPauseMax.count()) + " ms");
  auto server = bench::start_server_on(g_cpus.server, "norvane-sign-in-share");
  if (!server->ok()) {
    state.SkipWithError(server->error().c_str());
    return;
  }
  bench::add_account(server->state(), kFloodClerk, kFloodPassword);
  bench::add_account(server->state(), kDeskClerk, kDeskPassword);
  std::vector<Seat> flooders;
  for (int p = 0; p < pcs; ++p) flooders.push_back({host_address(kFirstFloodHost + p), ""});
  const Ask flood_sign_in{bench::kSignInPath, bench::sign_in_body(kFloodClerk, kFloodPassword)};
  const Ask desk_sign_in{bench::kSignInPath, bench::sign_in_body(kDeskClerk, kDeskPassword)};

  Answers desk;
  Flood::Totals flood_answers;
  double seconds = 0;
  for (auto _ : state) {
    Flood flood(server->port(), flooders, connections, {flood_sign_in}, kRequestTimeout);
    std::this_thread::sleep_for(kFloodHeadStart);
    bench::LoopbackGet client(server->port(), host_address(kDeskHost), "", kRequestTimeout);
    const auto start = Clock::now();
    Moments moments(start, kDeskPauseMin, kDeskPauseMax);
    for (long n = 0; n < kMaxLoopRequests; ++n) {
      const auto moment = moments.next();
      if (moment - start >= kSignInSeconds) break;
      std::this_thread::sleep_until(moment);
      bench::timed_send(client, desk_sign_in, desk);
    }
    flood.stop();
    seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    flood_answers = flood.totals();
  }
  report(state, std::move(desk), flood_answers, seconds);
}
BENCHMARK(BM_RightSignInFlood)
    ->ArgsProduct({{1, 2, 3, kMaxFloodPcs}, {kFewConnections, kSeveralConnections, kMostConnections}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The clerks of the heavy work: the flooders first, the other clerk last.
std::string heavy_clerk(int clerk) { return kHeavyClerkPrefix + std::to_string(clerk + 1); }

// A request of the other clerk and the name of its counter of 200s.
struct DeskAsk {
  std::string counter;
  Ask ask;
};

// The other clerk's requests, asked in turn.
const std::vector<DeskAsk>& desk_heavy_asks() {
  static const std::vector<DeskAsk> asks = {
      {"export_200", {kExportPath, ""}}, {"cards_200", {kPrintPath, ""}}, {"template_200", {kTemplatePath, ""}}};
  return asks;
}

void fill_ledger(ServerState& state) {
  std::vector<std::vector<std::string>> rows = {{"设备名称", "位置", "控制范围", "维护电话"}};
  for (int i = 1; i <= kLedgerDevices; ++i) {
    rows.push_back({"设备" + std::to_string(i), "楼层" + std::to_string(i % 30), "照明", "13800000001"});
  }
  state.device_service->import_rows(rows, AuditContext{});
}

// Range(0): the flooding clerks; range(1): the connections of each.
void BM_HeavyWorkFlood(benchmark::State& state) {
  const int clerks = static_cast<int>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  state.SetLabel(std::to_string(clerks) + " clerk(s) x " + std::to_string(connections) +
                 " connections of exports and cards; another clerk's export, cards, template in turn, " +
                 std::to_string(kLedgerDevices) + " devices");
  auto server = bench::start_server_on(g_cpus.server, "norvane-heavy-share");
  if (!server->ok()) {
    state.SkipWithError(server->error().c_str());
    return;
  }
  ServerState& server_state = server->state();
  fill_ledger(server_state);
  server_state.user_service->complete_forced_change(kAdminName, kAdminPassword);
  const int port = server->port();
  const std::string admin = bench::local_session(server_state, port);
  std::vector<Seat> flooders;
  for (int c = 0; c < clerks; ++c) {
    flooders.push_back({host_address(kFirstFloodHost + c), bench::add_clerk(server_state, port, heavy_clerk(c), kHeavyPassword)});
  }
  const std::string desk_session = bench::add_clerk(server_state, port, heavy_clerk(kMaxHeavyClerks), kHeavyPassword);
  if (admin.empty() || desk_session.empty() ||
      std::ranges::any_of(flooders, [](const Seat& seat) { return seat.session.empty(); })) {
    state.SkipWithError("sign-in failed");
    return;
  }

  std::vector<Answers> by_kind(desk_heavy_asks().size());
  Flood::Totals flood_answers;
  int backup_status = 0;
  double backup_ms = 0;
  double seconds = 0;
  for (auto _ : state) {
    Flood flood(port, flooders, connections, {{kExportPath, ""}, {kPrintPath, ""}}, kRequestTimeout);
    std::this_thread::sleep_for(kFloodHeadStart);
    const auto start = Clock::now();
    std::thread administrator([&] {
      bench::LoopbackGet client(port, "", admin, kRequestTimeout);
      std::this_thread::sleep_until(start + kBackupAfter);
      const auto asked = Clock::now();
      backup_status = client.post(kBackupPath, kEmptyJson).status;
      backup_ms = bench::millis_since(asked);
    });
    bench::LoopbackGet client(port, host_address(kDeskHost), desk_session, kRequestTimeout);
    Moments moments(start, kHeavyPauseMin, kHeavyPauseMax);
    for (long n = 0; n < kMaxLoopRequests; ++n) {
      const auto moment = moments.next();
      if (moment - start >= kHeavySeconds) break;
      std::this_thread::sleep_until(moment);
      const std::size_t kind = static_cast<std::size_t>(n) % desk_heavy_asks().size();
      bench::timed_send(client, desk_heavy_asks()[kind].ask, by_kind[kind]);
    }
    administrator.join();
    flood.stop();
    seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    flood_answers = flood.totals();
  }
  Answers desk;
  for (const Answers& kind : by_kind) desk.add(kind);
  report(state, std::move(desk), flood_answers, seconds);
  for (std::size_t kind = 0; kind < by_kind.size(); ++kind) {
    state.counters[desk_heavy_asks()[kind].counter] = static_cast<double>(by_kind[kind].ok_millis.size());
  }
  state.counters["backup_status"] = backup_status;
  state.counters["backup_ms"] = backup_ms;
}
BENCHMARK(BM_HeavyWorkFlood)
    ->ArgsProduct({{2, kMaxHeavyClerks}, {kFewConnections, kMostConnections}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  if (!norvane::bench::start_benchmarks(argc, argv, "fair_share_bench", norvane::g_cpus)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
