// Keyword searches at office scale: one real server (bench/server_dir.h)
// with a ledger of 100,000 devices whose phones all begin with "0532", an
// administrator's session and a clerk's (a plain user).
//  - One search at a time by the clerk, for a table of keywords: the
//    longest the transport lets through (kMaxTargetBytes of target) in
//    ASCII and in Chinese, a repeated pattern as long as the longest stored
//    text (the phones' 11 characters) and short keywords that match every
//    row. Counters: the slowest of
//    kSearchRepeats answers and the peak resident memory above the idle
//    figure before them.
//  - The clerk runs kClerkSearches of the longest keyword at once, each on a
//    connection of its own looping for kLoadSeconds, while the
//    administrator asks for a page of the ledger again and again: the
//    slowest and the 99th-percentile page, the clerk's answers (200, 503
//    busy, other) and the peak resident memory above idle. A second run
//    does the same with a short keyword that matches every row, the
//    costliest search that still reads the table.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/rss_watch.h"
#include "bench/server_dir.h"
#include "core/audit.h"
#include "platform/platform.h"
#include "server/http_server.h"

namespace norvane {
namespace {

constexpr int kLedgerDevices = 100'000;
constexpr char kAdminName[] = "root";
constexpr char kAdminPassword[] = "Bench-pass-2024";
constexpr char kClerkName[] = "bench-clerk";
constexpr char kClerkPassword[] = "Bench-clerk-2024";
constexpr char kSearchHead[] = "/api/devices?page_size=20&keyword=";
constexpr char kPagePath[] = "/api/devices?page_size=20&sort=dev_name";
constexpr int kSearchRepeats = 5;
// The phones' length, "0532" and seven digits: the longest text stored.
constexpr std::size_t kPhoneChars = 11;
constexpr int kClerkSearches = 20;
constexpr auto kLoadSeconds = std::chrono::seconds(15);
constexpr int kRssSampleMillis = 5;
constexpr double kPercentile99 = 0.99;
constexpr char kBusyBody[] = R"({"error":"busy","message":"服务器正忙，请稍后重试"})";
using Clock = std::chrono::steady_clock;
using bench::rss_mib;

struct Sessions {
  std::string admin;  // "sid=..."
  std::string clerk;
  std::string error;  // why there is no server
};

std::unique_ptr<bench::BenchServer> g_server;
Sessions g_sessions;

std::string sid_of(const httplib::Result& res) {
  const std::string set_cookie = res->get_header_value("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

void prepare_server() {
  g_server = std::make_unique<bench::BenchServer>("norvane-search-bench");
  if (!g_server->ok()) {
    g_sessions.error = g_server->error();
    return;
  }
  ServerState& state = g_server->state();
  state.user_service->complete_forced_change(kAdminName, kAdminPassword);
  std::vector<std::vector<std::string>> rows = {{"设备名称", "位置", "控制范围", "维护电话"}};
  for (int i = 1; i <= kLedgerDevices; ++i) {
    char phone[16];
    std::snprintf(phone, sizeof phone, "0532%07d", i * 7 % 10'000'000);
    rows.push_back({"设备" + std::to_string(i), "楼层" + std::to_string(i % 30), "照明", phone});
  }
  state.device_service->import_rows(rows, AuditContext{});
  state.user_service->create(kClerkName, kClerkPassword, kClerkName, "user");
  state.user_service->complete_forced_change(kClerkName, kClerkPassword);

  httplib::Client client("127.0.0.1", g_server->port());
  auto admin = client.Post("/api/session/local", {{"X-Requested-With", "Norvane"}},
                           nlohmann::json{{"token", state.config.local_token}}.dump(), "application/json");
  auto clerk = client.Post("/api/session/login", {{"X-Requested-With", "Norvane"}},
                           nlohmann::json{{"username", kClerkName}, {"password", kClerkPassword}}.dump(),
                           "application/json");
  if (!admin || admin->status != 200 || !clerk || clerk->status != 200) {
    g_sessions.error = "sign-in failed";
    return;
  }
  g_sessions.admin = sid_of(admin);
  g_sessions.clerk = sid_of(clerk);
}

httplib::Headers headers_of(const std::string& sid) { return {{"Cookie", sid}, {"X-Requested-With", "Norvane"}}; }

// `unit` (already URL-encoded) repeated as often as the target allows.
std::string longest_search(const std::string& unit) {
  std::string path = kSearchHead;
  while (path.size() + unit.size() <= kMaxTargetBytes) path += unit;
  return path;
}

std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string kChineseUnit = "%E8%AE%BE";  // 设

// The keywords of BM_Search, by its argument.
const std::vector<std::pair<std::string, std::string>>& search_cases() {
  static const std::vector<std::pair<std::string, std::string>> cases = {
      {"longest_ascii_0532", longest_search("0532")},
      {"longest_chinese", longest_search(kChineseUnit)},
      {"pattern_of_11", kSearchHead + repeated("0532", 3).substr(0, kPhoneChars)},
      {"short_0532", kSearchHead + std::string("0532")},
      {"short_05", kSearchHead + std::string("05")},
  };
  return cases;
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An idle figure: after the allocator handed back what it could.
double idle_mib() {
  platform::release_free_memory();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return rss_mib();
}

void BM_Search(benchmark::State& state) {
  if (!g_sessions.error.empty()) {
    state.SkipWithError(g_sessions.error.c_str());
    return;
  }
  const auto& [label, path] = search_cases()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(label + " (" + std::to_string(path.size()) + " bytes of target)");
  httplib::Client client("127.0.0.1", g_server->port());
  client.set_read_timeout(std::chrono::seconds(120));
  double slowest = 0;
  double above_idle = 0;
  int status = 0;
  std::string total;
  for (auto _ : state) {
    const double idle = idle_mib();
    bench::PeakWatch peak{std::chrono::milliseconds(kRssSampleMillis)};
    const auto round = Clock::now();
    for (int i = 0; i < kSearchRepeats; ++i) {
      const auto start = Clock::now();
      auto res = client.Get(path, headers_of(g_sessions.clerk));
      slowest = std::max(slowest, millis_since(start));
      status = res ? res->status : 0;
      if (res && res->status == 200) total = std::to_string(nlohmann::json::parse(res->body)["total"].get<long>());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - round).count());
    above_idle = std::max(0.0, peak.end() - idle);
  }
  state.counters["slowest_ms"] = slowest;
  state.counters["rss_above_idle_mib"] = above_idle;
  state.counters["status"] = status;
  state.counters["total"] = total.empty() ? -1 : std::stod(total);
}
BENCHMARK(BM_Search)->DenseRange(0, 4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The clerk's kClerkSearches connections loop `path` for kLoadSeconds while
// the administrator's pages are timed.
void BM_PagesWhileClerkSearches(benchmark::State& state) {
  if (!g_sessions.error.empty()) {
    state.SkipWithError(g_sessions.error.c_str());
    return;
  }
  const std::string path = state.range(0) == 0 ? search_cases()[0].second : search_cases()[3].second;
  state.SetLabel(state.range(0) == 0 ? "longest ASCII keyword" : "keyword 0532 (every row)");
  std::atomic<int> ok{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  std::vector<double> pages;
  double above_idle = 0;
  for (auto _ : state) {
    const double idle = idle_mib();
    bench::PeakWatch peak{std::chrono::milliseconds(kRssSampleMillis)};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clerk;
    for (int i = 0; i < kClerkSearches; ++i) {
      clerk.emplace_back([&] {
        httplib::Client client("127.0.0.1", g_server->port());
        client.set_read_timeout(std::chrono::seconds(120));
        while (!stop) {
          auto res = client.Get(path, headers_of(g_sessions.clerk));
          if (res && res->status == 200) {
            ++ok;
          } else if (res && res->status == 503 && res->body == kBusyBody) {
            ++busy;
          } else {
            ++other;
          }
        }
      });
    }
    const auto start = Clock::now();
    httplib::Client admin("127.0.0.1", g_server->port());
    admin.set_read_timeout(std::chrono::seconds(120));
    while (Clock::now() - start < kLoadSeconds) {
      const auto asked = Clock::now();
      auto res = admin.Get(kPagePath, headers_of(g_sessions.admin));
      pages.push_back(millis_since(asked));
      if (!res || res->status != 200) {
        state.SkipWithError("a page failed");
        break;
      }
    }
    stop = true;
    for (auto& t : clerk) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    above_idle = std::max(0.0, peak.end() - idle);
  }
  std::sort(pages.begin(), pages.end());
  state.counters["pages"] = static_cast<double>(pages.size());
  state.counters["page_max_ms"] = pages.empty() ? 0 : pages.back();
  state.counters["page_p99_ms"] =
      pages.empty() ? 0 : pages[static_cast<std::size_t>(kPercentile99 * static_cast<double>(pages.size() - 1))];
  state.counters["clerk_200"] = ok.load();
  state.counters["clerk_503_busy"] = busy.load();
  state.counters["clerk_other"] = other.load();
  state.counters["rss_above_idle_mib"] = above_idle;
}
BENCHMARK(BM_PagesWhileClerkSearches)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::prepare_server();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  norvane::g_server.reset();
  return 0;
}
