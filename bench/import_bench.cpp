// The memory of workbook imports: one real server (start_server in this
// process, in a temporary data directory, signed in through the local
// token), so the resident memory of the process is the server's. The
// clients keep only the answers' first bytes.
//
// Workbooks:
//  - "many rows": a small workbook (some hundreds of KB) of a header and
//    kManyRows rows of three one-letter cells, its sheet text just under the
//    inflate cap: the upload that once took half a gigabyte.
//  - "full ledger": a header and kMaxImportRows rows of distinct devices,
//    the largest import that is stored.
//  - long texts, each a workbook of some tens of KB whose parts inflate to
//    just under the inflate cap: one shared string of kLongTextBytes named
//    by the four cells of a row (refused: too much text); the same string
//    written as "&amp;" entities (a fifth of it as text, so imported, cut);
//    one inline string of kLongTextBytes in column A (imported, cut); the
//    same in column E, which the import does not read; a comment, and a
//    CDATA section in column E, both passed over; a start tag with one long
//    attribute, which the reader holds whole; and as many empty shared
//    strings as the part holds, each of which it indexes. The label gives
//    the answer.
//
// Rounds, each starting from an idle server whose free memory was handed
// back: one import of each workbook, three "many rows" imports at once, and
// kInARow of them one after another. Figures: the resident memory when
// idle, its peak above idle (sampled every kRssSampleMillis), the time of
// the round, the answers (200, 400, 503), and the resident memory
// kSettleSeconds after the round, above idle.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/rss_watch.h"
#include "bench/server_dir.h"
#include "core/http_status.h"
#include "core/thread_annotations.h"
#include "ledger/device_rows.h"
#include "platform/platform.h"
#include "server/server.h"
#include "server/server_state.h"
#include "tests/support/loopback_port.h"
#include "tests/support/zip_archive.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::rss_mib;

constexpr int kManyRows = 900'000;
constexpr int kParallel = 3;
constexpr int kInARow = 8;
constexpr int kRssSampleMillis = 10;
constexpr int kSettleSeconds = 3;
constexpr char kAdminName[] = "root";
constexpr char kAdminPassword[] = "Bench-pass-2024";
constexpr char kHeaderRow[] =
    "<row><c r=\"A1\" t=\"inlineStr\"><is><t>设备名称</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>位置</t></is></c>"
    "<c r=\"C1\" t=\"inlineStr\"><is><t>控制范围</t></is></c><c r=\"D1\" t=\"inlineStr\"><is><t>维护电话</t></is></c>"
    "</row>";

std::string workbook_of(const std::string& rows, const std::string& shared = "") {
  std::vector<testing::ZipEntry> entries;
  if (!shared.empty()) entries.push_back({"xl/sharedStrings.xml", shared, ZIP_CM_DEFLATE});
  entries.push_back(
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>", ZIP_CM_DEFLATE});
  return testing::make_zip(entries);
}

// Just under the inflate cap, with room for the rest of the parts.
constexpr std::size_t kLongTextBytes = (64u << 20) - (200u << 10);
constexpr char kDataRow[] =
    "<row><c r=\"A2\" t=\"inlineStr\"><is><t>泵</t></is></c><c r=\"B2\" t=\"inlineStr\"><is><t>B1</t></is></c>"
    "<c r=\"C2\" t=\"inlineStr\"><is><t>1F</t></is></c>";

enum class LongText {
  kSharedFourCells,
  kSharedEntities,
  kInline,
  kInlineUnusedColumn,
  kComment,
  kCdata,
  kAttribute,
  kEmptySharedStrings,
};

std::string long_text_workbook(LongText kind) {
  const std::string text(kLongTextBytes, 'x');
  const std::string four_shared =
      "<row><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\" t=\"s\"><v>0</v></c><c r=\"C2\" t=\"s\"><v>0</v></c>"
      "<c r=\"D2\" t=\"s\"><v>0</v></c></row>";
  switch (kind) {
    case LongText::kSharedFourCells:
      return workbook_of(kHeaderRow + four_shared, "<sst><si><t>" + text + "</t></si></sst>");
    case LongText::kSharedEntities: {
      std::string entities;
      entities.reserve(kLongTextBytes);
      while (entities.size() + 5 <= kLongTextBytes) entities += "&amp;";
      return workbook_of(kHeaderRow + four_shared, "<sst><si><t>" + entities + "</t></si></sst>");
    }
    case LongText::kInline:
      return workbook_of(kHeaderRow + std::string("<row><c r=\"A2\" t=\"inlineStr\"><is><t>") + text +
                         "</t></is></c><c r=\"B2\"><v>B1</v></c><c r=\"C2\"><v>1F</v></c></row>");
    case LongText::kInlineUnusedColumn:
      return workbook_of(kHeaderRow + std::string(kDataRow) + "<c r=\"E2\" t=\"inlineStr\"><is><t>" + text +
                         "</t></is></c></row>");
    case LongText::kComment:
      return workbook_of(kHeaderRow + std::string(kDataRow) + "<!--" + text + "--></row>");
    case LongText::kCdata:
      return workbook_of(kHeaderRow + std::string(kDataRow) + "<c r=\"E2\" t=\"inlineStr\"><is><t><![CDATA[" +
                         text + "]]></t></is></c></row>");
    case LongText::kAttribute:
      return workbook_of(kHeaderRow + std::string(kDataRow) + "<c r=\"D2\" o=\"" + text + "\"><v>1</v></c></row>");
    case LongText::kEmptySharedStrings: {
      std::string shared = "<sst>";
      shared.reserve(kLongTextBytes);
      while (shared.size() + 5 <= kLongTextBytes) shared += "<si/>";
      return workbook_of(kHeaderRow + four_shared, shared + "</sst>");
    }
  }
  return {};
}

// Rows of three cells, each a one-letter value, the sheet text as short as
// a reference per cell allows.
std::string many_rows_workbook() {
  constexpr char kRow[] = "<row><c r=\"A\"><v>a</v></c><c r=\"B\"><v>b</v></c><c r=\"C\"><v>c</v></c></row>";
  std::string rows = kHeaderRow;
  rows.reserve(rows.size() + kManyRows * (sizeof kRow - 1));
  for (int i = 0; i < kManyRows; ++i) rows += kRow;
  return workbook_of(rows);
}

std::string full_ledger_workbook() {
  std::string rows = kHeaderRow;
  for (std::size_t i = 1; i <= kMaxImportRows; ++i) {
    const std::string n = std::to_string(i + 1);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>水泵" + std::to_string(i) +
            "</t></is></c><c r=\"B" + n + "\" t=\"inlineStr\"><is><t>地下室" + std::to_string(i % 40) +
            "</t></is></c><c r=\"C" + n + "\" t=\"inlineStr\"><is><t>生活给水</t></is></c><c r=\"D" + n +
            "\"><v>13800000001</v></c></row>";
  }
  return workbook_of(rows);
}

struct Server {
  fs::path dir;
  std::unique_ptr<ServerHandle> handle;
  int port = 0;
  std::string cookie;
  std::string error;
};

Server& server() {
  static Server* s = [] {
    auto* out = new Server;
    signal(SIGPIPE, SIG_IGN);
    out->dir = bench::make_server_dir("norvane-import-bench");
    if (out->dir.empty()) {
      out->error = "no temporary folder";
      return out;
    }
    ServerOptions options;
    options.data_dir = out->dir / "data";
    options.port = testing::free_loopback_port();
    try {
      out->handle = start_server(options);
      // The first-start administrator must change its password before any
      // other request.
      out->handle->server_state->user_service->complete_forced_change(kAdminName, kAdminPassword);
      httplib::Client client("127.0.0.1", options.port);
      auto res = client.Post("/api/session/local", {{"X-Requested-With", "Norvane"}},
                             nlohmann::json{{"token", out->handle->server_state->config.local_token}}.dump(),
                             "application/json");
      if (!res || res->status != kStatusOk) {
        out->error = "local sign-in failed";
        return out;
      }
      const std::string set_cookie = res->get_header_value("Set-Cookie");
      out->cookie = set_cookie.substr(0, set_cookie.find(';'));
      out->port = options.port;
    } catch (const std::exception& e) {
      out->error = e.what();
    }
    return out;
  }();
  return *s;
}

struct Answers {
  Mutex mutex;
  std::string last_message NORVANE_GUARDED_BY(mutex);  // of the last answer, for the label
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};  // 400
  std::atomic<int> busy{0};     // 503
  std::atomic<int> other{0};
};

void import_once(const std::string& workbook, Answers& answers) {
  httplib::Client client("127.0.0.1", server().port);
  client.set_read_timeout(std::chrono::seconds(300));
  auto res = client.Post("/api/devices/import", {{"Cookie", server().cookie}, {"X-Requested-With", "Norvane"}},
                         workbook, "application/octet-stream");
  const int status = res ? res->status : 0;
  if (res) {
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    MutexLock lock(answers.mutex);
    answers.last_message =
        body.is_object() && body.contains("message") ? body["message"].get<std::string>() : res->body;
  }
  if (status == kStatusOk) {
    ++answers.ok;
  } else if (status == kStatusBadRequest) {
    ++answers.refused;
  } else if (status == kStatusUnavailable) {
    ++answers.busy;
  } else {
    ++answers.other;
  }
}

// `parallel` clients at once, each importing `times` times in a row.
void import_round(benchmark::State& state, const std::string& workbook, int parallel, int times) {
  if (!server().error.empty()) {
    state.SkipWithError(server().error.c_str());
    return;
  }
  state.counters["workbook_kib"] = static_cast<double>(workbook.size()) / 1024.0;
  Answers answers;
  for (auto _ : state) {
    platform::release_free_memory();
    const double idle = rss_mib();
    bench::PeakWatch watch{std::chrono::milliseconds(kRssSampleMillis)};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < parallel; ++i) {
      clients.emplace_back([&] {
        for (int k = 0; k < times; ++k) import_once(workbook, answers);
      });
    }
    for (auto& t : clients) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const double peak = watch.end();
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    const double after = rss_mib();
    state.counters["rss_idle_mib"] = idle;
    state.counters["peak_above_idle_mib"] = peak - idle;
    state.counters["after_3s_above_idle_mib"] = after - idle;
  }
  state.counters["answered_200"] = answers.ok.load();
  state.counters["answered_400"] = answers.refused.load();
  state.counters["answered_503"] = answers.busy.load();
  state.counters["answered_other"] = answers.other.load();
  MutexLock lock(answers.mutex);
  state.SetLabel(answers.last_message);
}

const std::string& many_rows() {
  static const std::string bytes = many_rows_workbook();
  return bytes;
}

void BM_ImportManyRows(benchmark::State& state) { import_round(state, many_rows(), 1, 1); }
void BM_ImportManyRowsThreeAtOnce(benchmark::State& state) { import_round(state, many_rows(), kParallel, 1); }
void BM_ImportManyRowsEightInARow(benchmark::State& state) { import_round(state, many_rows(), 1, kInARow); }
void BM_ImportFullLedger(benchmark::State& state) {
  static const std::string bytes = full_ledger_workbook();
  import_round(state, bytes, 1, 1);
}

void BM_ImportLongText(benchmark::State& state, LongText kind) {
  const std::string bytes = long_text_workbook(kind);
  import_round(state, bytes, 1, 1);
}

BENCHMARK(BM_ImportManyRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportManyRowsThreeAtOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportManyRowsEightInARow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportFullLedger)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportLongText, shared_string_four_cells, LongText::kSharedFourCells)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportLongText, shared_string_entities, LongText::kSharedEntities)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportLongText, inline_string, LongText::kInline)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportLongText, inline_string_unused_column, LongText::kInlineUnusedColumn)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportLongText, comment, LongText::kComment)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportLongText, cdata_unused_column, LongText::kCdata)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportLongText, attribute, LongText::kAttribute)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportLongText, empty_shared_strings, LongText::kEmptySharedStrings)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
