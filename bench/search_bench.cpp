// Reads of the device list that cost a pass over an office-scale ledger, on
// one real server (bench/server_dir.h) with 100,000 devices whose phones all
// begin with "0532" and whose names ("设备N") are all distinct, the
// administrator's session, kClerkCount clerks' (plain users) and kSharedPcs
// sessions of one more clerk's account. Each clerk asks from a client
// address of its own (127.0.0.2 on), as from a computer of its own; the
// administrator from the server's computer (127.0.0.1).
//
// The server searches a keyword written anew in the characters SQLite reads
// in it (core/sqlite_text.h), and reads the values in one pass each
// (contains_text, core/db.h), never LIKE's comparison anew at every place.
//  - BM_Search: one search at a time by a clerk, for a table of keywords:
//    the longest the transport lets through (kMaxTargetBytes of target) in
//    ASCII, in Chinese, as a lead byte followed by nothing but continuation
//    bytes and as lone continuation bytes; a few characters that are no
//    UTF-8; a repeated pattern as long as the longest stored text (the
//    phones' 11 characters); 20 characters that match nothing; short
//    keywords that match every row; two letters that match none (a scan of
//    every row). The continuation-byte keyword is one character to SQLite
//    (U+FFFD, as its value falls below 0x80), so it is bound as those three
//    bytes alone: its thousands of bytes cost one decoding per request, and
//    the search costs what any keyword of one character costs, no trigram
//    to narrow it, so both passes of the list (its page and its count) read
//    the four fields of every row, matching none. The lone continuation
//    bytes are as many characters (U+0080), longer than every stored text:
//    answered without reading the table. Counters: the slowest of
//    kSearchRepeats answers, the peak resident memory above the idle figure
//    before them, the last status and the matches it reported (-1 without
//    an answer).
//  - BM_Flood: one clerk, or two (two accounts, two addresses), each ask for
//    the same costly read on kFloodConnections connections, each looping for
//    kLoadSeconds, while the administrator asks for a plain page of the
//    ledger again and again. The reads: the longest ASCII keyword, the
//    continuation-byte keyword, "0532" (every row matches), the name and
//    location lists of the entry form (GET /api/devices/options: some
//    474 KB at 100,000 distinct names) and a page of 1,000 devices.
//    Counters: the administrator's pages, their 99th percentile and slowest,
//    how many took longer than kPageGoalMillis or failed; the clerks'
//    answers by status (200, 503, anything else or none) and the 200s of
//    the clerk served least; the peak resident memory above idle.
//  - BM_SearchesAtOnce: the kClerkCount clerks search for the same costly
//    keyword at the same moment, one search each, kAtOnceRounds times.
//  - BM_OneAccountThreePcs: the same, by one account signed in on kSharedPcs
//    computers (a session and a client address each): every search is the
//    same account's, one holder of the server's workers where
//    BM_SearchesAtOnce has kClerkCount.
//  - BM_Office: the kClerkCount clerks each search for a costly keyword once
//    a second, at a moment drawn at random within the second (the same
//    moments every run), for kOfficeSeconds; a clerk whose answer comes late
//    searches again at once, and none starts after that time, so that fewer
//    searches than kClerkCount * kOfficeSeconds tell of a slow office.
//    These three: the answers' median, 99th percentile and slowest, the
//    answers other than 200, and the peak resident memory above idle. Their
//    costly keywords, and those of BM_Flood: the continuation-byte one and
//    "0532".
//  - BM_LongValues: a second server, over a ledger of kLongRows devices
//    whose names (and every kLongLocationEvery-th location) hold
//    kLongValueChars characters, as a file restored from elsewhere may: the
//    form and the import refuse more than 20, so the file is written before
//    the server opens it, with the table's checks off, through the ledger's
//    own inserts, which keep the keyword index. The keyword of
//    kLongKeywordChars characters has no trigram those values lack, so the
//    index leaves the search to read each such value whole. One clerk asks
//    for it alone, and on kLongAtOnce connections at the same moment.
//    Counters: the slowest answer, the answers other than 200, the matches
//    reported and the peak resident memory above idle.
//  - BM_CostlyListFlood: a third server, over a ledger of kFullRows devices
//    whose four fields all hold kShortestFullValue to 20 characters (the
//    most the form accepts), written before the server opens it through the
//    ledger's own bulk inserts. One clerk, then two (two accounts, two
//    addresses), each loop the costliest list a clerk can ask (keyword "1",
//    sorted by phone, descending, page kCostlyPage of kCostlyPageSize rows:
//    see costly_list_path) on kFloodConnections connections for
//    kFullFloodTime, while another clerk, from an address of its own, opens
//    the ledger's first page every kFirstPageEvery. Counters: the total and
//    rows of one costly list asked before (a full page, or the case stops);
//    that user's pages, their median, 90th and 99th percentiles and slowest
//    and those other than 200; the flooding clerks' answers that were 200
//    and not, the 200s a second of all of them and of the clerk served
//    least; the peak resident memory above idle.
//
// Figures of a smaller server computer: NORVANE_BENCH_SERVER_CPUS (taskset's
// list form, e.g. "0-1") keeps every thread of the servers on those CPUs and
// the clients' threads on the others (bench/server_cpus.h); taskset would
// put the clients, which share this process, on the same CPUs.
// All traffic stays on 127.0.0.0/8; every request loop is bounded in time
// and in count.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/loopback_get.h"
#include "bench/office_load.h"
#include "bench/rss_watch.h"
#include "bench/server_cpus.h"
#include "bench/server_dir.h"
#include "core/audit.h"
#include "core/backup.h"
#include "core/db.h"
#include "core/http_status.h"
#include "core/migrations.h"
#include "core/text.h"
#include "ledger/device_dao.h"
#include "platform/platform.h"
#include "server/http_server.h"

namespace norvane {
namespace {

using bench::Answers;
using bench::Clock;
using bench::Flood;
using bench::host_address;
using bench::kMaxLoopRequests;
using bench::kMedian;
using bench::kPercentile90;
using bench::kPercentile99;
using bench::millis_since;
using bench::percentile;
using bench::rss_mib;
using bench::Seat;
using bench::seconds_since;

constexpr int kLedgerDevices = 100'000;
constexpr char kAdminName[] = "root";
constexpr char kAdminPassword[] = "Bench-pass-2024";
constexpr char kClerkPrefix[] = "bench-clerk-";
constexpr char kClerkPassword[] = "Bench-clerk-2024";
constexpr int kClerkCount = 8;
// Clerk i searches from 127.0.0.(kFirstClerkHost + i); the administrator
// from 127.0.0.1, the server's own computer.
constexpr int kFirstClerkHost = 2;
constexpr char kSearchHead[] = "/api/devices?page_size=20&keyword=";
constexpr char kPagePath[] = "/api/devices?page_size=20&sort=dev_name";
constexpr char kOptionsPath[] = "/api/devices/options";
constexpr char kLargePagePath[] = "/api/devices?page_size=1000";

constexpr int kSearchRepeats = 5;
// Every phone begins with it.
const std::string kAreaCode = "0532";
// The phones' length, the area code and seven digits: the longest text
// stored.
constexpr std::size_t kPhoneChars = 11;
// Longer than every stored text: such a keyword matches nothing.
constexpr std::size_t kNoMatchChars = 20;

// A clerk's connections: as many as a client address may hold, less a
// couple for the page it has open beside them.
constexpr int kFloodConnections = 30;
static_assert(kFloodConnections < static_cast<int>(kMaxConnectionsPerAddress));
constexpr auto kLoadSeconds = std::chrono::seconds(15);
// What the administrator's page must stay within while a clerk floods.
constexpr double kPageGoalMillis = 1000;

constexpr int kAtOnceRounds = 5;
// One more clerk's account, signed in on this many computers of its own:
// from 127.0.0.(kFirstSharedHost + n), past the other clerks' addresses.
constexpr char kSharedClerkName[] = "bench-clerk-shared";
constexpr int kSharedPcs = 3;
constexpr int kFirstSharedHost = kFirstClerkHost + kClerkCount;
constexpr int kOfficeSeconds = 15;
constexpr int kMillisPerSecond = 1000;
// The office's moments are drawn from this seed (plus the clerk's number),
// so that every run, before and after a change, searches at the same ones.
constexpr unsigned kOfficeSeed = 20240601;

constexpr int kLongRows = 1'000;
// Every this many rows holds a long location too; the others a short one.
constexpr int kLongLocationEvery = 10;
constexpr std::size_t kLongValueChars = 8'000;
constexpr std::size_t kLongKeywordChars = 7'600;
constexpr int kLongAtOnce = 20;

constexpr int kFullRows = 100'000;
// The full ledger's values run through the kFullLengthSpread longest
// lengths the form accepts.
constexpr std::size_t kFullLengthSpread = 5;
constexpr std::size_t kShortestFullValue = kMaxDeviceFieldLength - kFullLengthSpread + 1;
constexpr std::string_view kFullNameHead = "照明配电箱-";
constexpr std::string_view kFullLocationHead = "行政楼东区-";
constexpr std::string_view kFullRangeHead = "走廊与楼梯间照明-";
constexpr std::string_view kFullPhoneHead = "0532-";
constexpr std::uint64_t kFullRowsPerLocation = 40;
constexpr std::uint64_t kFullRanges = 250;
// The 64-bit golden-ratio multiplier: the row's number times it, wrapped,
// and cut to the phone's digits scatters the phones.
constexpr std::uint64_t kFullPhoneSpread = 0x9E37'79B9'7F4A'7C15;
// The digits of the full values: all but the costly list's keyword, which
// only the phones hold, as their last character.
constexpr std::string_view kDigitsWithoutOne = "023456789";
constexpr char kKeywordDigit = '1';
// One row in this many lacks the keyword.
constexpr int kFullMissEvery = 10;
// The costliest list a clerk can ask, on the full ledger: a keyword of one
// character, which no trigram narrows, so both passes of the list (its page
// and its count) read the four fields of every row, each to its end since
// the keyword stands only at the phones' end; sorted by the phone, which no
// index orders; a page deep in the answer, so the sort keeps every row up to
// the page's end. Pages count from 0.
constexpr int kCostlyPage = 66;
constexpr int kCostlyPageSize = kMaxDevicePageSize;
static_assert((kCostlyPage + 1) * kCostlyPageSize <= kFullRows - kFullRows / kFullMissEvery,
              "the costly list's page must be a full one");
// What a user's ledger opens with: the first page, as the server's defaults
// give it.
constexpr char kFirstPagePath[] = "/api/devices";
constexpr auto kFullFloodTime = std::chrono::seconds(20);
constexpr auto kFirstPageEvery = std::chrono::milliseconds(250);
constexpr int kMaxFullFlooders = 2;

constexpr int kRssSampleMillis = 5;
// How long an idle figure waits after handing memory back, for the
// resident figure to show it.
constexpr auto kIdleSettle = std::chrono::milliseconds(200);
constexpr auto kSearchTimeout = std::chrono::seconds(120);

struct Sessions {
  std::string admin;                // "sid=..."
  std::vector<std::string> clerks;  // kClerkCount of them
  std::vector<std::string> shared;  // kSharedPcs sessions of the one shared account
  std::string error;                // why there is no server
};

// Where the server's threads run and where the clients' do
// (bench/server_cpus.h); read before the first thread starts.
bench::CpuSplit g_cpus;
std::unique_ptr<bench::BenchServer> g_server;
Sessions g_sessions;

std::string clerk_address(int clerk) { return host_address(kFirstClerkHost + clerk); }

std::string clerk_name(int clerk) { return kClerkPrefix + std::to_string(clerk + 1); }

// A server whose threads all run on the server's CPUs.
std::unique_ptr<bench::BenchServer> start_bench_server(const char* prefix,
                                                       const bench::BenchServer::BeforeStart& before_start = {}) {
  return bench::start_server_on(g_cpus.server, prefix, before_start);
}

// A new session of a clerk's account, used from the clerk's own address;
// "" when the sign-in failed.
std::string sign_in(int port, const std::string& name) { return bench::sign_in(port, name, kClerkPassword); }

// Makes a clerk's account on `state` and signs it in; "" when the sign-in
// failed.
std::string add_clerk(ServerState& state, int port, const std::string& name) {
  return bench::add_clerk(state, port, name, kClerkPassword);
}

void prepare_server() {
  g_server = start_bench_server("norvane-search-bench");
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

  g_sessions.admin = bench::local_session(state, g_server->port());
  for (int i = 0; i < kClerkCount; ++i) g_sessions.clerks.push_back(add_clerk(state, g_server->port(), clerk_name(i)));
  g_sessions.shared.push_back(add_clerk(state, g_server->port(), kSharedClerkName));
  while (static_cast<int>(g_sessions.shared.size()) < kSharedPcs) {
    g_sessions.shared.push_back(sign_in(g_server->port(), kSharedClerkName));
  }
  if (g_sessions.admin.empty() || std::ranges::count(g_sessions.clerks, "") > 0 ||
      std::ranges::count(g_sessions.shared, "") > 0) {
    g_sessions.error = "sign-in failed";
  }
}

// `lead`, then `unit` repeated as often as the target allows (both already
// URL-encoded).
std::string longest_search(const std::string& lead, const std::string& unit) {
  std::string path = kSearchHead + lead;
  while (path.size() + unit.size() <= kMaxTargetBytes) path += unit;
  return path;
}

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string kChineseUnit = "%E8%AE%BE";  // 设
// A lead byte that promises a character of two bytes, then continuation
// bytes only: no UTF-8, and one character to SQLite, which reads every
// continuation byte into it; the server binds that one character.
const std::string kLeadByte = "%C0";
const std::string kContinuationByte = "%80";

// A request target by what it asks for.
struct Read {
  std::string label;
  std::string target;
};

const Read& longest_ascii() {
  static const Read read{"longest_ascii_0532", longest_search("", kAreaCode)};
  return read;
}

const Read& continuation_run() {
  static const Read read{"continuation_run", longest_search(kLeadByte, kContinuationByte)};
  return read;
}

const Read& short_0532() {
  static const Read read{"short_0532", kSearchHead + kAreaCode};
  return read;
}

// The keywords of BM_Search, by its argument.
const std::vector<Read>& search_cases() {
  static const std::vector<Read> cases = {
      longest_ascii(),
      {"longest_chinese", longest_search("", kChineseUnit)},
      {"pattern_of_11", kSearchHead + repeated(kAreaCode, kPhoneChars / kAreaCode.size() + 1).substr(0, kPhoneChars)},
      short_0532(),
      {"short_05", kSearchHead + std::string("05")},
      continuation_run(),
      {"lone_continuations", longest_search("", kContinuationByte)},
      {"mixed_non_utf8", kSearchHead + kLeadByte + repeated(kContinuationByte, 2) + kAreaCode},
      {"no_match_20", kSearchHead + repeated(kAreaCode, kNoMatchChars / kAreaCode.size())},
      {"no_match_zz", kSearchHead + std::string("zz")},
  };
  return cases;
}

// The costly reads of BM_Flood, by its first argument.
const std::vector<Read>& flood_cases() {
  static const std::vector<Read> cases = {
      longest_ascii(),
      continuation_run(),
      short_0532(),
      {"options", kOptionsPath},
      {"page_of_1000", kLargePagePath},
  };
  return cases;
}

// The costly keywords of BM_SearchesAtOnce and BM_Office, by their argument.
const std::vector<Read>& costly_searches() {
  static const std::vector<Read> cases = {continuation_run(), short_0532()};
  return cases;
}

// The argument of a table's last case.
int last_case(const std::vector<Read>& cases) { return static_cast<int>(cases.size()) - 1; }

// An idle figure: after the allocator handed back what it could.
double idle_mib() {
  platform::release_free_memory();
  std::this_thread::sleep_for(kIdleSettle);
  return rss_mib();
}

// The peak resident memory over a stretch of work, above the idle figure
// before it.
class AboveIdle {
 public:
  AboveIdle() : idle_(idle_mib()), peak_(std::chrono::milliseconds(kRssSampleMillis)) {}
  double end() { return std::max(0.0, peak_.end() - idle_); }

 private:
  double idle_;
  bench::PeakWatch peak_;
};

bool skip_without_server(benchmark::State& state) {
  if (g_sessions.error.empty()) return false;
  state.SkipWithError(g_sessions.error.c_str());
  return true;
}

// The "total" of a list's answer, or -1 when it is none.
double total_of(const bench::GetAnswer& answer) {
  if (answer.status != kStatusOk) return -1;
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  return body.is_object() && body.contains("total") ? body["total"].get<double>() : -1;
}

void BM_Search(benchmark::State& state) {
  if (skip_without_server(state)) return;
  const Read& search = search_cases()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(search.label + " (" + std::to_string(search.target.size()) + " bytes of target)");
  bench::LoopbackGet client(g_server->port(), clerk_address(0), g_sessions.clerks[0], kSearchTimeout);
  double slowest = 0;
  double above_idle = 0;
  bench::GetAnswer answer;
  for (auto _ : state) {
    AboveIdle memory;
    const auto round = Clock::now();
    for (int i = 0; i < kSearchRepeats; ++i) {
      const auto start = Clock::now();
      answer = client.get(search.target, true);
      slowest = std::max(slowest, millis_since(start));
    }
    state.SetIterationTime(seconds_since(round));
    above_idle = memory.end();
  }
  state.counters["slowest_ms"] = slowest;
  state.counters["rss_above_idle_mib"] = above_idle;
  state.counters["status"] = answer.status;
  state.counters["total"] = total_of(answer);
}
BENCHMARK(BM_Search)
    ->DenseRange(0, last_case(search_cases()))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The seats of the first `clerks` clerks: clerk c asks as sessions[c] from
// clerk_address(c).
std::vector<Seat> clerk_seats(const std::vector<std::string>& sessions, int clerks) {
  std::vector<Seat> seats;
  for (int c = 0; c < clerks; ++c) seats.push_back({clerk_address(c), sessions[static_cast<std::size_t>(c)]});
  return seats;
}

// Clerks each looping one read on kFloodConnections kept-alive connections.
Flood clerks_flood(int port, const std::vector<std::string>& sessions, int clerks, const std::string& target) {
  return Flood(port, clerk_seats(sessions, clerks), kFloodConnections, {{target, ""}}, kSearchTimeout);
}

// Range(0): the read of flood_cases(); range(1): how many clerks flood.
void BM_Flood(benchmark::State& state) {
  if (skip_without_server(state)) return;
  const Read& read = flood_cases()[static_cast<std::size_t>(state.range(0))];
  const int clerks = static_cast<int>(state.range(1));
  state.SetLabel(read.label + ", " + std::to_string(clerks) + " clerk(s) x " + std::to_string(kFloodConnections) +
                 " connections");
  std::vector<double> pages;
  long pages_failed = 0;
  double above_idle = 0;
  Flood::Totals answers;
  for (auto _ : state) {
    AboveIdle memory;
    Flood flood = clerks_flood(g_server->port(), g_sessions.clerks, clerks, read.target);
    const auto start = Clock::now();
    bench::LoopbackGet admin(g_server->port(), "", g_sessions.admin, kSearchTimeout);
    for (long n = 0; n < kMaxLoopRequests && Clock::now() - start < kLoadSeconds; ++n) {
      const auto asked = Clock::now();
      const int status = admin.get(kPagePath).status;
      pages.push_back(millis_since(asked));
      if (status != kStatusOk) ++pages_failed;
    }
    flood.stop();
    state.SetIterationTime(seconds_since(start));
    above_idle = memory.end();
    answers = flood.totals();
  }
  std::sort(pages.begin(), pages.end());
  state.counters["pages"] = static_cast<double>(pages.size());
  state.counters["page_p99_ms"] = percentile(pages, kPercentile99);
  state.counters["page_max_ms"] = pages.empty() ? 0 : pages.back();
  state.counters["pages_over_1s"] =
      static_cast<double>(pages.end() - std::upper_bound(pages.begin(), pages.end(), kPageGoalMillis));
  state.counters["pages_failed"] = static_cast<double>(pages_failed);
  state.counters["clerk_200"] = static_cast<double>(answers.ok);
  state.counters["clerk_503"] = static_cast<double>(answers.unavailable);
  state.counters["clerk_other"] = static_cast<double>(answers.other);
  state.counters["least_clerk_200"] = static_cast<double>(answers.least_ok);
  state.counters["rss_above_idle_mib"] = above_idle;
}
BENCHMARK(BM_Flood)
    ->ArgsProduct({benchmark::CreateDenseRange(0, last_case(flood_cases()), 1), {1, 2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void report_answers(benchmark::State& state, Answers all, double above_idle) {
  std::sort(all.millis.begin(), all.millis.end());
  state.counters["searches"] = static_cast<double>(all.millis.size());
  state.counters["p50_ms"] = percentile(all.millis, kMedian);
  state.counters["p99_ms"] = percentile(all.millis, kPercentile99);
  state.counters["max_ms"] = all.millis.empty() ? 0 : all.millis.back();
  state.counters["not_200"] = static_cast<double>(all.not_ok);
  state.counters["rss_above_idle_mib"] = above_idle;
}

// Runs `clerk(i, start, answers)` for every clerk on a thread of its own,
// all from the same start, and gathers their answers, with the peak memory
// above idle while they ran.
template <typename Clerk>
void run_clerks(benchmark::State& state, int clerks, Clerk clerk) {
  std::vector<Answers> by_clerk(static_cast<std::size_t>(clerks));
  double above_idle = 0;
  for (auto _ : state) {
    AboveIdle memory;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clerks; ++c) threads.emplace_back([&, c] { clerk(c, start, by_clerk[c]); });
    for (auto& t : threads) t.join();
    state.SetIterationTime(seconds_since(start));
    above_idle = memory.end();
  }
  Answers all;
  for (const Answers& a : by_clerk) all.add(a);
  report_answers(state, std::move(all), above_idle);
}

void timed_get(bench::LoopbackGet& client, const std::string& target, Answers& answers) {
  bench::timed_send(client, {target, ""}, answers);
}

// Every seat searches for the costly keyword of range(0) at the same moment,
// one search each, kAtOnceRounds times; `who` names the seats in the label.
void searches_at_once(benchmark::State& state, const std::vector<Seat>& seats, const std::string& who) {
  const Read& search = costly_searches()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(search.label + ", " + who + " x " + std::to_string(kAtOnceRounds) + " rounds");
  const int count = static_cast<int>(seats.size());
  std::barrier round(count);
  run_clerks(state, count, [&](int c, Clock::time_point, Answers& answers) {
    bench::LoopbackGet client(g_server->port(), seats[c].address, seats[c].session, kSearchTimeout);
    for (int r = 0; r < kAtOnceRounds; ++r) {
      round.arrive_and_wait();
      timed_get(client, search.target, answers);
    }
  });
}

void BM_SearchesAtOnce(benchmark::State& state) {
  if (skip_without_server(state)) return;
  std::vector<Seat> seats;
  for (int c = 0; c < kClerkCount; ++c) seats.push_back({clerk_address(c), g_sessions.clerks[c]});
  searches_at_once(state, seats, std::to_string(kClerkCount) + " clerks");
}
BENCHMARK(BM_SearchesAtOnce)
    ->DenseRange(0, last_case(costly_searches()))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_OneAccountThreePcs(benchmark::State& state) {
  if (skip_without_server(state)) return;
  std::vector<Seat> seats;
  for (int p = 0; p < kSharedPcs; ++p) seats.push_back({host_address(kFirstSharedHost + p), g_sessions.shared[p]});
  searches_at_once(state, seats, "one account on " + std::to_string(kSharedPcs) + " computers");
}
BENCHMARK(BM_OneAccountThreePcs)
    ->DenseRange(0, last_case(costly_searches()))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_Office(benchmark::State& state) {
  if (skip_without_server(state)) return;
  const Read& search = costly_searches()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(search.label + ", " + std::to_string(kClerkCount) + " clerks once a second for " +
                 std::to_string(kOfficeSeconds) + " s");
  run_clerks(state, kClerkCount, [&](int c, Clock::time_point start, Answers& answers) {
    bench::LoopbackGet client(g_server->port(), clerk_address(c), g_sessions.clerks[c], kSearchTimeout);
    std::mt19937 draw(kOfficeSeed + static_cast<unsigned>(c));
    std::uniform_int_distribution<int> moment(0, kMillisPerSecond - 1);
    // A search that runs past the clerk's next moment delays the next one
    // (a clerk waits for the answer); none starts after the office's time.
    const auto end = start + std::chrono::seconds(kOfficeSeconds);
    for (int s = 0; s < kOfficeSeconds && Clock::now() < end; ++s) {
      std::this_thread::sleep_until(start + std::chrono::seconds(s) + std::chrono::milliseconds(moment(draw)));
      timed_get(client, search.target, answers);
    }
  });
}
BENCHMARK(BM_Office)
    ->DenseRange(0, last_case(costly_searches()))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The ledger of long values, its server and its clerk's session.
struct LongLedger {
  std::unique_ptr<bench::BenchServer> server;
  std::string clerk;
  std::string error;
};

std::unique_ptr<LongLedger> g_long;

// "a" repeated and "b" at the end: every trigram of the keyword below.
std::string long_name() { return std::string(kLongValueChars - 1, 'a') + "b"; }
// The "b" in the middle: the keyword below is not in it, though each of its
// trigrams is, so the keyword index cannot rule it out.
std::string long_location() {
  const std::size_t half = kLongValueChars / 2;
  return std::string(half, 'a') + "b" + std::string(kLongValueChars - half - 1, 'a');
}
std::string long_keyword() { return std::string(kLongKeywordChars - 1, 'a') + "b"; }

// Writes the ledger of long values into a new database file of the
// current schema, as a file from elsewhere may hold it: the table's length
// checks off, and the rows stored by the inserts of the ledger itself, so
// that the keyword index and the longest-text index hold them.
void write_long_ledger(const std::filesystem::path& data_dir) {
  Db db(data_dir / kLedgerFileName, 1);
  migrate(db);
  db.write([](Tx& tx) {
    exec_sql(tx, "PRAGMA ignore_check_constraints = ON");
    DeviceInserter inserter(tx);
    for (int i = 0; i < kLongRows; ++i) {
      Device device;
      device.dev_name = long_name();
      device.location = i % kLongLocationEvery == 0 ? long_location() : "楼层";
      device.control_range = "照明";
      inserter.insert(device);
    }
    exec_sql(tx, "PRAGMA ignore_check_constraints = OFF");
  });
}

LongLedger& long_ledger() {
  if (!g_long) {
    g_long = std::make_unique<LongLedger>();
    g_long->server = start_bench_server("norvane-long-values-bench", write_long_ledger);
    if (!g_long->server->ok()) {
      g_long->error = g_long->server->error();
    } else {
      g_long->clerk = add_clerk(g_long->server->state(), g_long->server->port(), clerk_name(0));
      if (g_long->clerk.empty()) g_long->error = "sign-in failed";
    }
  }
  return *g_long;
}

// The searches of BM_LongValues, by its first argument: the keyword
// anywhere (every row holds it at the end of its name), and in the location
// only (no row holds it there; the keyword index leaves the rows with a long
// location, and the search reads each of them whole, in both passes of a
// list).
const std::vector<Read>& long_searches() {
  static const std::vector<Read> cases = {
      {"anywhere", kSearchHead + long_keyword()},
      {"in_location", kSearchHead + long_keyword() + "&field=location"},
  };
  return cases;
}

// Range(0): the search of long_searches(); range(1): how many ask at once.
void BM_LongValues(benchmark::State& state) {
  LongLedger& ledger = long_ledger();
  if (!ledger.error.empty()) {
    state.SkipWithError(ledger.error.c_str());
    return;
  }
  const Read& search = long_searches()[static_cast<std::size_t>(state.range(0))];
  const int at_once = static_cast<int>(state.range(1));
  state.SetLabel(search.label + ": " + std::to_string(kLongKeywordChars) + " characters, " +
                 std::to_string(at_once) + " at once, " + std::to_string(kLongRows) + " rows of " +
                 std::to_string(kLongValueChars));
  std::vector<Answers> by_connection(static_cast<std::size_t>(at_once));
  std::vector<double> totals(static_cast<std::size_t>(at_once), -1);
  double above_idle = 0;
  for (auto _ : state) {
    AboveIdle memory;
    std::barrier together(at_once);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < at_once; ++i) {
      threads.emplace_back([&, i] {
        bench::LoopbackGet client(ledger.server->port(), clerk_address(0), ledger.clerk, kSearchTimeout);
        together.arrive_and_wait();
        const auto asked = Clock::now();
        const bench::GetAnswer answer = client.get(search.target, true);
        by_connection[i].count(answer.status, millis_since(asked));
        totals[i] = total_of(answer);
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(seconds_since(start));
    above_idle = memory.end();
  }
  Answers all;
  for (const Answers& a : by_connection) all.add(a);
  state.counters["slowest_ms"] = all.millis.empty() ? 0 : *std::max_element(all.millis.begin(), all.millis.end());
  state.counters["not_200"] = static_cast<double>(all.not_ok);
  state.counters["total"] = *std::max_element(totals.begin(), totals.end());
  state.counters["rss_above_idle_mib"] = above_idle;
}
BENCHMARK(BM_LongValues)
    ->ArgsProduct({benchmark::CreateDenseRange(0, last_case(long_searches()), 1), {1, kLongAtOnce}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);


// The ledger of full-length values: kFullRows devices whose four fields
// each hold kShortestFullValue to kMaxDeviceFieldLength characters, the
// longest the form accepts, and its server. Accounts: kMaxFullFlooders
// clerks who flood, then the other user.
struct FullLedger {
  std::unique_ptr<bench::BenchServer> server;
  std::vector<std::string> sessions;
  std::string error;
};

std::unique_ptr<FullLedger> g_full;

// `number` in kDigitsWithoutOne, `width` digits with leading zeros (its
// higher digits fall off).
std::string digits_without_one(std::uint64_t number, std::size_t width) {
  std::string out(width, kDigitsWithoutOne[0]);
  for (std::size_t i = width; i-- > 0; number /= kDigitsWithoutOne.size()) {
    out[i] = kDigitsWithoutOne[number % kDigitsWithoutOne.size()];
  }
  return out;
}

// `head`, then the digits of `number` up to `length` characters.
std::string full_value(std::string_view head, std::uint64_t number, std::size_t length) {
  return std::string(head) + digits_without_one(number, length - utf8_length(head));
}

// The length of field `field` of row `row`: every length from
// kShortestFullValue to kMaxDeviceFieldLength, in turn.
std::size_t full_length(int row, int field) {
  return kShortestFullValue + static_cast<std::size_t>(row + field) % kFullLengthSpread;
}

// Device `row` of the full ledger. Its name is its own (the row's number);
// kFullRowsPerLocation devices share a location and the rows take
// kFullRanges control ranges in turn, as in an office; the phones are
// scattered, so that their order is not the rows', and each ends in the
// keyword's digit unless the row is one of every kFullMissEvery.
Device full_device(int row) {
  const auto number = static_cast<std::uint64_t>(row);
  Device device;
  device.dev_name = full_value(kFullNameHead, number, full_length(row, 0));
  device.location = full_value(kFullLocationHead, number / kFullRowsPerLocation, full_length(row, 1));
  device.control_range = full_value(kFullRangeHead, number % kFullRanges, full_length(row, 2));
  const bool matches = row % kFullMissEvery != 0;
  device.phone = full_value(kFullPhoneHead, number * kFullPhoneSpread, full_length(row, 3) - 1) +
                 (matches ? kKeywordDigit : kDigitsWithoutOne[0]);
  return device;
}

// Writes the full ledger into a new database file of the current schema
// through the ledger's own bulk inserts, which keep its indexes and its
// keyword index.
void write_full_ledger(const std::filesystem::path& data_dir) {
  Db db(data_dir / kLedgerFileName, 1);
  migrate(db);
  std::vector<Device> devices;
  devices.reserve(kFullRows);
  for (int row = 0; row < kFullRows; ++row) devices.push_back(full_device(row));
  db.write([&](Tx& tx) {
    DeviceBulkInserter inserter(tx);
    inserter.insert(devices);
    inserter.finish();
  });
}

FullLedger& full_ledger() {
  if (!g_full) {
    g_full = std::make_unique<FullLedger>();
    g_full->server = start_bench_server("norvane-full-values-bench", write_full_ledger);
    if (!g_full->server->ok()) {
      g_full->error = g_full->server->error();
      return *g_full;
    }
    for (int i = 0; i <= kMaxFullFlooders; ++i) {
      g_full->sessions.push_back(add_clerk(g_full->server->state(), g_full->server->port(), clerk_name(i)));
    }
    if (std::ranges::count(g_full->sessions, "") > 0) g_full->error = "sign-in failed";
  }
  return *g_full;
}

const std::string& costly_list_path() {
  static const std::string path = "/api/devices?keyword=" + std::string(1, kKeywordDigit) +
                                  "&sort=phone&desc=1&page=" + std::to_string(kCostlyPage) +
                                  "&page_size=" + std::to_string(kCostlyPageSize);
  return path;
}

// The rows of a list's answer, or -1 when it is none.
double rows_of(const bench::GetAnswer& answer) {
  if (answer.status != kStatusOk) return -1;
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  return body.is_object() && body.contains("items") && body["items"].is_array()
             ? static_cast<double>(body["items"].size())
             : -1;
}

// Range(0): how many clerks flood.
void BM_CostlyListFlood(benchmark::State& state) {
  FullLedger& ledger = full_ledger();
  if (!ledger.error.empty()) {
    state.SkipWithError(ledger.error.c_str());
    return;
  }
  const int clerks = static_cast<int>(state.range(0));
  state.SetLabel(std::to_string(clerks) + " clerk(s) x " + std::to_string(kFloodConnections) + " connections: " +
                 costly_list_path() + "; another user's first page every " +
                 std::to_string(kFirstPageEvery.count()) + " ms");
  const int port = ledger.server->port();
  // The other user: the account after the flooders', from the address after theirs.
  const std::string other_address = clerk_address(kMaxFullFlooders);
  bench::LoopbackGet other(port, other_address, ledger.sessions[kMaxFullFlooders], kSearchTimeout);
  const bench::GetAnswer sample = other.get(costly_list_path(), true);
  if (rows_of(sample) != kCostlyPageSize) {
    const std::string error = "the costly list is no full page: status " + std::to_string(sample.status);
    state.SkipWithError(error.c_str());
    return;
  }
  Answers pages;
  double elapsed = 0;
  double above_idle = 0;
  Flood::Totals answers;
  for (auto _ : state) {
    AboveIdle memory;
    Flood flood = clerks_flood(port, ledger.sessions, clerks, costly_list_path());
    const auto start = Clock::now();
    // A page that comes late lets the moments it covered pass: the user asks
    // at the next one, never twice in a row.
    auto moment = start + kFirstPageEvery;
    for (long n = 0; n < kMaxLoopRequests && moment - start < kFullFloodTime; ++n) {
      std::this_thread::sleep_until(moment);
      timed_get(other, kFirstPagePath, pages);
      while (moment <= Clock::now()) moment += kFirstPageEvery;
    }
    flood.stop();
    elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    above_idle = memory.end();
    answers = flood.totals();
  }
  std::sort(pages.millis.begin(), pages.millis.end());
  const double seconds = std::max(elapsed, std::numeric_limits<double>::min());
  state.counters["list_total"] = total_of(sample);
  state.counters["list_rows"] = rows_of(sample);
  state.counters["first_pages"] = static_cast<double>(pages.millis.size());
  state.counters["page_p50_ms"] = percentile(pages.millis, kMedian);
  state.counters["page_p90_ms"] = percentile(pages.millis, kPercentile90);
  state.counters["page_p99_ms"] = percentile(pages.millis, kPercentile99);
  state.counters["page_max_ms"] = pages.millis.empty() ? 0 : pages.millis.back();
  state.counters["page_not_200"] = static_cast<double>(pages.not_ok);
  state.counters["flood_200"] = static_cast<double>(answers.ok);
  state.counters["flood_not_200"] = static_cast<double>(answers.unavailable + answers.other);
  state.counters["flood_200_per_s"] = static_cast<double>(answers.ok) / seconds;
  state.counters["least_clerk_200_per_s"] = static_cast<double>(answers.least_ok) / seconds;
  state.counters["rss_above_idle_mib"] = above_idle;
}
BENCHMARK(BM_CostlyListFlood)
    ->DenseRange(1, kMaxFullFlooders)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  if (!norvane::bench::start_benchmarks(argc, argv, "search_bench", norvane::g_cpus)) return 1;
  norvane::prepare_server();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  norvane::g_full.reset();
  norvane::g_long.reset();
  norvane::g_server.reset();
  return 0;
}
