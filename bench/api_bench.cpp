// Latency and throughput of the device list under load from wrk, beside the
// health probe: one real server (start_server in a temporary data
// directory) with a ledger of 10,000 devices and a signed-in session, then
// wrk against GET "/api/health" (no session, no database), GET
// "/api/devices" (a page of 20 of the whole ledger) and the same page with
// a keyword (a LIKE search over the four columns; "设备12" matches 111 of
// the 10,000). Each figure is one wrk run of kLoadSeconds; the counters give
// requests per second and the average, median and 99th-percentile latency.
//
// Needs /usr/bin/wrk (Debian package wrk); without it the figures are
// skipped with a message.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/wrk_load.h"
#include "core/audit.h"
#include "core/paths.h"
#include "server/server.h"
#include "server/server_state.h"
#include "tests/support/loopback_port.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

constexpr int kLedgerDevices = 10000;
constexpr char kAdminName[] = "root";
constexpr char kAdminPassword[] = "Bench-pass-2024";
constexpr char kPagePath[] = "/api/devices?page_size=20";
// keyword=设备12
constexpr char kKeywordPath[] = "/api/devices?page_size=20&keyword=%E8%AE%BE%E5%A4%8712";

// The server every benchmark of this binary loads, made before them.
struct BenchServer {
  fs::path dir;
  std::unique_ptr<ServerHandle> handle;
  int port = 0;
  std::string cookie_header;  // "Cookie: sid=..."
  std::string error;          // why there is no server
};

BenchServer g_server;

void start_bench_server() {
  std::string tmpl = (fs::temp_directory_path() / "norvane-api-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    g_server.error = "mkdtemp failed";
    return;
  }
  g_server.dir = tmpl;
  // Everything the server writes stays in the temporary folder.
  fs::create_directories(g_server.dir / "run");
  fs::permissions(g_server.dir / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (g_server.dir / "run").c_str(), 1);
  // The fonts are copied beside the console program of the build tree.
  setenv("NORVANE_FONT_DIR", (exe_dir() / ".." / "apps" / "server" / "fonts").c_str(), 0);

  ServerOptions options;
  options.data_dir = g_server.dir / "data";
  options.port = testing::free_loopback_port();
  try {
    g_server.handle = start_server(options);
    ServerState& state = *g_server.handle->server_state;
    state.user_service->complete_forced_change(kAdminName, kAdminPassword);
    std::vector<std::vector<std::string>> rows = {{"设备名称", "位置", "控制范围", "维护电话"}};
    for (int i = 1; i <= kLedgerDevices; ++i) {
      rows.push_back({"设备" + std::to_string(i), "楼层" + std::to_string(i % 30), "照明", "13800000001"});
    }
    state.device_service->import_rows(rows, AuditContext{});

    httplib::Client client("127.0.0.1", options.port);
    auto res = client.Post("/api/session/local", {{"X-Requested-With", "Norvane"}},
                           nlohmann::json{{"token", state.local_token}}.dump(), "application/json");
    if (!res || res->status != 200) {
      g_server.error = "local sign-in failed";
      return;
    }
    const std::string set_cookie = res->get_header_value("Set-Cookie");
    g_server.cookie_header = "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));
    g_server.port = options.port;
  } catch (const std::exception& e) {
    g_server.error = e.what();
  }
}

void stop_bench_server() {
  g_server.handle.reset();
  if (!g_server.dir.empty()) fs::remove_all(g_server.dir);
}

// state.range(0) is the number of wrk's connections.
void run_path(benchmark::State& state, const char* path, bool signed_in) {
  if (!g_server.error.empty()) {
    state.SkipWithError(g_server.error.c_str());
    return;
  }
  std::vector<std::string> headers;
  if (signed_in) headers.push_back(g_server.cookie_header);
  bench::LoadResult load;
  for (auto _ : state) load = bench::run_wrk(g_server.port, path, static_cast<int>(state.range(0)), headers);
  bench::report_load(state, load);
}

void BM_ApiHealth(benchmark::State& state) { run_path(state, "/api/health", false); }
void BM_ApiDevicesPage(benchmark::State& state) { run_path(state, kPagePath, true); }
void BM_ApiDevicesKeyword(benchmark::State& state) { run_path(state, kKeywordPath, true); }

// One, a few and many clients at once.
BENCHMARK(BM_ApiHealth)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ApiDevicesPage)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ApiDevicesKeyword)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::start_bench_server();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  norvane::stop_bench_server();
  return 0;
}
