// The rules of the device ledger.
//
// DeviceService decides which records are valid, when two records are the
// same device, how optimistic versions protect an edit against a concurrent
// one, who may overwrite regardless of versions, and which audit row every
// change leaves. Each change is one Db::write: its checks, the change and its
// audit row commit together or not at all, and changes are serialised by the
// database's writer, so two creates of one device cannot both pass the
// duplicate check and of two edits at one version exactly one wins.
//
// Audit rows are written only when the AuditContext names an actor; a change
// with an empty actor is still made. Reads (get, list, options) each run in
// read transactions of their own, so list's total may differ from its items
// when a change commits in between.
//
// The service holds a reference to the Db, which must outlive it, and no
// other state; any thread may call it.
//
// Failures are AppError: "invalid_device", "bad_version", "duplicate",
// "not_found", "forbidden", "bad_field", the database codes, and
// ConflictError ("conflict") for a stale version. The bulk operations
// (dedupe, import_rows, export_rows) are described in ledger/device_rows.h.
#ifndef NORVANE_LEDGER_DEVICE_SERVICE_H_
#define NORVANE_LEDGER_DEVICE_SERVICE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/db.h"
#include "ledger/device.h"
#include "ledger/device_dao.h"
#include "ledger/device_rows.h"
#include "ledger/xlsx_writer.h"

namespace norvane {

// Trims the four text fields in place, then checks them in the order name,
// location, control range, phone, stopping at the first failure.
void validate_device_fields(Device& device);
// Throws "invalid_device" when value is empty or longer than 20 code points;
// the message begins with the label.
void check_device_field(const std::string& value, std::string_view label);
// Throws "bad_version" when version is below 1.
void require_version(int64_t version);
// The names of the fields of submitted that differ byte for byte from
// current, in the order dev_name, location, control_range, phone.
std::vector<std::string> changed_fields(const Device& submitted, const Device& current);
// "这条记录已被 <editor> 于 <time> 修改，..." for a stale edit.
std::string conflict_message(const Device& current);
// An audit row about a device; entity_id is empty when id is not above 0.
AuditEntry device_audit_entry(const AuditContext& ctx, const char* action, int64_t id, std::string summary);

// The import template: "设备台账" with the header row only (the text columns
// of the export), and "填写说明" with nine rows, the sixth and eighth without
// cells, telling each column's rules.
std::vector<XlsxSheet> import_template_sheets();

// Card prints: the page size of their reads, and the most devices one print
// holds.
inline constexpr int kPrintPageSize = 1000;
inline constexpr int64_t kPrintMaxDevices = 10000;

// The devices of one card print.
struct PrintSelection {
  std::vector<Device> devices;  // ascending id
  // How many devices the filters match (as the first page counted them), or
  // how many were kept when ids were given.
  int64_t total = 0;
  bool truncated = false;  // the print stopped at kPrintMaxDevices
};

class DeviceService {
 public:
  explicit DeviceService(Db& db) : db_(db) {}

  // Stores a new record (version 1, no editor). The submitted id and version
  // play no part.
  Device create(Device device, const AuditContext& ctx);
  // Overwrites the record if it is still at device.version; ConflictError
  // otherwise. No duplicate check.
  Device update(int64_t id, Device device, const AuditContext& ctx);
  // Overwrites whatever version is stored. Requires a named actor.
  Device force_update(int64_t id, Device device, const AuditContext& ctx);
  // Deletes the record if it is still at version; ConflictError otherwise.
  void remove(int64_t id, int64_t version, const AuditContext& ctx);

  Device get(int64_t id) const;
  // Clamps page (>= 0) and page_size (1..1000) and reports them back.
  DevicePage list(const DeviceQuery& query) const;
  DeviceOptions options() const;
  // The devices a card print lays out: those the ledger filters of `filters`
  // select (its page, page size and sort play no part), in ascending id
  // order, read in pages of kPrintPageSize until a page is empty or the
  // first page's total is reached, and never past kPrintMaxDevices (then
  // truncated). Given `ids`, only the listed devices of those are kept. Each
  // page is its own read: edits between two pages are not isolated.
  PrintSelection print_selection(DeviceQuery filters, const std::optional<std::set<int64_t>>& ids) const;

  // Merges records with equal name, location and control range.
  DedupeReport dedupe(const AuditContext& ctx);
  // Imports the rows of a sheet, the first being the header; all or nothing.
  // `place` tells where the rows stand in their sheet (see SheetPlace);
  // by default they are rows 1, 2, 3 ... with none left out.
  ImportReport import_rows(const std::vector<std::vector<std::string>>& rows, const AuditContext& ctx,
                           const SheetPlace& place = {});
  // Imports the first worksheet of the XLSX workbook `bytes` as import_rows
  // would its rows, reading the workbook a row at a time: only the records
  // to store are held, never the sheet's rows, nor more of a cell's text
  // than the checks and the cut need (so a header cell longer than a field
  // is shown cut in the refusal). Workbook faults are "bad_xlsx" (see
  // read_xlsx); a sheet without rows is "bad_header".
  ImportReport import_workbook(const std::string& bytes, const AuditContext& ctx);
  // The export's rows as batches for the workbook writer: the header row
  // first, then the devices in id order, kExportPageRows to a batch. Each
  // page is a read of its own that starts after the last id seen, so
  // neither the memory nor a reader is held for the whole ledger, and a
  // record that stays in the ledger throughout comes exactly once even while
  // others change. The generator refers to this service.
  std::function<bool(std::vector<std::vector<std::string>>& batch)> export_batches() const;
  // All batches of export_batches in one list.
  std::vector<std::vector<std::string>> export_rows() const;

 private:
  // Stores the checked records of an import in one write, with its audit
  // row; fills duplicates and imported.
  void store_import(std::vector<Device>& devices, ImportReport& report, const AuditContext& ctx);

  Db& db_;
  DeviceDao dao_;
};

}  // namespace norvane

#endif  // NORVANE_LEDGER_DEVICE_SERVICE_H_
