// Bursts on the server's two scarce places, the password checks of the
// sign-ins and the heavy work (exports, printed cards, the import
// template, imports): many people asking at about the same moment, each
// once and taking the answer of that first try, with no retry; and people
// who keep asking, to see that no request waits without end. Each case
// starts a server of its own (bench/server_dir.h) over a ledger of
// kOfficeLedgerDevices devices (bench/office_load.h) and plays every
// computer from a source address of its own in 127.0.0.0/8
// (bench/loopback_get.h), as the office's computers would be counted.
//
//  - BM_SignInBurst/people/spread_ms/one_address: `people` people, each with
//    an account of their own and its right password, sign in once on a new
//    connection of their own, the first at the burst's start and the others
//    evenly spread over `spread_ms` (0: all at the same instant). With
//    one_address 0 each asks from a computer of their own (127.0.0.2 on);
//    with 1 all from 127.0.0.2, as users behind one router would: an
//    address the server holds to its per-address connection cap (only
//    127.0.0.1 is exempt), so that 40 and 60 people show whether that cap
//    turns any of them away.
//  - BM_NamesFromOneAddress/names/others_after_ms: one address (kNamesHost)
//    sends `names` sign-ins at the same instant, each on a connection of its
//    own with a user name of its own that no account has; kOtherPCs people
//    (own accounts, own addresses, right passwords) sign in once each, at
//    the same instant or others_after_ms later. The login throttle is on,
//    as the server has it by default: the address is blocked after its
//    first failures, and its sign-ins still waiting then get 429.
//  - BM_HeavyBurst/clerks/kinds_each: `clerks` clerks (own accounts, own
//    addresses) ask at the same instant for heavy work on new connections:
//    with kinds_each 1 one request each, the kinds (export, printed cards,
//    template) in turn from clerk to clerk; with 3 every clerk asks for all
//    three at once, each on a connection of its own.
//  - BM_OfficeImports/clerks/mib: `clerks` clerks (own accounts, own
//    addresses) each import at the same instant a workbook of
//    kOfficeImportRows new devices that a picture stored beside its sheet
//    brings to `mib` MiB, the largest body the transport reads. Beside the
//    burst's counters: the workbook's bytes and the devices the imports
//    added.
//    All four: meanwhile a signed-in user of another address opens the
//    ledger's first page (as the page asks for it) again and again,
//    kPagePause after each answer, from the burst's start until its last
//    answer. Counters: the requests asked and answered 200, 503 and
//    otherwise, of the 503s those of the password places
//    ("登录请求过多，请稍后重试": their queue full or the wait over, as
//    against the transport's refusals), the median and slowest of all
//    answers and the slowest 200; the user's pages, their 99th percentile,
//    slowest, those over kPageGoalMillis and those not 200.
//    BM_NamesFromOneAddress also counts the answers of the people
//    (others_...) and of the names (names_...) apart, by status (200, 401,
//    429, 503, other), with the slowest 200 of each.
//  - BM_OfficePageBurst/people: `people` people behind one address
//    (kOfficeHost), each with an account of their own, open the page and
//    sign in at the same instant, each emulating a browser (PageBrowser):
//    the requests Chromium makes for the page, step by step (page_steps),
//    on kBrowserConnections kept-alive connections of the person's own,
//    which stay open, idle, while the others are served. Counters: the
//    requests asked, answered as a served page gets them (200, and 401 for
//    the signed-out start), 503, otherwise, and closed without an answer;
//    the sign-ins refused by the password places; the people who saw the
//    sign-in form, were signed in, saw the ledger, and got every answer as
//    a served page does; the sign-ins' median and slowest 200; the time
//    until the last page came to rest.
//  - BM_SignInOnTwoConnections/connections/others: a computer signs in
//    again and again on `connections` kept-alive connections, each asking
//    as soon as its answer came, beside `others` computers (own accounts,
//    own addresses) each doing the same on one connection, for
//    kLoopSeconds. Counters: that computer's sign-ins asked and answered
//    200, 503 and otherwise, their median, 99th percentile and slowest, and
//    how many took longer than kLongestWaitMillis; the others' answers 200
//    and 503.
//  - BM_ImportDuringOwnExport/colleagues: over a ledger of
//    kImportLedgerDevices devices, `colleagues` clerks (own accounts, own
//    addresses) each export again and again on one connection, as soon as
//    an export came; another clerk asks for an export and, kImportAfterExport
//    later, on a second connection, imports a workbook of kImportRows new
//    devices, kImportRounds times, kRoundPause apart. Counters: the status
//    and time of each import and of the export beside it (import_1_status,
//    import_1_ms, own_export_1_status, own_export_1_ms on), the imports
//    asked, answered 200, 503 and otherwise, their median and slowest; the
//    colleagues' answers 200 and 503.
// Every case also reports what the server used (bench/office_load.h,
// ServerUse) from the load's start to its end: its threads then, at their
// most and at the end, and the resident memory then and at its peak.
//
// NORVANE_BENCH_SERVER_CPUS (taskset's list form, e.g. "0-1") keeps every
// thread of the servers on those CPUs and the clients' threads on the
// others (bench/server_cpus.h). All traffic stays on 127.0.0.0/8; every
// request loop is bounded in time and in count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/loopback_get.h"
#include "bench/office_load.h"
#include "bench/rss_watch.h"
#include "bench/server_cpus.h"
#include "bench/server_dir.h"
#include "core/http_status.h"
#include "ledger/device.h"
#include "ledger/device_service.h"
#include "ledger/password.h"
#include "ledger/xlsx_writer.h"
#include "server/http_server.h"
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
using bench::kPercentile99;
using bench::millis_since;
using bench::percentile;
using bench::Seat;
using bench::seconds_since;
using bench::ServerUse;

// Person i asks from 127.0.0.(kFirstPersonHost + i), or every one from
// kFirstPersonHost when they share an address; the user reading the ledger
// from the address after the last person's.
constexpr int kFirstPersonHost = 2;
constexpr int kMaxBurstPeople = 30;
constexpr int kReaderHost = kFirstPersonHost + kMaxBurstPeople;
static_assert(kMaxBurstPeople < static_cast<int>(kMaxConnectionsPerAddress));

constexpr char kPersonPrefix[] = "burst-user-";
constexpr char kPersonPassword[] = "Burst-user-2024";
constexpr char kReaderName[] = "ledger-reader";

// The bursts' spreads and whose addresses they come from.
constexpr int kAtOnce = 0;
constexpr int kWithinASecond = 1000;
constexpr int kWithinThreeSeconds = 3000;
constexpr int kOwnAddresses = 0;
constexpr int kOneAddress = 1;
// Crowds behind one address large enough to show whether the per-address
// connection cap turns any of them away.
constexpr int kOneAddressCrowd = 40;
constexpr int kLargeOneAddressCrowd = 60;
constexpr int kHeavyBurstClerks = 6;
// One address posting many user names at once (none of them an account)
// while kOtherPCs sign in with their own: as many names as may wait for the
// password checks, and more than that.
constexpr int kNamesHost = kReaderHost + 1;
constexpr char kUnknownNamePrefix[] = "unknown-user-";
constexpr int kQueueOfNames = static_cast<int>(kMaxWaitingHashes);
constexpr int kFloodOfNames = 200;
constexpr int kOtherPCs = 5;
constexpr int kOthersLater = 100;
// An office's ordinary imports: each clerk's workbook of new devices, as
// large as the transport reads.
constexpr int kOfficeImportRows = 1000;
constexpr int kOfficeImportMib = static_cast<int>(kMaxBodyBytes / bench::kBytesPerMib);
constexpr int kOneKindEach = 1;
constexpr int kEveryKindEach = 3;

// The time the burst's threads are given to be ready at its start.
constexpr auto kBurstLead = std::chrono::milliseconds(200);
constexpr auto kPagePause = std::chrono::milliseconds(20);
// What the ledger's page should stay within while a burst is served.
constexpr double kPageGoalMillis = 100;
// Beyond every burst's last answer: the reader's loop ends by then.
constexpr auto kMaxBurstTime = std::chrono::seconds(60);

constexpr int kOneConnection = 1;
constexpr int kTwoConnections = 2;
constexpr int kThreeOthers = 3;
constexpr auto kLoopSeconds = std::chrono::seconds(20);
// The longest a sign-in should wait for any answer.
constexpr double kLongestWaitMillis = 2000;

// A ledger whose export takes a tenth of a second or more, so that an
// import sent kImportAfterExport after it arrives while that export is still
// served or waits its turn.
constexpr int kImportLedgerDevices = 20'000;
constexpr int kImportColleagues = 2;
constexpr int kImportRows = 10;
constexpr int kImportRounds = 3;
constexpr auto kImportAfterExport = std::chrono::milliseconds(50);
constexpr auto kRoundPause = std::chrono::seconds(1);

constexpr auto kRequestTimeout = std::chrono::seconds(30);

// The office whose people all open the page from one address, a branch
// office's router (not 127.0.0.1, which the per-address cap exempts).
constexpr int kOfficeHost = kFirstPersonHost;
constexpr int kSmallOffice = 20;
constexpr int kLargeOffice = 40;
// The connections a browser keeps to the server while loading the page and
// signing in (Chromium, one profile: three or four).
constexpr int kBrowserConnections = 4;

// Where the servers' threads run and where the clients' do
// (bench/server_cpus.h); read before the first thread starts.
bench::CpuSplit g_cpus;

std::string person(int i) { return kPersonPrefix + std::to_string(i + 1); }

// A server over a ledger of `devices` devices; null once the case is
// skipped.
std::unique_ptr<bench::BenchServer> start_office(benchmark::State& state, int devices) {
  auto server = bench::start_case_server(state, g_cpus.server, "norvane-office-burst");
  if (!server) return nullptr;
  bench::fill_ledger(server->state(), devices);
  return server;
}

// The sessions of new clerks 0 to count - 1; empty once the case is skipped.
std::vector<std::string> add_clerks(benchmark::State& state, bench::BenchServer& server, int count) {
  std::vector<std::string> sessions;
  for (int i = 0; i < count; ++i) {
    sessions.push_back(bench::add_clerk(server.state(), server.port(), person(i), kPersonPassword));
  }
  if (std::ranges::count(sessions, "") > 0) {
    state.SkipWithError("sign-in failed");
    sessions.clear();
  }
  return sessions;
}

// Sorts the answers' times, then sets their counters.
void report_answers(benchmark::State& state, Answers& answers) {
  std::sort(answers.millis.begin(), answers.millis.end());
  state.counters["asked"] = static_cast<double>(answers.millis.size());
  state.counters["answered_200"] = static_cast<double>(answers.ok_millis.size());
  state.counters["answered_503"] = static_cast<double>(answers.busy);
  state.counters["answered_other"] = static_cast<double>(answers.not_ok - answers.busy);
  state.counters["p50_ms"] = percentile(answers.millis, kMedian);
  state.counters["max_ms"] = answers.millis.empty() ? 0 : answers.millis.back();
  state.counters["ok_max_ms"] =
      answers.ok_millis.empty() ? 0 : *std::max_element(answers.ok_millis.begin(), answers.ok_millis.end());
}

// One person's request of a burst: from where, with what session, what, and
// how long after the burst's start.
struct Shot {
  std::string address;
  std::string session;
  Ask ask;
  std::chrono::milliseconds after{0};
};

// A sign-in of `name` with kPersonPassword from host `host`, `after` the
// burst's start.
Shot sign_in_shot(int host, const std::string& name, std::chrono::milliseconds after = {}) {
  return {host_address(host), "", {bench::kSignInPath, bench::sign_in_body(name, kPersonPassword)}, after};
}

// Sends `ask`, keeping the answer's body when it is a POST's: the sign-ins'
// and imports' answers are small, and their message tells a refusal of the
// password places from one of the transport.
bench::GetAnswer send_keeping_posts(bench::LoopbackGet& client, const Ask& ask) {
  return bench::send_ask(client, ask, !ask.json.empty() || !ask.workbook.empty());
}

// Whether the answer is the password places' refusal (their queue full, or
// the request's wait over).
bool is_password_busy(const bench::GetAnswer& answer) {
  return answer.status == kStatusUnavailable && answer.body.find(kPasswordBusyMessage) != std::string::npos;
}

// The ledger's first page, kPagePause after each answer, from `start` until
// `done`.
Answers read_pages(int port, const std::string& session, Clock::time_point start, const std::atomic<bool>& done) {
  Answers pages;
  bench::LoopbackGet client(port, host_address(kReaderHost), session, kRequestTimeout);
  std::this_thread::sleep_until(start);
  for (long n = 0; n < kMaxLoopRequests && !done && Clock::now() - start < kMaxBurstTime; ++n) {
    bench::timed_send(client, {bench::kLedgerFirstPagePath, ""}, pages);
    std::this_thread::sleep_for(kPagePause);
  }
  return pages;
}

// What one shot got: the answer's status (0: none) and time, and whether
// it was the password places' refusal.
struct ShotAnswer {
  int status = 0;
  double ms = 0;
  bool password_busy = false;
};

// Every shot once, on a connection of its own, while `reader_session` reads
// the ledger's first page; the counters of all shots together, and each
// shot's answer in the order of `shots`.
std::vector<ShotAnswer> run_burst(benchmark::State& state, int port, const std::string& reader_session,
                                  const std::vector<Shot>& shots) {
  std::vector<ShotAnswer> by_shot(shots.size());
  Answers pages;
  ServerUse::Figures use;
  for (auto _ : state) {
    ServerUse server_use;
    std::atomic<bool> done{false};
    const auto start = Clock::now() + kBurstLead;
    std::thread reader([&] { pages = read_pages(port, reader_session, start, done); });
    std::vector<std::thread> people;
    for (std::size_t i = 0; i < shots.size(); ++i) {
      people.emplace_back([&, i] {
        bench::LoopbackGet client(port, shots[i].address, shots[i].session, kRequestTimeout);
        std::this_thread::sleep_until(start + shots[i].after);
        const auto sent = Clock::now();
        const bench::GetAnswer answer = send_keeping_posts(client, shots[i].ask);
        by_shot[i] = {answer.status, millis_since(sent), is_password_busy(answer)};
      });
    }
    for (auto& t : people) t.join();
    state.SetIterationTime(seconds_since(start));
    done = true;
    reader.join();
    use = server_use.end();
  }
  Answers all;
  for (const ShotAnswer& shot : by_shot) all.count(shot.status, shot.ms);
  report_answers(state, all);
  state.counters["answered_503_password"] =
      static_cast<double>(std::ranges::count_if(by_shot, [](const ShotAnswer& shot) { return shot.password_busy; }));
  std::sort(pages.millis.begin(), pages.millis.end());
  state.counters["pages"] = static_cast<double>(pages.millis.size());
  state.counters["page_p99_ms"] = percentile(pages.millis, kPercentile99);
  state.counters["page_max_ms"] = pages.millis.empty() ? 0 : pages.millis.back();
  state.counters["pages_over_100ms"] = static_cast<double>(
      pages.millis.end() - std::upper_bound(pages.millis.begin(), pages.millis.end(), kPageGoalMillis));
  state.counters["pages_not_200"] = static_cast<double>(pages.not_ok);
  bench::report_use(state, use);
  return by_shot;
}

// The answers of a group of a burst's shots by status, as counters named
// after the group, and the slowest 200.
void report_group(benchmark::State& state, const std::string& group, std::span<const ShotAnswer> answers) {
  constexpr int kStatuses[] = {kStatusOk, kStatusUnauthorized, kStatusTooManyRequests, kStatusUnavailable};
  long other = 0;
  for (const ShotAnswer& answer : answers) other += std::ranges::find(kStatuses, answer.status) == std::end(kStatuses);
  for (const int status : kStatuses) {
    state.counters[group + "_" + std::to_string(status)] = static_cast<double>(
        std::ranges::count_if(answers, [status](const ShotAnswer& answer) { return answer.status == status; }));
  }
  state.counters[group + "_other"] = static_cast<double>(other);
  double ok_max = 0;
  for (const ShotAnswer& answer : answers) {
    if (answer.status == kStatusOk) ok_max = std::max(ok_max, answer.ms);
  }
  state.counters[group + "_ok_max_ms"] = ok_max;
}

// Range(0): the people; range(1): the milliseconds they are spread over;
// range(2): whether they share one address.
void BM_SignInBurst(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  const int spread = static_cast<int>(state.range(1));
  const bool one_address = state.range(2) == kOneAddress;
  state.SetLabel(std::to_string(people) + (one_address ? " users behind one address" : " PCs") +
                 (spread == kAtOnce ? " at once" : " within " + std::to_string(spread) + " ms") +
                 ", own accounts, first try only");
  auto server = start_office(state, bench::kOfficeLedgerDevices);
  if (!server) return;
  const std::string reader = bench::add_clerk(server->state(), server->port(), kReaderName, kPersonPassword);
  std::vector<std::string> names;
  std::vector<Shot> shots;
  for (int i = 0; i < people; ++i) {
    names.push_back(person(i));
    shots.push_back(sign_in_shot(kFirstPersonHost + (one_address ? 0 : i), person(i),
                                 std::chrono::milliseconds(spread * i / people)));
  }
  bench::add_accounts(server->state(), names, kPersonPassword);
  if (reader.empty()) {
    state.SkipWithError("sign-in failed");
    return;
  }
  run_burst(state, server->port(), reader, shots);
}
BENCHMARK(BM_SignInBurst)
    ->Args({10, kAtOnce, kOwnAddresses})
    ->Args({20, kWithinASecond, kOwnAddresses})
    ->Args({kMaxBurstPeople, kWithinThreeSeconds, kOwnAddresses})
    ->Args({10, kAtOnce, kOneAddress})
    ->Args({20, kAtOnce, kOneAddress})
    ->Args({kOneAddressCrowd, kAtOnce, kOneAddress})
    ->Args({kLargeOneAddressCrowd, kAtOnce, kOneAddress})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::string unknown_name(int i) { return kUnknownNamePrefix + std::to_string(i + 1); }

// Range(0): the names posted from the one address; range(1): the
// milliseconds after them at which the other PCs sign in.
void BM_NamesFromOneAddress(benchmark::State& state) {
  const int names = static_cast<int>(state.range(0));
  const int others_after = static_cast<int>(state.range(1));
  state.SetLabel(std::to_string(names) + " unknown names from one address at once, " + std::to_string(kOtherPCs) +
                 " PCs' right sign-ins " +
                 (others_after == kAtOnce ? "at the same instant" : std::to_string(others_after) + " ms later") +
                 ", first try only; the login throttle on");
  auto server = start_office(state, bench::kOfficeLedgerDevices);
  if (!server) return;
  const std::string reader = bench::add_clerk(server->state(), server->port(), kReaderName, kPersonPassword);
  std::vector<std::string> accounts;
  std::vector<Shot> shots;
  for (int i = 0; i < kOtherPCs; ++i) {
    accounts.push_back(person(i));
    shots.push_back(sign_in_shot(kFirstPersonHost + i, person(i), std::chrono::milliseconds(others_after)));
  }
  for (int i = 0; i < names; ++i) shots.push_back(sign_in_shot(kNamesHost, unknown_name(i)));
  bench::add_accounts(server->state(), accounts, kPersonPassword);
  if (reader.empty()) {
    state.SkipWithError("sign-in failed");
    return;
  }
  const std::vector<ShotAnswer> answers = run_burst(state, server->port(), reader, shots);
  const std::span<const ShotAnswer> all(answers);
  report_group(state, "others", all.first(kOtherPCs));
  report_group(state, "names", all.subspan(kOtherPCs));
}
BENCHMARK(BM_NamesFromOneAddress)
    ->ArgsProduct({{kQueueOfNames, kFloodOfNames}, {kAtOnce, kOthersLater}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A request of the page and what a served page gets for it; `needed`: the
// page goes no further when it gets anything else.
struct PageRequest {
  Ask ask;
  int expected = kStatusOk;
  bool needed = false;
};

// What the page asks of the server, step by step, from its opening to the
// ledger shown, as Chromium asks it: a step's requests go out together once
// every answer of the step before has come. The sign-in's body is the
// person's own (the empty ask here). PageStep names the steps in order.
enum PageStep : std::size_t { kDocument, kPageFiles, kPageStart, kSignIn, kSignedInStart, kLedger };

const std::vector<std::vector<PageRequest>>& page_steps() {
  static const std::vector<std::vector<PageRequest>> steps = {
      {{{"/", ""}, kStatusOk, true}},
      {{{"/styles.css", ""}}, {{"/company-logo", ""}}, {{"/app.js", ""}, kStatusOk, true}},
      // The script asks who is signed in (nobody yet: 401) and shows the
      // form with any answer, while the style sheet's fonts and the icon
      // arrive.
      {{{"/fonts/NotoSansSC-Bold.subset.ttf", ""}},
       {{"/fonts/NotoSansSC-Regular.subset.ttf", ""}},
       {{"/api/bootstrap", ""}, kStatusUnauthorized},
       {{"/favicon-32x32.png", ""}}},
      {{{bench::kSignInPath, ""}, kStatusOk, true}},
      {{{"/api/bootstrap", ""}, kStatusOk, true}},
      {{{"/api/devices/options", ""}},
       {{bench::kLedgerFirstPagePath, ""}, kStatusOk, true},
       {{"/api/fonts/coverage", ""}},
       {{"/api/version", ""}}},
  };
  return steps;
}

// What one person's page got.
struct PageVisit {
  long asked = 0;
  long as_expected = 0;
  long busy = 0;         // 503
  long unanswered = 0;   // closed, or no answer in time
  long other = 0;        // any other status
  bool form = false;     // the sign-in form showed
  bool signed_in = false;
  bool ledger = false;   // the ledger's first page showed
  double sign_in_ms = 0;
  bool sign_in_ok = false;
  bool sign_in_password_busy = false;
};

// One person's browser: kBrowserConnections kept-alive connections from
// `address`, opened as the page first needs them and kept, idle between
// steps, until the object ends. Request i of a step goes on connection
// i modulo kBrowserConnections, those sharing one in turn.
class PageBrowser {
 public:
  PageBrowser(int port, const std::string& address) {
    for (int i = 0; i < kBrowserConnections; ++i) {
      connections_.push_back(std::make_unique<bench::LoopbackGet>(port, address, "", kRequestTimeout));
    }
  }

  // Sends the step's requests at once; their answers in the step's order.
  std::vector<bench::GetAnswer> fetch(const std::vector<Ask>& step) {
    std::vector<bench::GetAnswer> answers(step.size());
    auto serve = [&](std::size_t first) {
      for (std::size_t i = first; i < step.size(); i += connections_.size()) {
        answers[i] = send_keeping_posts(*connections_[i % connections_.size()], step[i]);
      }
    };
    std::vector<std::thread> others;
    for (std::size_t c = 1; c < std::min(step.size(), connections_.size()); ++c) others.emplace_back(serve, c);
    serve(0);
    for (auto& t : others) t.join();
    return answers;
  }

  // The session of every request from now on.
  void sign_in_as(const std::string& cookie) {
    for (auto& c : connections_) c->set_cookie(cookie);
  }

 private:
  std::vector<std::unique_ptr<bench::LoopbackGet>> connections_;
};

// Opens the page, signs in with `sign_in_body` and goes on to the ledger,
// as far as the answers let the page go.
PageVisit visit_page(PageBrowser& browser, const std::string& sign_in_body) {
  PageVisit visit;
  const auto& steps = page_steps();
  for (std::size_t s = 0; s < steps.size(); ++s) {
    std::vector<Ask> asks;
    for (const PageRequest& request : steps[s]) {
      asks.push_back(s == kSignIn ? Ask{request.ask.target, sign_in_body} : request.ask);
    }
    const auto sent = Clock::now();
    const std::vector<bench::GetAnswer> answers = browser.fetch(asks);
    const double ms = millis_since(sent);
    bool go_on = true;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const int status = answers[i].status;
      ++visit.asked;
      if (status == steps[s][i].expected) {
        ++visit.as_expected;
      } else {
        ++(status == 0 ? visit.unanswered : status == kStatusUnavailable ? visit.busy : visit.other);
        if (steps[s][i].needed) go_on = false;
      }
    }
    if (s == kSignIn) {
      visit.sign_in_ms = ms;
      visit.sign_in_ok = go_on;
      visit.sign_in_password_busy = is_password_busy(answers.front());
      if (go_on) browser.sign_in_as(answers.front().cookie);
    }
    if (!go_on) break;
    if (s == kPageStart) visit.form = true;
    if (s == kSignedInStart) visit.signed_in = true;
    if (s == kLedger) visit.ledger = true;
  }
  return visit;
}

// Range(0): the people behind one address.
void BM_OfficePageBurst(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  state.SetLabel(std::to_string(people) + " people behind one address open the page and sign in at once, " +
                 std::to_string(kBrowserConnections) + " kept-alive connections each, first try only");
  auto server = start_office(state, bench::kOfficeLedgerDevices);
  if (!server) return;
  const int port = server->port();
  std::vector<std::string> names;
  for (int i = 0; i < people; ++i) names.push_back(person(i));
  bench::add_accounts(server->state(), names, kPersonPassword);
  std::vector<PageVisit> visits(static_cast<std::size_t>(people));
  double ready_ms = 0;
  ServerUse::Figures use;
  for (auto _ : state) {
    ServerUse server_use;
    // Every connection stays open until all pages came to rest.
    std::vector<std::unique_ptr<PageBrowser>> browsers;
    for (int i = 0; i < people; ++i) browsers.push_back(std::make_unique<PageBrowser>(port, host_address(kOfficeHost)));
    const auto start = Clock::now() + kBurstLead;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < visits.size(); ++i) {
      threads.emplace_back([&, i] {
        std::this_thread::sleep_until(start);
        visits[i] = visit_page(*browsers[i], bench::sign_in_body(person(static_cast<int>(i)), kPersonPassword));
      });
    }
    for (auto& t : threads) t.join();
    ready_ms = millis_since(start);
    state.SetIterationTime(ready_ms / 1000);
    use = server_use.end();
  }
  PageVisit all;
  long form = 0;
  long signed_in = 0;
  long ledger = 0;
  long served = 0;
  long sign_ins_password_busy = 0;
  std::vector<double> sign_ins;
  for (const PageVisit& v : visits) {
    all.asked += v.asked;
    all.as_expected += v.as_expected;
    all.busy += v.busy;
    all.unanswered += v.unanswered;
    all.other += v.other;
    form += v.form;
    signed_in += v.signed_in;
    ledger += v.ledger;
    served += v.ledger && v.as_expected == v.asked;
    sign_ins_password_busy += v.sign_in_password_busy;
    if (v.sign_in_ok) sign_ins.push_back(v.sign_in_ms);
  }
  std::sort(sign_ins.begin(), sign_ins.end());
  state.counters["asked"] = static_cast<double>(all.asked);
  state.counters["as_expected"] = static_cast<double>(all.as_expected);
  state.counters["answered_503"] = static_cast<double>(all.busy);
  state.counters["answered_other"] = static_cast<double>(all.other);
  state.counters["unanswered"] = static_cast<double>(all.unanswered);
  state.counters["sign_in_503_password"] = static_cast<double>(sign_ins_password_busy);
  state.counters["form_shown"] = static_cast<double>(form);
  state.counters["signed_in"] = static_cast<double>(signed_in);
  state.counters["ledger_shown"] = static_cast<double>(ledger);
  state.counters["fully_served"] = static_cast<double>(served);
  state.counters["sign_in_p50_ms"] = percentile(sign_ins, kMedian);
  state.counters["sign_in_max_ms"] = sign_ins.empty() ? 0 : sign_ins.back();
  state.counters["ready_ms"] = ready_ms;
  bench::report_use(state, use);
}
BENCHMARK(BM_OfficePageBurst)
    ->Arg(kSmallOffice)
    ->Arg(kLargeOffice)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The kinds of heavy work a burst asks for, in turn.
const std::vector<Ask>& heavy_kinds() {
  static const std::vector<Ask> kinds = {
      {bench::kExportPath, ""},
      {bench::kPrintPath, ""},
      {bench::kTemplatePath, ""},
  };
  return kinds;
}

// Range(0): the clerks; range(1): the kinds each asks for at once.
void BM_HeavyBurst(benchmark::State& state) {
  const int clerks = static_cast<int>(state.range(0));
  const int kinds_each = static_cast<int>(state.range(1));
  state.SetLabel(std::to_string(clerks) + " clerks at once, " +
                 (kinds_each == kOneKindEach ? "one request each, export, cards, template in turn"
                                             : "each an export, cards and template at once") +
                 ", first try only; " + std::to_string(bench::kOfficeLedgerDevices) + " devices");
  auto server = start_office(state, bench::kOfficeLedgerDevices);
  if (!server) return;
  const std::vector<std::string> sessions = add_clerks(state, *server, clerks + 1);
  if (sessions.empty()) return;
  std::vector<Shot> shots;
  for (int c = 0; c < clerks; ++c) {
    for (int k = 0; k < kinds_each; ++k) {
      const std::size_t kind = static_cast<std::size_t>(c + k) % heavy_kinds().size();
      shots.push_back({host_address(kFirstPersonHost + c), sessions[static_cast<std::size_t>(c)], heavy_kinds()[kind]});
    }
  }
  run_burst(state, server->port(), sessions.back(), shots);
}
BENCHMARK(BM_HeavyBurst)
    ->Args({kHeavyBurstClerks, kOneKindEach})
    ->Args({kHeavyBurstClerks, kEveryKindEach})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Range(0): the clerks; range(1): the MiB of each one's workbook.
void BM_OfficeImports(benchmark::State& state) {
  const int clerks = static_cast<int>(state.range(0));
  const auto bytes = static_cast<std::size_t>(static_cast<double>(state.range(1)) * bench::kBytesPerMib);
  state.SetLabel(std::to_string(clerks) + " clerks at once, each an import of " + std::to_string(kOfficeImportRows) +
                 " new devices in a workbook of " + std::to_string(state.range(1)) +
                 " MiB (a picture stored beside the sheet), first try only; " +
                 std::to_string(bench::kOfficeLedgerDevices) + " devices");
  auto server = start_office(state, bench::kOfficeLedgerDevices);
  if (!server) return;
  const std::vector<std::string> sessions = add_clerks(state, *server, clerks + 1);
  if (sessions.empty()) return;
  std::vector<Shot> shots;
  for (int c = 0; c < clerks; ++c) {
    const int first = bench::kOfficeLedgerDevices + 1 + c * kOfficeImportRows;
    std::optional<std::string> workbook = bench::workbook_of_size(bench::ledger_rows(first, kOfficeImportRows), bytes);
    if (!workbook) {
      state.SkipWithError("the rows alone take more than the workbook's size");
      return;
    }
    state.counters["workbook_bytes"] = static_cast<double>(workbook->size());
    shots.push_back({host_address(kFirstPersonHost + c), sessions[static_cast<std::size_t>(c)],
                     {bench::kImportPath, "", std::move(*workbook)}});
  }
  const DeviceService& devices = *server->state().device_service;
  const std::int64_t before = devices.list(DeviceQuery{}).total;
  run_burst(state, server->port(), sessions.back(), shots);
  state.counters["devices_added"] = static_cast<double>(devices.list(DeviceQuery{}).total - before);
}
BENCHMARK(BM_OfficeImports)
    ->Args({kHeavyBurstClerks, kOfficeImportMib})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The seats of computers 1 to count (computer 0 is the one measured), each
// looping a right sign-in of an account of its own.
std::vector<Seat> sign_in_seats(ServerState& server_state, int count) {
  std::vector<Seat> seats;
  for (int i = 1; i <= count; ++i) {
    bench::add_account(server_state, person(i), kPersonPassword);
    seats.push_back({host_address(kFirstPersonHost + i), "",
                     {{bench::kSignInPath, bench::sign_in_body(person(i), kPersonPassword)}}});
  }
  return seats;
}

void report_flood(benchmark::State& state, const Flood::Totals& flood) {
  state.counters["others_200"] = static_cast<double>(flood.ok);
  state.counters["others_503"] = static_cast<double>(flood.unavailable);
}

// Range(0): the connections of the computer measured; range(1): the
// computers beside it.
void BM_SignInOnTwoConnections(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int others = static_cast<int>(state.range(1));
  state.SetLabel("a PC signing in again and again on " + std::to_string(connections) + " connections beside " +
                 std::to_string(others) + " PCs on one each, for " + std::to_string(kLoopSeconds.count()) + " s");
  auto server = start_office(state, bench::kOfficeLedgerDevices);
  if (!server) return;
  ServerState& server_state = server->state();
  const int port = server->port();
  bench::add_account(server_state, person(0), kPersonPassword);
  const std::vector<Seat> seats = sign_in_seats(server_state, others);
  const Ask sign_in{bench::kSignInPath, bench::sign_in_body(person(0), kPersonPassword)};
  std::vector<Answers> by_connection(static_cast<std::size_t>(connections));
  Flood::Totals flood_answers;
  ServerUse::Figures use;
  for (auto _ : state) {
    ServerUse server_use;
    const auto start = Clock::now();
    Flood flood(port, seats, kOneConnection, {}, kRequestTimeout);
    std::vector<std::thread> loops;
    for (std::size_t c = 0; c < by_connection.size(); ++c) {
      loops.emplace_back([&, c] {
        bench::LoopbackGet client(port, host_address(kFirstPersonHost), "", kRequestTimeout);
        for (long n = 0; n < kMaxLoopRequests && Clock::now() - start < kLoopSeconds; ++n) {
          bench::timed_send(client, sign_in, by_connection[c]);
        }
      });
    }
    for (auto& t : loops) t.join();
    flood.stop();
    state.SetIterationTime(seconds_since(start));
    flood_answers = flood.totals();
    use = server_use.end();
  }
  Answers all;
  for (const Answers& connection : by_connection) all.add(connection);
  report_answers(state, all);
  state.counters["p99_ms"] = percentile(all.millis, kPercentile99);
  state.counters["over_2s"] = static_cast<double>(
      all.millis.end() - std::upper_bound(all.millis.begin(), all.millis.end(), kLongestWaitMillis));
  report_flood(state, flood_answers);
  bench::report_use(state, use);
}
BENCHMARK(BM_SignInOnTwoConnections)
    ->Args({kTwoConnections, kThreeOthers})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A request's status and time.
struct Timed {
  int status = 0;
  double ms = 0;
};

// What send() answered, and the time it took.
template <typename Send>
Timed timed(Send send) {
  const auto start = Clock::now();
  const int status = send().status;
  return {status, millis_since(start)};
}

// Range(0): the colleagues exporting beside the clerk.
void BM_ImportDuringOwnExport(benchmark::State& state) {
  const int colleagues = static_cast<int>(state.range(0));
  state.SetLabel("an import " + std::to_string(kImportAfterExport.count()) + " ms after the same clerk's export, " +
                 std::to_string(colleagues) + " colleagues exporting one after another; " +
                 std::to_string(kImportLedgerDevices) + " devices");
  auto server = start_office(state, kImportLedgerDevices);
  if (!server) return;
  const int port = server->port();
  const std::vector<std::string> sessions = add_clerks(state, *server, colleagues + 1);
  if (sessions.empty()) return;
  std::vector<Seat> seats;
  for (int c = 1; c <= colleagues; ++c) {
    seats.push_back({host_address(kFirstPersonHost + c), sessions[static_cast<std::size_t>(c)]});
  }
  const std::string workbook = export_devices_xlsx(bench::ledger_rows(kImportLedgerDevices + 1, kImportRows));
  std::vector<Timed> imports;
  std::vector<Timed> exports;
  Flood::Totals flood_answers;
  ServerUse::Figures use;
  for (auto _ : state) {
    ServerUse server_use;
    const auto start = Clock::now();
    Flood flood(port, seats, kOneConnection, {{bench::kExportPath, ""}}, kRequestTimeout);
    bench::LoopbackGet export_client(port, host_address(kFirstPersonHost), sessions.front(), kRequestTimeout);
    bench::LoopbackGet import_client(port, host_address(kFirstPersonHost), sessions.front(), kRequestTimeout);
    for (int round = 0; round < kImportRounds; ++round) {
      std::this_thread::sleep_for(kRoundPause);
      std::thread own_export([&] { exports.push_back(timed([&] { return export_client.get(bench::kExportPath); })); });
      std::this_thread::sleep_for(kImportAfterExport);
      imports.push_back(timed([&] { return import_client.post_bytes(bench::kImportPath, workbook); }));
      own_export.join();
    }
    flood.stop();
    state.SetIterationTime(seconds_since(start));
    flood_answers = flood.totals();
    use = server_use.end();
  }
  Answers answers;
  for (std::size_t round = 0; round < imports.size(); ++round) {
    const std::string number = std::to_string(round + 1);
    answers.count(imports[round].status, imports[round].ms);
    state.counters["import_" + number + "_status"] = imports[round].status;
    state.counters["import_" + number + "_ms"] = imports[round].ms;
    state.counters["own_export_" + number + "_status"] = exports[round].status;
    state.counters["own_export_" + number + "_ms"] = exports[round].ms;
  }
  report_answers(state, answers);
  report_flood(state, flood_answers);
  bench::report_use(state, use);
}
BENCHMARK(BM_ImportDuringOwnExport)
    ->Arg(kImportColleagues)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  return norvane::bench::run_benchmarks(argc, argv, "office_burst_bench", norvane::g_cpus);
}
