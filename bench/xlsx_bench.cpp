// Speed of the workbook writer and reader on a ledger of 10,000 devices in
// four columns: the export as the server builds it, the import of that
// export (inline strings), and the import of the same rows as a spreadsheet
// program stores them (shared strings). scripts/bench_openpyxl.py times
// openpyxl on the same rows as an outside reference.
#include <benchmark/benchmark.h>

#include <zip.h>

#include <string>
#include <vector>

#include "ledger/xlsx_reader.h"
#include "ledger/xlsx_writer.h"
#include "tests/support/zip_archive.h"

namespace norvane {
namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr int kRows = 10'000;
// Spread of the generated values, as in a real ledger: many devices share a
// location and a control range. The same rule makes scripts/bench_openpyxl.py.
constexpr int kLocationKinds = 40;
constexpr int kRangeKinds = 12;
constexpr long long kPhoneBase = 13'800'000'000;

Rows ledger_rows() {
  Rows rows = {{"设备名称", "位置", "控制范围", "维护电话"}};
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({"水泵" + std::to_string(i), std::to_string(i % kLocationKinds) + "号楼地下室",
                    "生活给水" + std::to_string(i % kRangeKinds), std::to_string(kPhoneBase + i)});
  }
  return rows;
}

std::string column_letter(std::size_t c) { return std::string(1, static_cast<char>('A' + c)); }

// The rows as a one-sheet workbook with a shared-strings part, the way
// spreadsheet programs store text, zipped with deflate.
std::string shared_strings_workbook(const Rows& rows) {
  std::vector<std::string> strings;
  std::string sheet = "<worksheet><sheetData>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string n = std::to_string(r + 1);
    sheet += "<row r=\"" + n + "\">";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      sheet += "<c r=\"" + column_letter(c) + n + "\" t=\"s\"><v>" + std::to_string(strings.size()) + "</v></c>";
      strings.push_back(rows[r][c]);
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  std::string sst = "<sst>";
  for (const auto& s : strings) sst += "<si><t>" + xml_escape(s) + "</t></si>";
  sst += "</sst>";

  return testing::make_zip({{"xl/sharedStrings.xml", sst, ZIP_CM_DEFLATE},
                            {"xl/worksheets/sheet1.xml", sheet, ZIP_CM_DEFLATE}});
}

void BM_XlsxExport(benchmark::State& state) {
  const Rows rows = ledger_rows();
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string bytes = export_devices_xlsx(rows);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["file_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_XlsxExport)->Unit(benchmark::kMillisecond);

void BM_XlsxImportExport(benchmark::State& state) {
  const std::string bytes = export_devices_xlsx(ledger_rows());
  for (auto _ : state) {
    auto rows = read_xlsx(bytes);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_XlsxImportExport)->Unit(benchmark::kMillisecond);

void BM_XlsxImportSharedStrings(benchmark::State& state) {
  const std::string bytes = shared_strings_workbook(ledger_rows());
  for (auto _ : state) {
    auto rows = read_xlsx(bytes);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_XlsxImportSharedStrings)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
