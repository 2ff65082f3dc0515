// The sign-in route under abuse, with the server started in this process on
// a loopback port. Clients take source addresses 127.0.0.2 and up, which the
// login throttle counts as addresses of the network (only 127.0.0.1 is this
// computer to it), so every attacker is throttled as a LAN host would be.
//
// BM_SignInNameFlood: one address posts kLongNames sign-ins with names of
// kLongNameLength characters, then kShortNames with distinct short names,
// each with a wrong password. Figures: the growth of the ledger (database
// file and its write-ahead log), the audit rows written, the longest name
// an audit row holds (in characters), the answers by status and the time.
//
// BM_WrongSignInBurst: kBurst wrong sign-ins at once, one from each of
// kBurst addresses, each with a name of its own (so no name block spares a
// password check), while a signed-in clerk asks for the device list over
// and over. Figures: the clerk's slowest and median answer during the
// burst, the sign-ins answered and how (401 wrong password, 503 busy), and
// the burst's length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/server_dir.h"
#include "core/http_status.h"
#include "ledger/user_service.h"
#include "server/server.h"
#include "server/server_state.h"
#include "server/sessions.h"
#include "tests/support/loopback_port.h"
#include "tests/support/query_int.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLongNames = 300;
constexpr std::size_t kLongNameLength = 60000;
constexpr int kShortNames = 3000;
constexpr int kBurst = 120;
constexpr int kClientSeconds = 120;
constexpr int kListPauseMillis = 20;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr char kFloodSource[] = "127.0.0.20";
constexpr char kClerkSource[] = "127.0.0.1";
constexpr char kClerkPassword[] = "Clerk-pass-2026";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The ledger's bytes: the database file and its write-ahead log.
double ledger_bytes(const fs::path& data_dir) {
  double total = 0;
  for (const char* name : {"devicedb.db", "devicedb.db-wal"}) {
    std::error_code ec;
    const auto size = fs::file_size(data_dir / name, ec);
    if (!ec) total += static_cast<double>(size);
  }
  return total;
}

// A client from the given source address with the page's header.
std::unique_ptr<httplib::Client> client_from(int port, const std::string& source) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_interface(source);
  client->set_connection_timeout(kClientSeconds);
  client->set_read_timeout(kClientSeconds);
  client->set_write_timeout(kClientSeconds);
  client->set_default_headers({{"X-Requested-With", "Norvane"}});
  return client;
}

int sign_in(httplib::Client& client, const std::string& user, const std::string& password) {
  const std::string body = nlohmann::json{{"username", user}, {"password", password}}.dump();
  auto res = client.Post("/api/session/login", body, "application/json");
  return res ? res->status : 0;
}

void BM_SignInNameFlood(benchmark::State& state) {
  bench::BenchServer server("norvane-sign-in-flood");
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  for (auto _ : state) {
    const double before = ledger_bytes(server.data_dir());
    const int64_t rows_before = testing::query_int(*server.state().db, "SELECT COUNT(*) FROM audit_log");
    auto client = client_from(server.port(), kFloodSource);
    double wrong = 0;
    double blocked = 0;
    double other = 0;
    const auto start = Clock::now();
    auto count = [&](int status) {
      (status == kStatusUnauthorized ? wrong : status == kStatusTooManyRequests ? blocked : other) += 1;
    };
    const std::string long_name(kLongNameLength, 'n');
    for (int i = 0; i < kLongNames; ++i) count(sign_in(*client, long_name + std::to_string(i), "wrong-password"));
    for (int i = 0; i < kShortNames; ++i) count(sign_in(*client, "guess" + std::to_string(i), "wrong-password"));
    const double seconds = seconds_since(start);
    const Db& db = *server.state().db;
    state.SetIterationTime(seconds);
    state.counters["ledger_growth_mib"] = (ledger_bytes(server.data_dir()) - before) / kMiB;
    state.counters["audit_rows"] =
        static_cast<double>(testing::query_int(db, "SELECT COUNT(*) FROM audit_log") - rows_before);
    state.counters["longest_name_in_row"] = static_cast<double>(
        testing::query_int(db, "SELECT MAX(MAX(LENGTH(actor)), MAX(LENGTH(entity_id))) FROM audit_log"));
    state.counters["answered_401"] = wrong;
    state.counters["answered_429"] = blocked;
    state.counters["answered_other"] = other;
    state.counters["seconds"] = seconds;
  }
}

void BM_WrongSignInBurst(benchmark::State& state) {
  bench::BenchServer server("norvane-sign-in-burst");
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  UserService& users = *server.state().user_service;
  users.create("clerk", kClerkPassword, "clerk", "user");
  users.complete_forced_change("clerk", kClerkPassword);
  const std::string sid = create_session(server.state().sessions, users.get("clerk"));

  for (auto _ : state) {
    auto clerk = client_from(server.port(), kClerkSource);
    const httplib::Headers cookie = {{"Cookie", "sid=" + sid}};
    std::vector<std::unique_ptr<httplib::Client>> attackers;
    for (int i = 0; i < kBurst; ++i) attackers.push_back(client_from(server.port(), "127.0.0." + std::to_string(2 + i)));

    std::atomic<int> done{0};
    std::vector<std::future<int>> burst;
    const auto start = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::async(std::launch::async, [&, i] {
        const int status = sign_in(*attackers[i], "guest" + std::to_string(i), "wrong-password");
        ++done;
        return status;
      }));
    }
    std::vector<double> list_ms;
    double list_failures = 0;
    while (done < kBurst) {
      const auto t0 = Clock::now();
      auto res = clerk->Get("/api/devices", cookie);
      list_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!res || res->status != kStatusOk) ++list_failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(kListPauseMillis));
    }
    double wrong = 0;
    double busy = 0;
    double other = 0;
    for (auto& f : burst) {
      const int status = f.get();
      (status == kStatusUnauthorized ? wrong : status == kStatusUnavailable ? busy : other) += 1;
    }
    const double seconds = seconds_since(start);
    std::sort(list_ms.begin(), list_ms.end());
    state.SetIterationTime(seconds);
    state.counters["list_max_ms"] = list_ms.empty() ? 0 : list_ms.back();
    state.counters["list_p50_ms"] = list_ms.empty() ? 0 : list_ms[list_ms.size() / 2];
    state.counters["list_requests"] = static_cast<double>(list_ms.size());
    state.counters["list_failures"] = list_failures;
    state.counters["answered_401"] = wrong;
    state.counters["answered_503"] = busy;
    state.counters["answered_other"] = other;
    state.counters["burst_s"] = seconds;
  }
}

BENCHMARK(BM_SignInNameFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WrongSignInBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
