// Speed of the device ledger over ledgers of 10,000 and 100,000 devices: a
// keyword search, a count of the whole table, a page read, the import and
// export of as many rows (the database part of the workbook routes), an
// import of 10,000 devices into a ledger of 100,000, and a backup and a
// restore (its safety backup included) of 100,000 devices, and the check of
// the file that every start and console command runs (SQLite's quick_check)
// over 10,000 and 100,000 devices.
//
// Every ledger lives in its own folder under the system's temporary folder,
// removed when the benchmark program ends.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/backup.h"
#include "core/db.h"
#include "core/migrations.h"
#include "ledger/device_dao.h"
#include "ledger/device_rows.h"
#include "ledger/device_service.h"
#include "platform/platform.h"

namespace norvane {
namespace {

constexpr int kReaders = 2;
constexpr int kSmallLedger = 10'000;
constexpr int kLargeLedger = 100'000;
constexpr int32_t kListPageSize = 200;
// Spread of the generated values, so filters and searches hit a realistic
// share of the rows.
constexpr int kNameKinds = 500;
constexpr int kLocationKinds = 40;
constexpr int kFloors = 30;

const AuditContext kBenchActor{"bench", "127.0.0.1"};

// A folder of its own under the temporary folder, removed on destruction.
class BenchDir {
 public:
  BenchDir() {
    uint64_t tag = 0;
    platform::random_bytes(&tag, sizeof tag);
    path_ = std::filesystem::temp_directory_path() /
            ("norvane-bench-" + std::to_string(platform::process_id()) + "-" + std::to_string(tag));
    platform::create_private_dirs(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

using SheetRows = std::vector<std::vector<std::string>>;

// A sheet of `count` devices, numbered from `first` on.
SheetRows sheet_rows(int count, int first = 0) {
  SheetRows rows;
  rows.reserve(count + 1);
  rows.push_back(device_sheet_header());
  for (int i = first; i < first + count; ++i) {
    rows.push_back({"水泵" + std::to_string(i % kNameKinds), "B" + std::to_string(i % kLocationKinds),
                    std::to_string(i % kFloors + 1) + "F-" + std::to_string(i), "138" + std::to_string(10'000'000 + i)});
  }
  return rows;
}

struct Ledger {
  explicit Ledger(const std::filesystem::path& file) : db(file, kReaders), service(db) { migrate(db); }
  Db db;
  DeviceService service;
};

// An empty ledger in a file of its own, removed with its log files when the
// ledger goes: for benchmarks that change the ledger on every run.
class ScratchLedger {
 public:
  explicit ScratchLedger(const std::string& name)
      : file_(bench_dir().path() / (name + ".db")), ledger_(std::make_unique<Ledger>(file_)) {}
  ~ScratchLedger() {
    ledger_.reset();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file_.string() + suffix, ec);
  }
  ScratchLedger(const ScratchLedger&) = delete;
  ScratchLedger& operator=(const ScratchLedger&) = delete;

  DeviceService& service() { return ledger_->service; }

 private:
  std::filesystem::path file_;
  std::unique_ptr<Ledger> ledger_;
};

// One filled ledger per size, made on first use and kept for the whole run.
Ledger& filled_ledger(int devices) {
  // The folder is made before the map, so it outlives every open ledger.
  BenchDir& dir = bench_dir();
  static std::map<int, std::unique_ptr<Ledger>> ledgers;
  auto& slot = ledgers[devices];
  if (!slot) {
    slot = std::make_unique<Ledger>(dir.path() / ("ledger-" + std::to_string(devices) + ".db"));
    slot->service.import_rows(sheet_rows(devices), kBenchActor);
  }
  return *slot;
}

void BM_KeywordSearch(benchmark::State& state) {
  Ledger& ledger = filled_ledger(static_cast<int>(state.range(0)));
  DeviceQuery query;
  query.keyword = "泵42";
  query.page_size = kListPageSize;
  for (auto _ : state) {
    DevicePage page = ledger.service.list(query);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_KeywordSearch)->Arg(kSmallLedger)->Arg(kLargeLedger)->Unit(benchmark::kMillisecond);

void BM_CountAll(benchmark::State& state) {
  Ledger& ledger = filled_ledger(static_cast<int>(state.range(0)));
  const DeviceDao dao;
  for (auto _ : state) benchmark::DoNotOptimize(dao.count(ledger.db, DeviceQuery{}));
}
BENCHMARK(BM_CountAll)->Arg(kSmallLedger)->Arg(kLargeLedger)->Unit(benchmark::kMillisecond);

void BM_PageRead(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Ledger& ledger = filled_ledger(devices);
  DeviceQuery query;
  query.page_size = kListPageSize;
  query.page = devices / kListPageSize / 2;  // the middle of the table
  for (auto _ : state) {
    DevicePage page = ledger.service.list(query);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PageRead)->Arg(kSmallLedger)->Arg(kLargeLedger)->Unit(benchmark::kMillisecond);

// The first imports of a process run while its heap and the file caches
// are still growing and took up to 1.7 times as long as the later ones; a
// server imports into a process that has long been running.
constexpr int kWarmUpImports = 2;

// Times the import of `added` into a fresh scratch ledger per run, which
// first holds `stored` (untimed); the ledger is removed untimed too. The
// first call for an import runs it kWarmUpImports times untimed.
void time_imports(benchmark::State& state, const std::string& name, const SheetRows& stored, const SheetRows& added) {
  static std::set<std::pair<std::string, std::size_t>> warmed;
  if (warmed.insert({name, added.size()}).second) {
    for (int i = 0; i < kWarmUpImports; ++i) {
      ScratchLedger ledger(name + "-warm-up-" + std::to_string(i));
      if (stored.size() > 1) ledger.service().import_rows(stored, kBenchActor);
      ledger.service().import_rows(added, kBenchActor);
    }
  }
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ledger = std::make_unique<ScratchLedger>(name + "-" + std::to_string(run++));
    if (stored.size() > 1) ledger->service().import_rows(stored, kBenchActor);
    state.ResumeTiming();

    ImportReport report = ledger->service().import_rows(added, kBenchActor);
    benchmark::DoNotOptimize(report);

    state.PauseTiming();
    ledger.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(added.size() - 1));
}

void BM_ImportRows(benchmark::State& state) {
  time_imports(state, "import", sheet_rows(0), sheet_rows(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ImportRows)->Arg(kSmallLedger)->Arg(kLargeLedger)->Unit(benchmark::kMillisecond);

// An import of 10,000 new devices into a ledger of 100,000: the rows are
// stored one by one and indexed for search together at the end.
void BM_ImportIntoLargeLedger(benchmark::State& state) {
  time_imports(state, "import-into", sheet_rows(kLargeLedger), sheet_rows(kSmallLedger, kLargeLedger));
}
BENCHMARK(BM_ImportIntoLargeLedger)->Unit(benchmark::kMillisecond);

void BM_ExportRows(benchmark::State& state) {
  Ledger& ledger = filled_ledger(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ledger.service.export_rows());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExportRows)->Arg(kSmallLedger)->Arg(kLargeLedger)->Unit(benchmark::kMillisecond);

// Removes every backup file of the data directory but `keep`.
void remove_backups(const std::filesystem::path& data_dir, const std::string& keep) {
  for (const auto& entry : list_backups(data_dir)) {
    if (entry.name == keep) continue;
    std::error_code ec;
    std::filesystem::remove(backups_dir(data_dir) / entry.name, ec);
  }
}

void BM_Backup(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Ledger& ledger = filled_ledger(devices);
  const auto data_dir = bench_dir().path() / ("backup-data-" + std::to_string(devices));
  for (auto _ : state) {
    BackupEntry entry = create_backup(ledger.db, data_dir, "bench");
    state.PauseTiming();
    state.counters["bytes"] = static_cast<double>(entry.size);
    remove_backups(data_dir, std::string());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Backup)->Arg(kLargeLedger)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Ledger& ledger = filled_ledger(devices);
  const auto data_dir = bench_dir().path() / ("restore-data-" + std::to_string(devices));
  const std::string source = create_backup(ledger.db, data_dir, "source").name;
  for (auto _ : state) {
    restore_backup(ledger.db, data_dir, source);
    state.PauseTiming();
    remove_backups(data_dir, source);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * devices);
}
BENCHMARK(BM_Restore)->Arg(kLargeLedger)->Unit(benchmark::kMillisecond);

// The check a start runs, on a connection that has read nothing yet (the
// system's file cache is warm, as after a restart of the program).
void BM_LedgerCheck(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const std::filesystem::path file = filled_ledger(devices).db.path();
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<Db>(file, kReaders);
    state.ResumeTiming();
    check_ledger(*fresh);
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  // The file and its log together: a ledger whose log was not yet copied
  // back holds most of its pages there.
  std::error_code ec;
  std::uintmax_t bytes = std::filesystem::file_size(file);
  const std::uintmax_t log_bytes = std::filesystem::file_size(file.string() + "-wal", ec);
  if (!ec) bytes += log_bytes;
  state.counters["ledger_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * devices);
}
BENCHMARK(BM_LedgerCheck)->Arg(kSmallLedger)->Arg(kLargeLedger)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
