// Throughput of GET "/api/health" under load from wrk, a second process:
// first against a bare httplib server that answers the same JSON text with
// nothing around it, then against the real server (start_server in a
// temporary data directory) with its hooks, so the counter "vs_bare" shows
// what the hooks and handler wrapping cost. Both servers run in this process
// on loopback ports; wrk drives each for kLoadSeconds.
//
// Needs /usr/bin/wrk (Debian package wrk; see bench/wrk_load.h); without it
// both figures are skipped with a message.
//
// Then the answer time of a wrong password at POST "/api/session/login"
// (loopback, so the throttle stays out of it), for a name without an account
// and for an existing one: the medians of kTimedSignIns each and their
// ratio, which must stay near 1 so that the timing does not tell which names
// exist.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/server_dir.h"
#include "bench/wrk_load.h"
#include "core/http_status.h"
#include "core/paths.h"
#include "ledger/user_service.h"
#include "server/server.h"
#include "server/server_state.h"
#include "tests/support/loopback_port.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

constexpr char kHealthBody[] = R"({"mode":"local","schema_version":3,"status":"ok","version":"1.2.6"})";

// The bare server's figure by connection count, for the ratio of the real
// one.
std::map<int64_t, double> g_bare_requests_per_second;

using bench::LoadResult;
using bench::report_load;
using testing::free_loopback_port;

// state.range(0) is the number of wrk's connections.
LoadResult run_load(int port, const benchmark::State& state) {
  return bench::run_wrk(port, "/api/health", {}, static_cast<int>(state.range(0)));
}

void BM_HealthBareHttplib(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  httplib::Server server;
  // The same socket setting as the real server, so only the hooks differ.
  server.set_tcp_nodelay(true);
  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kHealthBody, "application/json; charset=utf-8");
  });
  const int port = free_loopback_port();
  if (!server.bind_to_port("127.0.0.1", port)) {
    state.SkipWithError("bind failed");
    return;
  }
  std::atomic<bool> ended{false};
  std::thread listener([&] {
    server.listen_after_bind();
    ended = true;
  });
  while (!server.is_running() && !ended) std::this_thread::yield();
  LoadResult load;
  for (auto _ : state) load = run_load(port, state);
  server.stop();
  listener.join();
  g_bare_requests_per_second[state.range(0)] = load.requests_per_second;
  report_load(state, load);
}

void BM_HealthNorvane(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  const fs::path dir = bench::make_server_dir("norvane-bench");
  if (dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }

  LoadResult load;
  {
    ServerOptions options;
    options.data_dir = dir / "data";
    options.port = free_loopback_port();
    std::unique_ptr<ServerHandle> handle;
    try {
      handle = start_server(options);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      fs::remove_all(dir);
      return;
    }
    for (auto _ : state) load = run_load(options.port, state);
  }
  fs::remove_all(dir);
  report_load(state, load);
  const double bare = g_bare_requests_per_second[state.range(0)];
  if (load.error.empty() && bare > 0) {
    state.counters["vs_bare"] = load.requests_per_second / bare;
  }
}

// One, a few and many clients at once.
BENCHMARK(BM_HealthBareHttplib)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HealthNorvane)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr char kSignInAccount[] = "root";
constexpr char kSignInPassword[] = "Bench-pass-2024";
constexpr int kTimedSignIns = 15;
// The account locks at its fifth consecutive wrong password; a right one
// after every fourth (not timed) starts the count again.
constexpr int kWrongBeforeReset = 4;

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds of one sign-in; the status goes to *status.
double timed_sign_in(httplib::Client& client, const std::string& user, const std::string& password, int* status) {
  const auto start = std::chrono::steady_clock::now();
  auto res = client.Post("/api/session/login", {{"X-Requested-With", "Norvane"}},
                         nlohmann::json{{"username", user}, {"password", password}}.dump(), "application/json");
  const auto end = std::chrono::steady_clock::now();
  *status = res ? res->status : 0;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_WrongPasswordKnownVsUnknownName(benchmark::State& state) {
  const fs::path dir = bench::make_server_dir("norvane-signin-bench");
  if (dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::vector<double> unknown_ms;
  std::vector<double> known_ms;
  std::string error;
  {
    ServerOptions options;
    options.data_dir = dir / "data";
    options.port = free_loopback_port();
    std::unique_ptr<ServerHandle> handle;
    try {
      handle = start_server(options);
      handle->server_state->user_service->complete_forced_change(kSignInAccount, kSignInPassword);
    } catch (const std::exception& e) {
      error = e.what();
    }
    httplib::Client client("127.0.0.1", options.port);
    for (auto _ : state) {
      if (!error.empty()) break;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kTimedSignIns && error.empty(); ++i) {
        int status = 0;
        unknown_ms.push_back(timed_sign_in(client, "nobody" + std::to_string(i), "wrong-password", &status));
        if (status != kStatusUnauthorized) error = "unknown name answered " + std::to_string(status);
        known_ms.push_back(timed_sign_in(client, kSignInAccount, "wrong-password", &status));
        if (status != kStatusUnauthorized) error = "wrong password answered " + std::to_string(status);
        if ((i + 1) % kWrongBeforeReset == 0) (void)timed_sign_in(client, kSignInAccount, kSignInPassword, &status);
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  fs::remove_all(dir);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double unknown = median_of(unknown_ms);
  const double known = median_of(known_ms);
  state.counters["unknown_name_median_ms"] = unknown;
  state.counters["known_name_median_ms"] = known;
  state.counters["unknown_vs_known"] = known > 0 ? unknown / known : 0;
}
BENCHMARK(BM_WrongPasswordKnownVsUnknownName)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
