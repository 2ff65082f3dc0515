// The HTTP service at office scale: one real server (start_server in a
// temporary data directory) with a ledger of 100,000 devices of distinct
// names and a signed-in session.
//  - wrk against GET "/api/health" (no session, no database), GET
//    "/api/devices" (a page of 20 sorted by name, 8 connections) and the
//    same page with a keyword ("设备12" over the four columns) from 1 and 32
//    connections. Each is one wrk run of kLoadSeconds; the counters give
//    requests per second and the average, median and 99th-percentile
//    latency.
//  - Page requests, one after another, while two exports of the whole ledger
//    run: the slowest of them; the resident memory when the exports end and
//    a few seconds later.
//  - Page requests while eight sign-ins arrive at once: their 99th
//    percentile and slowest, and the peak memory of the process meanwhile.
//  - Heavy requests by a plain (non-admin) user: eight exports of the whole
//    ledger at once, then eight imports at once of a small workbook of three
//    million empty rows. Every request must be answered (200, or 503 with
//    the busy message); the counters give how many of each, the peak
//    resident memory meanwhile, the slowest GET "/api/health" probed every
//    kProbeMillis throughout, and the resident memory kSettleSeconds after
//    (with the time it took to fall under kSettledMib).
//  - One plain user looping exports on six connections while the
//    administrator makes eight backups one after another: backups made and
//    refused, the slowest backup, the exports answered and refused.
//  - A mixed soak: kSoakClients clients for kSoakSeconds asking for pages,
//    searches, single devices, the health check, the filter lists and now
//    and then an export or print cards; the resident memory at every
//    kSoakSampleSeconds, to show whether it levels off.
//  - A first start in an empty data directory (two accounts hashed).
//
// Needs /usr/bin/wrk (Debian package wrk); without it the wrk figures are
// skipped with a message. NORVANE_BENCH_SERVER_CPUS puts the server's
// threads on CPUs of their own, and the clients and wrk on the others
// (bench/server_cpus.h), for the figures of a smaller server computer.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/office_load.h"
#include "bench/rss_watch.h"
#include "bench/server_cpus.h"
#include "bench/server_dir.h"
#include "bench/wrk_load.h"
#include "core/audit.h"
#include "core/http_status.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "server/server.h"
#include "server/server_state.h"
#include "tests/support/loopback_port.h"
#include "tests/support/zip_archive.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

constexpr int kLedgerDevices = 100'000;
constexpr char kAdminName[] = "root";
constexpr char kAdminPassword[] = "Bench-pass-2024";
constexpr char kPagePath[] = "/api/devices?page_size=20&sort=dev_name";
// keyword=设备12
constexpr char kKeywordPath[] = "/api/devices?page_size=20&keyword=%E8%AE%BE%E5%A4%8712";
constexpr char kExportPath[] = "/api/devices/export";
constexpr char kOptionsPath[] = "/api/devices/options";
constexpr int kPageConnections = 8;
constexpr int kConcurrentExports = 2;
constexpr int kConcurrentSignIns = 8;
constexpr int kFirstStarts = 3;
constexpr auto kAfterExportsWait = std::chrono::seconds(3);
constexpr char kPlainUser[] = "bench-user";
constexpr char kPlainPassword[] = "Bench-user-2024";
constexpr int kParallelHeavy = 8;
constexpr int kClerkConnections = 6;
constexpr int kAdminBackups = 8;
constexpr int kClerkHeadStartSeconds = 2;
constexpr int kEmptyRows = 3'000'000;
constexpr int kProbeMillis = 10;
constexpr int kRssSampleMillis = 20;
constexpr int kSettleSeconds = 5;
constexpr double kSettledMib = 150;
constexpr int kSoakClients = 16;
constexpr int kSoakSeconds = 120;
constexpr int kSoakSampleSeconds = 15;
// One request in this many of a soak client is an export, and as many
// again print cards.
constexpr int kSoakHeavyEvery = 200;
constexpr char kBusyBody[] = R"({"error":"busy","message":"服务器正忙，请稍后重试"})";
using Clock = std::chrono::steady_clock;
using bench::kBytesPerMib;
using bench::kPercentile99;
using bench::percentile;
using bench::rss_mib;

// The server every benchmark of this binary loads, made before them.
struct BenchServer {
  fs::path dir;
  std::unique_ptr<ServerHandle> handle;
  int port = 0;
  std::string cookie_header;  // "Cookie: sid=..."
  std::string plain_cookie;   // "sid=..." of the plain user
  std::string error;          // why there is no server
  int first_start_port = 0;
};

BenchServer g_server;
// Where the server's threads run and where the clients' (and wrk's) do
// (bench/server_cpus.h); read before the first thread starts.
bench::CpuSplit g_cpus;

// The server's threads all run on the server's CPUs.
void start_bench_server() {
  bench::OnCpus on_server(g_cpus.server);
  g_server.dir = bench::make_server_dir("norvane-api-bench");
  if (g_server.dir.empty()) {
    g_server.error = "no temporary folder";
    return;
  }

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
    g_server.first_start_port = testing::free_loopback_port();

    const std::string admin_session = bench::local_session(state, options.port);
    if (admin_session.empty()) {
      g_server.error = "local sign-in failed";
      return;
    }
    g_server.cookie_header = "Cookie: " + admin_session;
    g_server.plain_cookie = bench::add_clerk(state, options.port, kPlainUser, kPlainPassword);
    if (g_server.plain_cookie.empty()) {
      g_server.error = "plain sign-in failed";
      return;
    }
    g_server.port = options.port;
  } catch (const std::exception& e) {
    g_server.error = e.what();
  }
}

void stop_bench_server() {
  g_server.handle.reset();
  if (!g_server.dir.empty()) fs::remove_all(g_server.dir);
}

void run_path(benchmark::State& state, const char* path, bool signed_in, int connections) {
  if (!g_server.error.empty()) {
    state.SkipWithError(g_server.error.c_str());
    return;
  }
  std::vector<std::string> headers;
  if (signed_in) headers.push_back(g_server.cookie_header);
  bench::LoadResult load;
  for (auto _ : state) load = bench::run_wrk(g_server.port, path, headers, connections);
  bench::report_load(state, load);
}

void BM_ApiHealth(benchmark::State& state) { run_path(state, "/api/health", false, static_cast<int>(state.range(0))); }
void BM_ApiDevicesPage(benchmark::State& state) {
  run_path(state, kPagePath, true, static_cast<int>(state.range(0)));
}
void BM_ApiDevicesKeyword(benchmark::State& state) {
  run_path(state, kKeywordPath, true, static_cast<int>(state.range(0)));
}

// One, a few and many clients at once.
BENCHMARK(BM_ApiHealth)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ApiDevicesPage)
    ->Arg(1)
    ->Arg(kPageConnections)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ApiDevicesKeyword)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

httplib::Headers session_headers() {
  const std::string cookie = g_server.cookie_header.substr(std::string("Cookie: ").size());
  return {{"Cookie", cookie}, {"X-Requested-With", "Norvane"}};
}

// Page requests one after another while `running` is above 0; their
// latencies in ms, sorted.
std::vector<double> probe_pages(const std::atomic<int>& running) {
  httplib::Client client("127.0.0.1", g_server.port);
  std::vector<double> millis;
  while (running.load() > 0) {
    const auto start = Clock::now();
    auto res = client.Get(kPagePath, session_headers());
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res || res->status != kStatusOk) break;
  }
  std::sort(millis.begin(), millis.end());
  return millis;
}

// Runs `count` copies of fn at once, each on a thread of its own, and
// gives the page latencies seen meanwhile.
template <typename Fn>
std::vector<double> pages_during(int count, Fn fn) {
  std::atomic<int> running(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      fn();
      --running;
    });
  }
  std::vector<double> millis = probe_pages(running);
  for (auto& t : threads) t.join();
  return millis;
}

void BM_PageWhileExporting(benchmark::State& state) {
  if (!g_server.error.empty()) {
    state.SkipWithError(g_server.error.c_str());
    return;
  }
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = Clock::now();
    millis = pages_during(kConcurrentExports, [] {
      httplib::Client client("127.0.0.1", g_server.port);
      client.Get(kExportPath, session_headers());
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["page_requests"] = static_cast<double>(millis.size());
  state.counters["page_p99_ms"] = percentile(millis, kPercentile99);
  state.counters["page_max_ms"] = millis.empty() ? 0 : millis.back();
  // The server hands the exports' memory back once large exchanges have
  // paused for a second.
  state.counters["rss_at_end_mib"] = static_cast<double>(platform::resident_memory_bytes()) / kBytesPerMib;
  std::this_thread::sleep_for(kAfterExportsWait);
  state.counters["rss_later_mib"] = static_cast<double>(platform::resident_memory_bytes()) / kBytesPerMib;
}
BENCHMARK(BM_PageWhileExporting)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The largest resident size since the last reset, in MiB; writing "5" to
// clear_refs resets it.
double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(line.find_first_of("0123456789"))) / 1024.0;
  }
  return 0;
}

void BM_PageWhileSigningIn(benchmark::State& state) {
  if (!g_server.error.empty()) {
    state.SkipWithError(g_server.error.c_str());
    return;
  }
  std::vector<double> millis;
  double before = 0;
  double peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    before = peak_resident_mib();
    const auto start = Clock::now();
    millis = pages_during(kConcurrentSignIns, [] {
      httplib::Client client("127.0.0.1", g_server.port);
      client.Post("/api/session/login", {{"X-Requested-With", "Norvane"}},
                  nlohmann::json{{"username", kAdminName}, {"password", kAdminPassword}}.dump(), "application/json");
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    peak = peak_resident_mib();
  }
  state.counters["page_requests"] = static_cast<double>(millis.size());
  state.counters["page_p99_ms"] = percentile(millis, kPercentile99);
  state.counters["page_max_ms"] = millis.empty() ? 0 : millis.back();
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
}
BENCHMARK(BM_PageWhileSigningIn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The two filter lists in full (100,000 names), as a page asks after a save.
// Run after the sign-ins: run before them, the resident size the sign-ins
// started from was about 80 MB higher (what a hundred such answers leave in
// the workers' page caches), and their peak figure measured that instead.
void BM_ApiDeviceOptions(benchmark::State& state) { run_path(state, kOptionsPath, true, 1); }
BENCHMARK(BM_ApiDeviceOptions)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

httplib::Headers plain_headers() { return {{"Cookie", g_server.plain_cookie}, {"X-Requested-With", "Norvane"}}; }

// What the heavy requests of one round got back.
struct HeavyAnswers {
  std::atomic<int> ok{0};
  std::atomic<int> busy{0};    // 503 with the busy message
  std::atomic<int> other{0};   // anything else, no answer included
};

// The health check every kProbeMillis and the resident memory every
// kRssSampleMillis, on threads of their own, while a round runs.
class Watch {
 public:
  Watch() {
    probe_ = std::thread([this] {
      httplib::Client client("127.0.0.1", g_server.port);
      while (!stop_) {
        const auto start = Clock::now();
        auto res = client.Get("/api/health");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        health_max_ms_ = std::max(health_max_ms_.load(), ms);
        if (!res || res->status != kStatusOk) ++health_failures_;
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbeMillis));
      }
    });
  }
  ~Watch() { end(); }
  void end() {
    stop_ = true;
    if (probe_.joinable()) probe_.join();
    peak_mib_ = memory_.end();
  }
  double health_max_ms() const { return health_max_ms_; }
  double health_failures() const { return health_failures_; }
  double peak_mib() const { return peak_mib_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> health_max_ms_{0};
  std::atomic<int> health_failures_{0};
  double peak_mib_ = 0;
  bench::PeakWatch memory_{std::chrono::milliseconds(kRssSampleMillis)};
  std::thread probe_;
};

// Runs kParallelHeavy copies of `request` at once, the health probe and the
// memory sampler beside them, then waits kSettleSeconds; reports it all.
template <typename Request>
void heavy_round(benchmark::State& state, Request request) {
  HeavyAnswers answers;
  double settle_s = -1;
  double after = 0;
  std::unique_ptr<Watch> watch;
  for (auto _ : state) {
    platform::release_free_memory();
    state.counters["rss_before_mib"] = rss_mib();
    watch = std::make_unique<Watch>();
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kParallelHeavy; ++i) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", g_server.port);
        client.set_read_timeout(std::chrono::seconds(120));
        std::string body;
        // Only the first bytes of an answer are kept: the clients share the
        // server's process, and whole workbooks would count as its memory.
        constexpr std::size_t kKept = 256;
        const int status = request(client, [&](const char* data, std::size_t n) {
          if (body.size() < kKept) body.append(data, std::min(n, kKept - body.size()));
          return true;
        });
        if (status == kStatusOk) {
          ++answers.ok;
        } else if (status == kStatusUnavailable && body == kBusyBody) {
          ++answers.busy;
        } else {
          ++answers.other;
        }
      });
    }
    for (auto& t : clients) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const auto done = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - done).count() < kSettleSeconds) {
      if (settle_s < 0 && rss_mib() < kSettledMib) settle_s = std::chrono::duration<double>(Clock::now() - done).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(kRssSampleMillis));
    }
    after = rss_mib();
    watch->end();
  }
  state.counters["answered_200"] = answers.ok.load();
  state.counters["answered_503_busy"] = answers.busy.load();
  state.counters["answered_other"] = answers.other.load();
  state.counters["rss_peak_mib"] = watch->peak_mib();
  state.counters["rss_after_5s_mib"] = after;
  state.counters["s_to_under_150mib"] = settle_s;
  state.counters["health_max_ms"] = watch->health_max_ms();
  state.counters["health_failures"] = watch->health_failures();
}

void BM_ParallelExportsByPlainUser(benchmark::State& state) {
  if (!g_server.error.empty()) {
    state.SkipWithError(g_server.error.c_str());
    return;
  }
  heavy_round(state, [](httplib::Client& client, const httplib::ContentReceiver& receive) {
    auto res = client.Get(kExportPath, plain_headers(), receive);
    return res ? res->status : 0;
  });
}
BENCHMARK(BM_ParallelExportsByPlainUser)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One clerk loops exports of the whole ledger on kClerkConnections
// connections while the administrator makes kAdminBackups backups one after
// another: how many backups were made (201), how many were refused busy,
// the slowest of them, and what the clerk's exports got meanwhile.
void BM_AdminBackupsWhileClerkLoopsExports(benchmark::State& state) {
  if (!g_server.error.empty()) {
    state.SkipWithError(g_server.error.c_str());
    return;
  }
  int made = 0;
  int refused = 0;
  int other = 0;
  double slowest_ms = 0;
  HeavyAnswers exports;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> clerk;
    for (int i = 0; i < kClerkConnections; ++i) {
      clerk.emplace_back([&] {
        httplib::Client client("127.0.0.1", g_server.port);
        client.set_read_timeout(std::chrono::seconds(120));
        while (!stop) {
          std::string body;
          auto res = client.Get(kExportPath, plain_headers(), [&](const char* data, std::size_t n) {
            if (body.size() < sizeof kBusyBody) body.append(data, std::min(n, sizeof kBusyBody - body.size()));
            return true;
          });
          if (res && res->status == kStatusOk) {
            ++exports.ok;
          } else if (res && res->status == kStatusUnavailable && body == kBusyBody) {
            ++exports.busy;
          } else {
            ++exports.other;
          }
        }
      });
    }
    // The clerk's loop under way before the first backup.
    std::this_thread::sleep_for(std::chrono::seconds(kClerkHeadStartSeconds));
    const auto start = Clock::now();
    httplib::Client admin("127.0.0.1", g_server.port);
    admin.set_read_timeout(std::chrono::seconds(120));
    const std::string cookie = g_server.cookie_header.substr(std::string("Cookie: ").size());
    for (int i = 0; i < kAdminBackups; ++i) {
      const auto asked = Clock::now();
      auto res = admin.Post("/api/system/backup", {{"Cookie", cookie}, {"X-Requested-With", "Norvane"}}, "{}",
                            "application/json");
      slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      if (res && res->status == kStatusCreated) {
        ++made;
      } else if (res && res->status == kStatusUnavailable) {
        ++refused;
      } else {
        ++other;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    stop = true;
    for (auto& t : clerk) t.join();
  }
  state.counters["backups_201"] = made;
  state.counters["backups_503_busy"] = refused;
  state.counters["backups_other"] = other;
  state.counters["backup_slowest_ms"] = slowest_ms;
  state.counters["clerk_exports_200"] = exports.ok.load();
  state.counters["clerk_exports_503_busy"] = exports.busy.load();
  state.counters["clerk_exports_other"] = exports.other.load();
}
BENCHMARK(BM_AdminBackupsWhileClerkLoopsExports)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A header row and three million rows without cells: about 30 MB of sheet
// text in a workbook of some tens of KB.
std::string empty_rows_workbook() {
  std::string sheet =
      "<worksheet><sheetData><row><c r=\"A1\" t=\"inlineStr\"><is><t>设备名称</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>位置</t></is></c><c r=\"C1\" t=\"inlineStr\"><is><t>控制范围</t></is></c>"
      "<c r=\"D1\" t=\"inlineStr\"><is><t>维护电话</t></is></c></row>";
  constexpr char kEmptyRow[] = "<row></row>";
  sheet.reserve(sheet.size() + kEmptyRows * (sizeof kEmptyRow - 1) + 64);
  for (int i = 0; i < kEmptyRows; ++i) sheet += kEmptyRow;
  sheet += "</sheetData></worksheet>";
  return testing::make_zip({{"xl/worksheets/sheet1.xml", sheet, ZIP_CM_DEFLATE}});
}

void BM_ParallelEmptyRowImportsByPlainUser(benchmark::State& state) {
  if (!g_server.error.empty()) {
    state.SkipWithError(g_server.error.c_str());
    return;
  }
  static const std::string workbook = empty_rows_workbook();
  state.counters["workbook_kib"] = static_cast<double>(workbook.size()) / 1024.0;
  heavy_round(state, [](httplib::Client& client, const httplib::ContentReceiver& receive) {
    auto res = client.Post("/api/devices/import", plain_headers(), workbook, "application/octet-stream");
    if (res) receive(res->body.data(), res->body.size());
    return res ? res->status : 0;
  });
}
BENCHMARK(BM_ParallelEmptyRowImportsByPlainUser)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One soak client: a fixed mix of the page's requests until `stop`.
void soak_client(int seed, const std::atomic<bool>& stop, std::atomic<long>& requests, std::atomic<long>& errors) {
  httplib::Client client("127.0.0.1", g_server.port);
  client.set_read_timeout(std::chrono::seconds(60));
  const std::string keyword_paths[] = {kKeywordPath, "/api/devices?page_size=20&keyword=%E6%A5%BC%E5%B1%827",
                                       "/api/devices?page_size=50&location=%E6%A5%BC%E5%B1%823&sort=dev_name"};
  auto discard = [](const char*, std::size_t) { return true; };
  for (long n = seed; !stop; ++n) {
    auto ask = [&]() -> httplib::Result {
      if (n % kSoakHeavyEvery == 0) return client.Get(kExportPath, plain_headers(), discard);
      if (n % kSoakHeavyEvery == kSoakHeavyEvery / 2) {
        return client.Get("/api/print/cards?keyword=%E8%AE%BE%E5%A4%871", plain_headers(), discard);
      }
      switch (n % 6) {
        case 0: return client.Get("/api/health");
        case 1: return client.Get(kPagePath + std::string("&page=") + std::to_string(n % 4000), plain_headers());
        case 2: return client.Get(keyword_paths[n % 3], plain_headers());
        case 3: return client.Get("/api/devices/" + std::to_string(1 + n * 7919 % kLedgerDevices), plain_headers());
        case 4: return client.Get("/api/bootstrap", plain_headers());
        default: return client.Get(kOptionsPath, plain_headers(), discard);
      }
    };
    auto res = ask();
    ++requests;
    if (!res || (res->status != kStatusOk && res->status != kStatusUnavailable)) ++errors;
  }
}

void BM_MixedSoak(benchmark::State& state) {
  if (!g_server.error.empty()) {
    state.SkipWithError(g_server.error.c_str());
    return;
  }
  std::atomic<long> requests{0};
  std::atomic<long> errors{0};
  for (auto _ : state) {
    state.counters["rss_start_mib"] = rss_mib();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kSoakClients; ++i) {
      clients.emplace_back([&, i] { soak_client(i * (kSoakHeavyEvery / kSoakClients), stop, requests, errors); });
    }
    double peak = 0;
    const auto start = Clock::now();
    for (int mark = kSoakSampleSeconds; mark <= kSoakSeconds; mark += kSoakSampleSeconds) {
      while (std::chrono::duration<double>(Clock::now() - start).count() < mark) {
        peak = std::max(peak, rss_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(kRssSampleMillis * 5));
      }
      state.counters["rss_at_" + std::to_string(mark) + "s_mib"] = rss_mib();
    }
    stop = true;
    for (auto& t : clients) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["rss_peak_mib"] = peak;
  }
  state.counters["requests"] = static_cast<double>(requests.load());
  state.counters["errors"] = static_cast<double>(errors.load());
}
BENCHMARK(BM_MixedSoak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// start_server in an empty data directory: migrations, the two first-start
// accounts with their hashes, fonts and the listener.
void BM_FirstStart(benchmark::State& state) {
  if (!g_server.error.empty()) {
    state.SkipWithError(g_server.error.c_str());
    return;
  }
  // Counts across the repetitions, each of which needs an empty folder.
  static int run = 0;
  for (auto _ : state) {
    ServerOptions options;
    options.data_dir = g_server.dir / ("first-start-" + std::to_string(run++));
    options.port = g_server.first_start_port;
    const auto start = Clock::now();
    auto handle = start_server(options);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    handle.reset();
  }
}
BENCHMARK(BM_FirstStart)
    ->Iterations(1)
    ->Repetitions(kFirstStarts)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  if (!norvane::bench::start_benchmarks(argc, argv, "api_bench", norvane::g_cpus)) return 1;
  norvane::start_bench_server();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  norvane::stop_bench_server();
  return 0;
}
