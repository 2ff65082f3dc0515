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
//    every run) for kSignInSeconds, waiting for each answer.
//  - BM_WrongSignInFlood/addresses/connections: the same beside `addresses`
//    computers that each loop sign-ins with a wrong password on
//    `connections` connections, every address under a name of its own that
//    no account has: the server checks the password of an unknown name as
//    it checks a known one's, and a name shared by all would be blocked
//    after its first few failures, sparing every check after them. The
//    throttle blocks an address (and its name) once it failed
//    max_failures times within its window, so each address costs that many
//    checks, and is answered 429 without one afterwards.
//    Counters of both: the other computer's sign-ins asked, answered 200,
//    503 and otherwise, the shares of them answered 200 and answered 200
//    within kPromptMillis, the median, 90th percentile and slowest of its
//    200s (0 without any) and the slowest of all its answers; the flooders'
//    answers 200, 503 and not 200, their 200s a second and those of the
//    computer served least.
//  - BM_HeavyWorkFlood/clerks/connections: a ledger of
//    kOfficeLedgerDevices devices (bench/office_load.h); `clerks` clerks (own accounts, own addresses) each loop
//    exports and printed cards (every other connection the one, then the
//    other) on `connections` kept-alive connections. After kFloodHeadStart
//    another clerk asks, one after another, for an export, the printed
//    cards and the import template in turn, one every kHeavyPauseMin to
//    kHeavyPauseMax (drawn from kDeskSeed), waiting for each answer, for
//    kHeavySeconds; kBackupAfter into that the administrator (the local
//    session of 127.0.0.1) makes a backup.
//  - BM_ExportFloodWithBackups/clerks/connections: the same with the clerks
//    looping exports alone, and the administrator making a backup every
//    kBackupEvery from kBackupEvery into the other clerk's requests on.
//    Counters of both: that clerk's requests as the other computer's
//    sign-ins above, its 200s by kind; the backups asked, answered 201, the
//    status of each (backup_1_status on) and the slowest; the flooders'
//    answers as above.
// Every case also reports what the server used (bench/office_load.h,
// ServerUse) from the flood's start to its end: its threads then, at their
// most and at the end, and the resident memory then and at its peak.
//
// NORVANE_BENCH_SERVER_CPUS (taskset's list form, e.g. "0-1") keeps every
// thread of the servers on those CPUs and the clients' threads on the
// others (bench/server_cpus.h). All traffic stays on 127.0.0.0/8; every
// request loop is bounded in time and in count.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_get.h"
#include "bench/office_load.h"
#include "bench/server_cpus.h"
#include "bench/server_dir.h"
#include "core/http_status.h"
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
using bench::kMedian;
using bench::kPercentile90;
using bench::percentile;
using bench::Seat;
using bench::seconds_since;
using bench::ServerUse;

// Flooding computer p asks from 127.0.0.(kFirstFloodHost + p); the other
// computer from the address after the last flooder's.
constexpr int kFirstFloodHost = 2;
constexpr int kMaxRightFloodPcs = 10;
// The computers of the wrong passwords: many more than the office's, as a
// scan of its network would bring.
constexpr int kWrongPasswordAddresses = 40;
constexpr int kMaxFloodPcs = std::max(kMaxRightFloodPcs, kWrongPasswordAddresses);
constexpr int kDeskHost = kFirstFloodHost + kMaxFloodPcs;
// The connections of a flooder: a script's one, a browser's few, a script's
// several, and the most: as many as a client address may hold, less a
// couple.
constexpr int kOneConnection = 1;
constexpr int kFewConnections = 4;
constexpr int kSeveralConnections = 8;
constexpr int kMostConnections = 30;
static_assert(kMostConnections < static_cast<int>(kMaxConnectionsPerAddress));
// A scan's connections to each computer it finds.
constexpr int kWrongPasswordConnections = 2;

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
// The wrong sign-ins: the name of address h is kGuessPrefix + h.
constexpr char kGuessPrefix[] = "guess-";
constexpr char kWrongPassword[] = "Wrong-pass-2024";

// The flood's time to fill the places before the other computer asks.
constexpr auto kFloodHeadStart = std::chrono::seconds(1);
constexpr auto kSignInSeconds = std::chrono::seconds(15);
constexpr auto kDeskPauseMin = std::chrono::milliseconds(500);
constexpr auto kDeskPauseMax = std::chrono::milliseconds(1000);
// The other computer's moments are drawn from it, so that every run, before
// and after a change, asks at the same ones.
constexpr unsigned kDeskSeed = 20240527;
// An answer a person waits for without wondering whether it comes.
constexpr double kPromptMillis = 1000;

constexpr int kMaxHeavyClerks = 4;
constexpr auto kHeavySeconds = std::chrono::seconds(20);
constexpr auto kHeavyPauseMin = std::chrono::milliseconds(1000);
constexpr auto kHeavyPauseMax = std::chrono::milliseconds(2000);
constexpr auto kBackupAfter = std::chrono::seconds(10);
constexpr auto kBackupEvery = std::chrono::seconds(3);
constexpr char kEmptyJson[] = "{}";

constexpr auto kRequestTimeout = std::chrono::seconds(120);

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

// Calls ask(n), n counting from 0, at the moments drawn between `least` and
// `most` from `start` on, until `length` has passed.
template <typename AskAt>
void ask_at_moments(Clock::time_point start, std::chrono::milliseconds least, std::chrono::milliseconds most,
                    std::chrono::seconds length, AskAt ask) {
  Moments moments(start, least, most);
  for (long n = 0; n < kMaxLoopRequests; ++n) {
    const auto moment = moments.next();
    if (moment - start >= length) break;
    std::this_thread::sleep_until(moment);
    ask(n);
  }
}

// The answers of one computer, the time taken and the flood's answers as
// counters.
void report(benchmark::State& state, Answers answers, const Flood::Totals& flood, double seconds) {
  std::sort(answers.ok_millis.begin(), answers.ok_millis.end());
  const double asked = static_cast<double>(answers.millis.size());
  const auto prompt = std::upper_bound(answers.ok_millis.begin(), answers.ok_millis.end(), kPromptMillis);
  state.counters["asked"] = asked;
  state.counters["answered_200"] = static_cast<double>(answers.ok_millis.size());
  state.counters["answered_503"] = static_cast<double>(answers.busy);
  state.counters["answered_other"] = static_cast<double>(answers.not_ok - answers.busy);
  state.counters["share_200"] = asked > 0 ? static_cast<double>(answers.ok_millis.size()) / asked : 0;
  state.counters["share_200_within_1s"] =
      asked > 0 ? static_cast<double>(prompt - answers.ok_millis.begin()) / asked : 0;
  state.counters["ok_p50_ms"] = percentile(answers.ok_millis, kMedian);
  state.counters["ok_p90_ms"] = percentile(answers.ok_millis, kPercentile90);
  state.counters["ok_max_ms"] = answers.ok_millis.empty() ? 0 : answers.ok_millis.back();
  state.counters["max_ms"] = answers.millis.empty() ? 0 : *std::ranges::max_element(answers.millis);
  state.counters["flood_200"] = static_cast<double>(flood.ok);
  state.counters["flood_503"] = static_cast<double>(flood.unavailable);
  state.counters["flood_not_200"] = static_cast<double>(flood.unavailable + flood.other);
  state.counters["flood_200_per_s"] = static_cast<double>(flood.ok) / seconds;
  state.counters["least_flooder_200_per_s"] = static_cast<double>(flood.least_ok) / seconds;
}

// The server of a sign-in flood with the other computer's account; null
// once the case is skipped.
std::unique_ptr<bench::BenchServer> start_sign_in_server(benchmark::State& state) {
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-sign-in-share");
  if (!server) return nullptr;
  bench::add_account(server->state(), kDeskClerk, kDeskPassword);
  return server;
}

// The other computer's sign-ins while `flooders` loop theirs (`asks`, for a
// seat without requests of its own) on `connections` connections each;
// `label` tells what the flooders ask.
void run_sign_in_flood(benchmark::State& state, const std::string& label, int port, const std::vector<Seat>& flooders,
                       int connections, const std::vector<Ask>& asks) {
  state.SetLabel(std::to_string(flooders.size()) + " PC(s) x " + std::to_string(connections) + " connections of " +
                 label + "; another PC signs in every " + std::to_string(kDeskPauseMin.count()) + "-" +
                 std::to_string(kDeskPauseMax.count()) + " ms");
  const Ask desk_sign_in{bench::kSignInPath, bench::sign_in_body(kDeskClerk, kDeskPassword)};
  Answers desk;
  Flood::Totals flood_answers;
  ServerUse::Figures use;
  double seconds = 0;
  for (auto _ : state) {
    ServerUse server_use;
    Flood flood(port, flooders, connections, asks, kRequestTimeout);
    std::this_thread::sleep_for(kFloodHeadStart);
    bench::LoopbackGet client(port, host_address(kDeskHost), "", kRequestTimeout);
    const auto start = Clock::now();
    ask_at_moments(start, kDeskPauseMin, kDeskPauseMax, kSignInSeconds,
                   [&](long) { bench::timed_send(client, desk_sign_in, desk); });
    flood.stop();
    seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    flood_answers = flood.totals();
    use = server_use.end();
  }
  report(state, std::move(desk), flood_answers, seconds);
  bench::report_use(state, use);
}

// Range(0): the flooding computers; range(1): the connections of each.
void BM_RightSignInFlood(benchmark::State& state) {
  const int pcs = static_cast<int>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  const auto server = start_sign_in_server(state);
  if (!server) return;
  bench::add_account(server->state(), kFloodClerk, kFloodPassword);
  std::vector<Seat> flooders;
  for (int p = 0; p < pcs; ++p) flooders.push_back({host_address(kFirstFloodHost + p), ""});
  run_sign_in_flood(state, "right sign-ins of one account", server->port(), flooders, connections,
                    {{bench::kSignInPath, bench::sign_in_body(kFloodClerk, kFloodPassword)}});
}
BENCHMARK(BM_RightSignInFlood)
    ->ArgsProduct({{1, 2, 3}, {kFewConnections, kSeveralConnections, kMostConnections}})
    ->ArgsProduct({{4, 5, kMaxRightFloodPcs}, {kOneConnection, kFewConnections, kMostConnections}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Range(0): the computers of the wrong passwords; range(1): the connections
// of each.
void BM_WrongSignInFlood(benchmark::State& state) {
  const int addresses = static_cast<int>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  const auto server = start_sign_in_server(state);
  if (!server) return;
  std::vector<Seat> flooders;
  for (int p = 0; p < addresses; ++p) {
    const int host = kFirstFloodHost + p;
    const std::string guess = kGuessPrefix + std::to_string(host);
    flooders.push_back({host_address(host), "", {{bench::kSignInPath, bench::sign_in_body(guess, kWrongPassword)}}});
  }
  run_sign_in_flood(state, "wrong passwords, under a name of its own each", server->port(), flooders, connections,
                    {});
}
BENCHMARK(BM_WrongSignInFlood)
    ->Args({kWrongPasswordAddresses, kWrongPasswordConnections})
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
      {"export_200", {bench::kExportPath, ""}},
      {"cards_200", {bench::kPrintPath, ""}},
      {"template_200", {bench::kTemplatePath, ""}},
  };
  return asks;
}

// When the administrator makes backups: `first` into the other clerk's
// requests, then every `every` while they last.
struct BackupPlan {
  std::chrono::seconds first;
  std::chrono::seconds every;
};

// The administrator's backups: each one's status and time.
struct Backups {
  std::vector<int> statuses;
  std::vector<double> millis;
};

// Makes the backups of `plan` from `start` on.
Backups make_backups(int port, const std::string& admin, Clock::time_point start, const BackupPlan& plan) {
  Backups backups;
  bench::LoopbackGet client(port, "", admin, kRequestTimeout);
  auto moment = start + plan.first;
  for (long n = 0; n < kMaxLoopRequests && moment - start < kHeavySeconds; ++n, moment += plan.every) {
    std::this_thread::sleep_until(moment);
    const auto asked = Clock::now();
    backups.statuses.push_back(client.post(bench::kBackupPath, kEmptyJson).status);
    backups.millis.push_back(bench::millis_since(asked));
  }
  return backups;
}

void report_backups(benchmark::State& state, const Backups& backups) {
  state.counters["backups"] = static_cast<double>(backups.statuses.size());
  state.counters["backups_201"] = static_cast<double>(std::ranges::count(backups.statuses, kStatusCreated));
  state.counters["backup_max_ms"] = backups.millis.empty() ? 0 : *std::ranges::max_element(backups.millis);
  for (std::size_t b = 0; b < backups.statuses.size(); ++b) {
    state.counters["backup_" + std::to_string(b + 1) + "_status"] = backups.statuses[b];
  }
}

// The other clerk's requests and the administrator's backups of `plan`
// while `clerks` clerks loop `flood_asks` on `connections` connections
// each.
void run_heavy_flood(benchmark::State& state, int clerks, int connections, const std::vector<Ask>& flood_asks,
                     const BackupPlan& plan) {
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-heavy-share");
  if (!server) return;
  ServerState& server_state = server->state();
  bench::fill_ledger(server_state, bench::kOfficeLedgerDevices);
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
  Backups backups;
  ServerUse::Figures use;
  double seconds = 0;
  for (auto _ : state) {
    ServerUse server_use;
    Flood flood(port, flooders, connections, flood_asks, kRequestTimeout);
    std::this_thread::sleep_for(kFloodHeadStart);
    const auto start = Clock::now();
    std::thread administrator([&] { backups = make_backups(port, admin, start, plan); });
    bench::LoopbackGet client(port, host_address(kDeskHost), desk_session, kRequestTimeout);
    ask_at_moments(start, kHeavyPauseMin, kHeavyPauseMax, kHeavySeconds, [&](long n) {
      const std::size_t kind = static_cast<std::size_t>(n) % desk_heavy_asks().size();
      bench::timed_send(client, desk_heavy_asks()[kind].ask, by_kind[kind]);
    });
    administrator.join();
    flood.stop();
    seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    flood_answers = flood.totals();
    use = server_use.end();
  }
  Answers desk;
  for (const Answers& kind : by_kind) desk.add(kind);
  report(state, std::move(desk), flood_answers, seconds);
  for (std::size_t kind = 0; kind < by_kind.size(); ++kind) {
    state.counters[desk_heavy_asks()[kind].counter] = static_cast<double>(by_kind[kind].ok_millis.size());
  }
  report_backups(state, backups);
  bench::report_use(state, use);
}

// The label of a heavy flood: who floods with what, then what the others do.
void label_heavy_flood(benchmark::State& state, const std::string& flood, const std::string& backups) {
  state.SetLabel(std::to_string(state.range(0)) + " clerk(s) x " + std::to_string(state.range(1)) +
                 " connections of " + flood + "; another clerk's export, cards, template in turn; " + backups +
                 "; " + std::to_string(bench::kOfficeLedgerDevices) + " devices");
}

// Range(0): the flooding clerks; range(1): the connections of each.
void BM_HeavyWorkFlood(benchmark::State& state) {
  label_heavy_flood(state, "exports and cards", "one backup");
  run_heavy_flood(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                  {{bench::kExportPath, ""}, {bench::kPrintPath, ""}}, {kBackupAfter, kHeavySeconds});
}
BENCHMARK(BM_HeavyWorkFlood)
    ->ArgsProduct({{2, 3}, {kFewConnections, kMostConnections}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Range(0): the flooding clerks; range(1): the connections of each.
void BM_ExportFloodWithBackups(benchmark::State& state) {
  label_heavy_flood(state, "exports", "a backup every " + std::to_string(kBackupEvery.count()) + " s");
  run_heavy_flood(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), {{bench::kExportPath, ""}},
                  {kBackupEvery, kBackupEvery});
}
BENCHMARK(BM_ExportFloodWithBackups)
    ->ArgsProduct({{3, kMaxHeavyClerks}, {kFewConnections, kMostConnections}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  return norvane::bench::run_benchmarks(argc, argv, "fair_share_bench", norvane::g_cpus);
}
