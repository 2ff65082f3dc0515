// Merging duplicates, importing sheet rows and exporting the ledger as rows.
#include "ledger/device_rows.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "core/error.h"
#include "core/text.h"
#include "ledger/device_service.h"
#include "ledger/xlsx_reader.h"

namespace norvane {

namespace {

constexpr std::size_t kSheetColumns = 4;

// Import limits in code points, by column: the ledger's own field limit, so
// every exported value reads back unchanged; the import template tells users
// that longer texts are cut.
constexpr std::array<std::size_t, kSheetColumns> kImportLimits = {kMaxDeviceFieldLength, kMaxDeviceFieldLength,
                                                                  kMaxDeviceFieldLength, kMaxDeviceFieldLength};

constexpr std::size_t kLongestImportCell = *std::max_element(kImportLimits.begin(), kImportLimits.end());

constexpr std::string_view kHeaderSeparator = " / ";

// Cuts text to at most limit code points, so a character is never split.
// True when it was cut.
bool cut_to_code_points(std::string& text, std::size_t limit) {
  const std::size_t kept = utf8_prefix_size(text, limit);
  if (kept == text.size()) return false;
  text.resize(kept);
  return true;
}

// The first four cells of a row, missing ones empty, each trimmed.
std::array<std::string, kSheetColumns> sheet_cells(const std::vector<std::string>& row) {
  std::array<std::string, kSheetColumns> cells;
  for (std::size_t i = 0; i < kSheetColumns && i < row.size(); ++i) cells[i] = trim_spaces(row[i]);
  return cells;
}

// A cell that is not UTF-8 would make every later JSON answer holding its
// record fail, so the file is refused before anything of it is kept.
void require_utf8_cells(const std::array<std::string, kSheetColumns>& cells, std::size_t row_number) {
  for (std::size_t i = 0; i < kSheetColumns; ++i) {
    if (!is_valid_utf8(cells[i])) {
      throw AppError(err::kBadXlsx, "导入文件第 " + std::to_string(row_number) + " 行的「" +
                                     device_sheet_header()[i] +
                                     "」不是有效的 UTF-8 文字，整个文件未导入。请修正该单元格后重试。");
    }
  }
}

// A character that XML cannot hold would make every later export a file
// that no spreadsheet program opens, so the file is refused instead.
void require_storable_cells(const std::array<std::string, kSheetColumns>& cells, std::size_t row_number) {
  for (std::size_t i = 0; i < kSheetColumns; ++i) {
    if (!is_xml_text(cells[i])) {
      throw AppError(err::kBadXlsx, "导入文件第 " + std::to_string(row_number) + " 行的「" +
                                     device_sheet_header()[i] +
                                     "」含有无法保存的字符（控制字符或 U+FFFE、U+FFFF），整个文件未导入。"
                                     "请修正该单元格后重试。");
    }
  }
}

// The identifying fields of records, compared field by field and byte for
// byte, as the duplicate check of the table compares them. The set holds
// views: the fields of stored records are kept here, those of imported ones
// stay in the caller's records, which must outlive the set.
class DeviceKeys {
 public:
  // Room for `expected` keys up front: growing the set rehashes every key.
  explicit DeviceKeys(std::size_t expected) { keys_.reserve(expected); }

  void add_stored(std::string_view name, std::string_view location, std::string_view control_range) {
    const Fields& kept =
        stored_.emplace_back(Fields{std::string(name), std::string(location), std::string(control_range)});
    keys_.insert({kept.name, kept.location, kept.control_range});
  }

  // False when the record's key was already there.
  bool add(const Device& d) { return keys_.insert({d.dev_name, d.location, d.control_range}).second; }

 private:
  struct Fields {
    std::string name;
    std::string location;
    std::string control_range;
  };
  struct Key {
    std::string_view name;
    std::string_view location;
    std::string_view control_range;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      const std::hash<std::string_view> h;
      std::size_t out = h(k.name);
      for (std::string_view field : {k.location, k.control_range}) out = out * kHashMultiplier ^ h(field);
      return out;
    }
    // An odd constant with well-mixed bits, so the fields' order counts.
    static constexpr std::size_t kHashMultiplier = 0x9E3779B97F4A7C15ULL;
  };

  std::deque<Fields> stored_;  // a deque never moves what it holds
  std::unordered_set<Key, KeyHash> keys_;
};

// The rows of an import turned into records one at a time, in row order,
// so that the first bad row decides the error and a workbook's rows need
// not be held: only the records to store are kept, each cell already cut
// to its limit.
class ImportRows {
 public:
  explicit ImportRows(ImportReport& report) : report_(report) {}

  // Row 1: the four titles, in order.
  void header(const std::vector<std::string>& row, std::size_t number) {
    const auto cells = sheet_cells(row);
    require_utf8_cells(cells, number);
    const auto& titles = device_sheet_header();
    for (std::size_t i = 0; i < kSheetColumns; ++i) {
      if (cells[i] != titles[i]) {
        throw AppError(err::kBadHeader,
                       "导入文件的表头与要求不一致：第 1 行应为「设备名称 / 位置 / 控制范围 / 维护电话」，实际为「" +
                           join_header_cells({cells.begin(), cells.end()}, kHeaderSeparator) +
                           "」。请调整列顺序后重试，导入不会自动错位对齐。");
      }
    }
  }

  void row(const std::vector<std::string>& row, std::size_t number) {
    auto cells = sheet_cells(row);
    require_utf8_cells(cells, number);
    bool all_empty = true;
    for (const auto& c : cells) all_empty = all_empty && c.empty();
    if (all_empty) {
      ++report_.skipped_empty;
      return;
    }
    require_storable_cells(cells, number);
    if (devices_.size() >= kMaxImportRows) {
      throw AppError(err::kBadXlsx, "导入文件超过 " + std::to_string(kMaxImportRows) +
                                     " 行数据的上限，整个文件未导入。请分成几个文件分别导入。");
    }
    bool cut = false;
    for (std::size_t i = 0; i < kSheetColumns; ++i) {
      if (cut_to_code_points(cells[i], kImportLimits[i])) cut = true;
    }
    if (cut) ++report_.truncated;

    Device& d = devices_.emplace_back();
    d.dev_name = std::move(cells[0]);
    d.location = std::move(cells[1]);
    d.control_range = std::move(cells[2]);
    d.phone = std::move(cells[3]);
    try {
      require_device_key(d);
    } catch (const AppError& e) {
      throw AppError(e, "第 " + std::to_string(number) + " 行：" + e.what());
    }
  }

  std::vector<Device>& devices() { return devices_; }

 private:
  ImportReport& report_;
  std::vector<Device> devices_;
};

}  // namespace

ImportPath import_path(int64_t stored_rows, std::size_t import_rows) {
  if (import_rows < kBulkImportMinRows) return ImportPath::kRowByRow;
  return static_cast<int64_t>(import_rows) >= stored_rows ? ImportPath::kBulk : ImportPath::kDeferredSearchIndex;
}

const std::vector<std::string>& device_sheet_header() {
  static const std::vector<std::string> header = {"设备名称", "位置", "控制范围", "维护电话"};
  return header;
}

std::string join_header_cells(const std::vector<std::string>& cells, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += separator;
    out += cells[i].empty() ? "（空）" : cells[i];
  }
  return out;
}

DedupeReport DeviceService::dedupe(const AuditContext& ctx) {
  DedupeReport report;
  db_.write([&](Tx& tx) {
    report.removed = dao_.dedupe(tx, ctx.actor);
    if (!ctx.actor.empty()) {
      insert_audit_row(tx, device_audit_entry(ctx, "dedupe", 0,
                                                "合并重复设备：删除 " + std::to_string(report.removed) + " 条"));
    }
  });
  report.remaining = dao_.count(db_, DeviceQuery{});
  return report;
}

ImportReport DeviceService::import_rows(const std::vector<std::vector<std::string>>& rows, const AuditContext& ctx,
                                        const SheetPlace& place) {
  if (rows.empty()) throw AppError(err::kBadHeader, "导入文件是空的：第 1 行必须是表头");

  auto row_number = [&](std::size_t r) { return r < place.numbers.size() ? place.numbers[r] : r + 1; };
  ImportReport report;
  report.skipped_empty = static_cast<int32_t>(place.blank_rows);
  ImportRows import(report);
  import.header(rows.front(), row_number(0));
  import.devices().reserve(std::min(rows.size() - 1, kMaxImportRows));
  for (std::size_t r = 1; r < rows.size(); ++r) import.row(rows[r], row_number(r));
  store_import(import.devices(), report, ctx);
  return report;
}

ImportReport DeviceService::import_workbook(const std::string& bytes, const AuditContext& ctx) {
  ImportReport report;
  ImportRows import(report);
  bool header_seen = false;
  // Of a longer text the reader keeps only what the checks and the cut
  // need: they answer for it as for the whole.
  const XlsxReadStats read = for_each_xlsx_row(
      bytes, kSheetColumns, kLongestImportCell, [&](std::size_t number, std::vector<std::string>& cells) {
        if (header_seen) {
          import.row(cells, number);
        } else {
          import.header(cells, number);
          header_seen = true;
        }
      });
  if (!header_seen) throw AppError(err::kBadHeader, "导入文件是空的：第 1 行必须是表头");
  report.skipped_empty += static_cast<int32_t>(read.blank_rows);
  import.devices().shrink_to_fit();
  store_import(import.devices(), report, ctx);
  return report;
}

void DeviceService::store_import(std::vector<Device>& devices, ImportReport& report, const AuditContext& ctx) {
  db_.write([&](Tx& tx) {
    // A small import takes the row-by-row path whatever the table holds.
    const int64_t stored = devices.size() < kBulkImportMinRows ? 0 : dao_.count_rows(tx, DeviceQuery{});
    const ImportPath path = import_path(stored, devices.size());
    if (path == ImportPath::kBulk) {
      DeviceKeys keys(static_cast<std::size_t>(stored) + devices.size());
      dao_.for_each_key(tx, [&](std::string_view name, std::string_view location, std::string_view range) {
        keys.add_stored(name, location, range);
      });
      for (const Device& d : devices) {
        if (!keys.add(d)) ++report.duplicates;
      }
      DeviceBulkInserter inserter(tx);
      inserter.insert(devices);
      inserter.finish();
    } else {
      DeviceInserter inserter(tx, path == ImportPath::kDeferredSearchIndex);
      for (Device& d : devices) {
        if (inserter.exists(d.dev_name, d.location, d.control_range)) ++report.duplicates;
        inserter.insert(d);
      }
      inserter.finish();
    }
    report.imported = static_cast<int32_t>(devices.size());
    if (!ctx.actor.empty()) {
      insert_audit_row(tx, device_audit_entry(ctx, "import", 0,
                                                "导入 " + std::to_string(report.imported) + " 行（跳过空行 " +
                                                    std::to_string(report.skipped_empty) + "，重复 " +
                                                    std::to_string(report.duplicates) + "，截断 " +
                                                    std::to_string(report.truncated) + "）"));
    }
  });
}

std::function<bool(std::vector<std::vector<std::string>>&)> DeviceService::export_batches() const {
  return [this, header_given = false, after_id = int64_t{0}](std::vector<std::vector<std::string>>& batch) mutable {
    if (!header_given) {
      header_given = true;
      batch.push_back(device_sheet_header());
      return true;
    }
    std::vector<Device> page = dao_.fields_after(db_, after_id, kExportPageRows);
    if (page.empty()) return false;
    after_id = page.back().id;
    batch.reserve(page.size());
    for (Device& d : page) {
      batch.push_back({std::move(d.dev_name), std::move(d.location), std::move(d.control_range), std::move(d.phone)});
    }
    return true;
  };
}

std::vector<std::vector<std::string>> DeviceService::export_rows() const {
  std::vector<std::vector<std::string>> out;
  auto next = export_batches();
  std::vector<std::vector<std::string>> batch;
  while (next(batch)) {
    std::move(batch.begin(), batch.end(), std::back_inserter(out));
    batch.clear();
  }
  return out;
}

}  // namespace norvane
