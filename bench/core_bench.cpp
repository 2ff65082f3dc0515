// Throughput of the foundation: our SHA-256 beside OpenSSL's on the same
// input, and the database handle's write, read and audit paths.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/audit.h"
#include "core/db.h"
#include "core/migrations.h"
#include "core/sha256.h"

namespace norvane {
namespace {

constexpr int64_t kSmall = 64;
// input_of draws every size from one block of kLarge bytes, so no benchmark argument may exceed
// kLarge: substr would return the whole block while the bytes-processed figure still counted the
// larger size.
constexpr int64_t kPage = 4 << 10;
constexpr int64_t kFont = 1 << 20;
constexpr int64_t kLarge = 16 << 20;

// The first size bytes of one fixed random block, so both digests see the
// same input.
std::string input_of(std::size_t size) {
  // Built once on the first call, from a fixed seed, so every run and both digests hash the same
  // bytes.
  static const std::string data = [] {
    std::string s(kLarge, '\0');
    std::mt19937_64 rng(1);
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return data.substr(0, size);
}

void BM_Sha256_Norvane(benchmark::State& state) {
  const std::string in = input_of(static_cast<std::size_t>(state.range(0)));
  // DoNotOptimize keeps the digest from being dropped as unused; the input copy above stays
  // outside the timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(in));
  // Throughput is iterations times input size: 1000 iterations at kPage report 4,096,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256_Norvane)->Arg(kSmall)->Arg(kPage)->Arg(kFont)->Arg(kLarge);

void BM_Sha256_OpenSsl(benchmark::State& state) {
  const std::string in = input_of(static_cast<std::size_t>(state.range(0)));
  // EVP_MAX_MD_SIZE fits any digest EVP_Digest writes; len receives 32 for SHA-256.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256_OpenSsl)->Arg(kSmall)->Arg(kPage)->Arg(kFont)->Arg(kLarge);

// A migrated database in a private temporary folder, removed afterwards.
class BenchDb {
 public:
  BenchDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the writable buffer in place; without a folder there is
    // nowhere to put the database, so the run stops.
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    db_ = std::make_unique<Db>(dir_ / "devicedb.db", 2);
    // Migrated before any benchmark runs, so the audit tables exist.
    migrate(*db_);
  }
  ~BenchDb() {
    // The handle is released before its folder is removed; removal errors go into ec, so the
    // destructor never throws.
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Db& db() { return *db_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Db> db_;
};

AuditEntry sample_entry() {
  return AuditEntry{.actor = "admin",
                    .actor_ip = "127.0.0.1",
                    .action = "update",
                    .entity = "device",
                    .entity_id = "42",
                    .summary = "修改设备 水泵",
                    .before_json = R"({"dev_name":"水泵","location":"B1"})",
                    .after_json = R"({"dev_name":"水泵","location":"B2"})"};
}

void BM_Db_WriteAuditRow(benchmark::State& state) {
  BenchDb b;
  const AuditEntry e = sample_entry();
  // One write call per row, so each item is one row written in its own call.
  for (auto _ : state) b.db().write([&](Tx& tx) { insert_audit_row(tx, e); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Db_WriteAuditRow);

void BM_Db_ListAudit200(benchmark::State& state) {
  constexpr int kRows = 5000;
  constexpr int kListed = 200;
  BenchDb b;
  const AuditEntry e = sample_entry();
  // All 5000 rows go in through a single write call before timing starts.
  b.db().write([&](Tx& tx) {
    for (int i = 0; i < kRows; ++i) insert_audit_row(tx, e);
  });
  for (auto _ : state) benchmark::DoNotOptimize(list_audit(b.db(), kListed));
  // Each iteration counts the 200 rows listed, so 50 iterations report 10,000 items.
  state.SetItemsProcessed(state.iterations() * kListed);
}
BENCHMARK(BM_Db_ListAudit200);

void BM_Db_EmptyRead(benchmark::State& state) {
  BenchDb b;
  // An empty callback leaves only the cost of the read call itself.
  for (auto _ : state) b.db().read([](Tx&) {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Db_EmptyRead);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
