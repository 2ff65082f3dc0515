// What the benchmarks that play an office against one server of this
// process share: starting the binary and the server on CPUs of their own,
// filling the ledger, signing accounts in, timing answers, floods of
// requests looped from client computers of their own (each a source address
// of 127.0.0.0/8, bench/loopback_get.h), and what the server uses meanwhile.
//
// Flood: every seat (an address and a session) loops its requests on as many
// kept-alive connections as asked, connection i of a seat asking the i-th
// request of the list (round the list again past its end), from construction
// until stop(), at most kMaxLoopRequests a connection. A seat may bring a
// list of its own in place of the flood's. It counts the answers of each
// seat by status; nothing of their bodies is kept.
//
// ServerUse: the server's threads are told from the clients' that share the
// process by their name (kServerThreadName, which start_server_on gives every
// thread of the server); the resident memory is the process's, the clients'
// stacks and read buffers included.
#ifndef NORVANE_BENCH_OFFICE_LOAD_H_
#define NORVANE_BENCH_OFFICE_LOAD_H_

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/loopback_get.h"
#include "bench/rss_watch.h"
#include "bench/server_cpus.h"
#include "bench/server_dir.h"
#include "core/audit.h"
#include "core/http_status.h"
#include "ledger/device_service.h"
#include "ledger/password.h"
#include "ledger/user_service.h"
#include "ledger/xlsx_writer.h"
#include "server/server_state.h"
#include "tests/support/zip_archive.h"

namespace norvane::bench {

using Clock = std::chrono::steady_clock;

// A bound on every request loop besides its time, far above the requests
// that time allows.
inline constexpr long kMaxLoopRequests = 1'000'000;

inline constexpr char kSignInPath[] = "/api/session/login";
inline constexpr char kLocalSignInPath[] = "/api/session/local";
// The ledger's first page as the page asks for it when it opens.
inline constexpr char kLedgerFirstPagePath[] = "/api/devices?page=0&page_size=20";
// The heavy routes.
inline constexpr char kExportPath[] = "/api/devices/export";
inline constexpr char kPrintPath[] = "/api/print/cards";
inline constexpr char kTemplatePath[] = "/api/devices/template";
inline constexpr char kImportPath[] = "/api/devices/import";
inline constexpr char kBackupPath[] = "/api/system/backup";
// The ledger of an office's floods and bursts: some thousands of devices,
// whose export takes tens of milliseconds.
inline constexpr int kOfficeLedgerDevices = 2000;

// The name every thread of a server of start_server_on carries: a thread
// takes its name from the thread that starts it, as it takes its CPUs.
inline constexpr char kServerThreadName[] = "norvane-server";

// The start of a benchmark binary whose servers may run on CPUs of their
// own: broken pipes ignored, the benchmark library's arguments read, and the
// CPUs split (bench/server_cpus.h) before any thread starts, since every
// later thread takes its CPUs from this one. False when the binary should
// end with status 1.
inline bool start_benchmarks(int& argc, char** argv, const char* program, CpuSplit& cpus) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  return split_cpus_for(program, cpus);
}

// The main of a binary whose cases each start the servers they need: the
// start above, then every case; what main returns.
inline int run_benchmarks(int argc, char** argv, const char* program, CpuSplit& cpus) {
  if (!start_benchmarks(argc, argv, program, cpus)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

inline double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline constexpr double kMedian = 0.5;
inline constexpr double kPercentile90 = 0.9;
inline constexpr double kPercentile99 = 0.99;

// The value at `fraction` of the sorted values (0 without any).
inline double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

inline std::string host_address(int host) { return "127.0.0." + std::to_string(host); }

// Names the calling thread for the object's lifetime, and gives it its name
// back afterwards.
class ThreadName {
 public:
  explicit ThreadName(const char* name) {
    named_ = pthread_getname_np(pthread_self(), before_.data(), before_.size()) == 0 &&
             pthread_setname_np(pthread_self(), name) == 0;
  }
  ~ThreadName() {
    if (named_) pthread_setname_np(pthread_self(), before_.data());
  }
  ThreadName(const ThreadName&) = delete;
  ThreadName& operator=(const ThreadName&) = delete;

 private:
  // Linux's longest thread name, its ending zero included.
  static constexpr std::size_t kNameBytes = 16;
  std::array<char, kNameBytes> before_{};
  bool named_ = false;
};

// A server in a folder of its own (bench/server_dir.h) whose threads all run
// on `cpus` and carry kServerThreadName, as every thread it starts takes the
// CPUs and the name of the one starting it.
inline std::unique_ptr<BenchServer> start_server_on(const cpu_set_t& cpus, const char* prefix,
                                                    const BenchServer::BeforeStart& before_start = {}) {
  OnCpus on_server(cpus);
  ThreadName named(kServerThreadName);
  return std::make_unique<BenchServer>(prefix, before_start);
}

// start_server_on for a benchmark case: null, with the case skipped for the
// server's reason, when the server did not start.
inline std::unique_ptr<BenchServer> start_case_server(benchmark::State& state, const cpu_set_t& cpus,
                                                      const char* prefix) {
  auto server = start_server_on(cpus, prefix);
  if (!server->ok()) {
    state.SkipWithError(server->error().c_str());
    return nullptr;
  }
  return server;
}

// The threads of this process that carry kServerThreadName now; a thread
// that ends while they are counted may be left out.
inline int server_threads() {
  namespace fs = std::filesystem;
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator task("/proc/self/task", ec), end; !ec && task != end; task.increment(ec)) {
    std::ifstream comm(task->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == kServerThreadName) ++count;
  }
  return count;
}

// What the server uses from construction until end(): its threads then, at
// their most and at the end, and the resident memory then and at its peak.
class ServerUse {
 public:
  struct Figures {
    int threads_before = 0;
    double threads_peak = 0;
    int threads_after = 0;
    double rss_before_mib = 0;
    double rss_peak_mib = 0;
  };

  ServerUse() = default;
  ServerUse(const ServerUse&) = delete;
  ServerUse& operator=(const ServerUse&) = delete;

  Figures end() {
    figures_.threads_peak = threads_peak_.end();
    figures_.rss_peak_mib = rss_peak_.end();
    figures_.threads_after = server_threads();
    return figures_;
  }

 private:
  // Counting the threads reads a file of each, a few hundred with the
  // floods' clients: sampled less often than the memory.
  static constexpr std::chrono::milliseconds kThreadSample{50};
  static constexpr std::chrono::milliseconds kRssSample{10};
  Figures figures_{.threads_before = server_threads(), .rss_before_mib = rss_mib()};
  PeakSampler threads_peak_{kThreadSample, [] { return static_cast<double>(server_threads()); }};
  PeakWatch rss_peak_{kRssSample};
};

inline void report_use(benchmark::State& state, const ServerUse::Figures& use) {
  state.counters["server_threads_before"] = use.threads_before;
  state.counters["server_threads_peak"] = use.threads_peak;
  state.counters["server_threads_after"] = use.threads_after;
  state.counters["rss_before_mib"] = use.rss_before_mib;
  state.counters["rss_peak_mib"] = use.rss_peak_mib;
}

// The ledger's header row and `count` devices numbered from `first`, each
// name its own, the locations of thirty floors in turn.
inline std::vector<std::vector<std::string>> ledger_rows(int first, int count) {
  constexpr int kFloors = 30;
  std::vector<std::vector<std::string>> rows = {{"设备名称", "位置", "控制范围", "维护电话"}};
  for (int i = first; i < first + count; ++i) {
    rows.push_back({"设备" + std::to_string(i), "楼层" + std::to_string(i % kFloors), "照明", "13800000001"});
  }
  return rows;
}

// A workbook of the ledger's rows as the server exports it, brought to
// `bytes` by a picture stored beside the sheet, as a workbook carrying
// photos of the devices would be; none when the rows alone take more.
inline std::optional<std::string> workbook_of_size(const std::vector<std::vector<std::string>>& rows,
                                                   std::size_t bytes) {
  constexpr char kPictureEntry[] = "xl/media/image1.jpeg";
  constexpr char kPictureByte = '\xA5';
  std::vector<testing::ZipEntry> entries = testing::unzip_all(export_devices_xlsx(rows));
  entries.push_back({kPictureEntry, "", ZIP_CM_STORE});
  const std::size_t bare = testing::make_zip(entries).size();
  if (bare < bytes) entries.back().data.assign(bytes - bare, kPictureByte);
  std::string workbook = testing::make_zip(entries);
  if (workbook.size() > bytes) return std::nullopt;
  return workbook;
}

// Devices 1 to `count` of ledger_rows, written into the server's ledger.
inline void fill_ledger(ServerState& state, int count) {
  state.device_service->import_rows(ledger_rows(1, count), AuditContext{});
}

// The "sid=..." of a sign-in's answer, or "" when it failed.
inline std::string session_of(const httplib::Result& res) {
  if (!res || res->status != kStatusOk) return "";
  const std::string set_cookie = res->get_header_value("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

// The body of a password sign-in.
inline std::string sign_in_body(const std::string& name, const std::string& password) {
  return nlohmann::json{{"username", name}, {"password", password}}.dump();
}

// A new session of an account; "" when the sign-in failed. Sessions are not
// tied to the address that signed in, so the sign-in comes from 127.0.0.1
// and the session may then be used from any address.
inline std::string sign_in(int port, const std::string& name, const std::string& password) {
  httplib::Client client("127.0.0.1", port);
  return session_of(
      client.Post(kSignInPath, {{"X-Requested-With", "Norvane"}}, sign_in_body(name, password), "application/json"));
}

// Makes a plain user's account, past its first password change, on `state`.
inline void add_account(ServerState& state, const std::string& name, const std::string& password) {
  state.user_service->create(name, password, name, "user");
  state.user_service->complete_forced_change(name, password);
}

// Makes the plain users' accounts `names`, each as add_account does, with
// `password`, on as many threads as password computations run at once: each
// thread computes as a password client of its own, where the process's own
// client would compute one at a time.
inline void add_accounts(ServerState& state, const std::vector<std::string>& names, const std::string& password) {
  std::vector<std::thread> makers;
  for (std::size_t t = 0; t < kMaxConcurrentHashes; ++t) {
    makers.emplace_back([&, t] {
      PasswordClient client("bench accounts " + std::to_string(t));
      for (std::size_t i = t; i < names.size(); i += kMaxConcurrentHashes) add_account(state, names[i], password);
    });
  }
  for (auto& m : makers) m.join();
}

// Makes a plain user's account and signs it in; "" when the sign-in failed.
inline std::string add_clerk(ServerState& state, int port, const std::string& name, const std::string& password) {
  add_account(state, name, password);
  return sign_in(port, name, password);
}

// The administrator's session of the server computer (the local sign-in of
// 127.0.0.1); "" when it failed.
inline std::string local_session(ServerState& state, int port) {
  httplib::Client client("127.0.0.1", port);
  return session_of(client.Post(kLocalSignInPath, {{"X-Requested-With", "Norvane"}},
                                nlohmann::json{{"token", state.config.local_token}}.dump(), "application/json"));
}

// Answers timed: every answer's time, those of the 200s, and the others by
// kind.
struct Answers {
  std::vector<double> millis;
  std::vector<double> ok_millis;
  long not_ok = 0;
  long busy = 0;  // of not_ok: 503

  void count(int status, double ms) {
    millis.push_back(ms);
    if (status == kStatusOk) {
      ok_millis.push_back(ms);
      return;
    }
    ++not_ok;
    if (status == kStatusUnavailable) ++busy;
  }

  void add(const Answers& other) {
    millis.insert(millis.end(), other.millis.begin(), other.millis.end());
    ok_millis.insert(ok_millis.end(), other.ok_millis.begin(), other.ok_millis.end());
    not_ok += other.not_ok;
    busy += other.busy;
  }
};

// A request a flood loops: a GET of `target`, or a POST of `json` when that
// is not empty, or of `workbook`'s raw bytes (an import) when that is not.
struct Ask {
  std::string target;
  std::string json;
  std::string workbook = {};
};

// A client computer: the address it asks from and the session it asks with
// ("sid=...", or empty for none); in a flood, the requests it loops in place
// of the flood's when it has any.
struct Seat {
  std::string address;
  std::string session;
  std::vector<Ask> asks = {};
};

// Sends `ask`, keeping the answer's body when `keep_body` says so.
inline GetAnswer send_ask(LoopbackGet& client, const Ask& ask, bool keep_body = false) {
  if (!ask.workbook.empty()) return client.post_bytes(ask.target, ask.workbook, keep_body);
  return ask.json.empty() ? client.get(ask.target, keep_body) : client.post(ask.target, ask.json, keep_body);
}

// Sends `ask` and counts its answer with its time.
inline void timed_send(LoopbackGet& client, const Ask& ask, Answers& answers) {
  const auto start = Clock::now();
  const int status = send_ask(client, ask).status;
  answers.count(status, millis_since(start));
}

// A seat's answers by status.
struct Statuses {
  std::atomic<long> ok{0};
  std::atomic<long> unavailable{0};
  std::atomic<long> other{0};  // any other status, or no answer

  void count(int status) { ++(status == kStatusOk ? ok : status == kStatusUnavailable ? unavailable : other); }
};

class Flood {
 public:
  Flood(int port, const std::vector<Seat>& seats, int connections, const std::vector<Ask>& asks,
        std::chrono::seconds timeout)
      : answers_(seats.size()) {
    for (std::size_t s = 0; s < seats.size(); ++s) {
      const std::vector<Ask>& list = seats[s].asks.empty() ? asks : seats[s].asks;
      for (int i = 0; i < connections; ++i) {
        threads_.emplace_back([this, port, seat = seats[s], ask = list[static_cast<std::size_t>(i) % list.size()],
                               timeout, s] {
          LoopbackGet client(port, seat.address, seat.session, timeout);
          for (long n = 0; n < kMaxLoopRequests && !stop_; ++n) answers_[s].count(send_ask(client, ask).status);
        });
      }
    }
  }
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Ends the loops once their requests under way are answered.
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // The answers of all seats by status, and the 200s of the seat served
  // least.
  struct Totals {
    long ok = 0;
    long unavailable = 0;
    long other = 0;
    long least_ok = 0;
  };
  Totals totals() const {
    Totals all;
    all.least_ok = answers_.empty() ? 0 : std::numeric_limits<long>::max();
    for (const Statuses& s : answers_) {
      all.ok += s.ok;
      all.unavailable += s.unavailable;
      all.other += s.other;
      all.least_ok = std::min(all.least_ok, s.ok.load());
    }
    return all;
  }

 private:
  std::vector<Statuses> answers_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_OFFICE_LOAD_H_
