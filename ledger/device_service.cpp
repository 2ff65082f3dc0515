// Device validation, versioned edits, forced overwrites, deletes, search and
// the audit rows that every change writes inside its own transaction.
#include "ledger/device_service.h"

#include <algorithm>
#include <iterator>

#include "core/error.h"
#include "core/text.h"
#include "ledger/device_json.h"

namespace norvane {

namespace {

constexpr const char* kNotFoundMessage = "设备不存在";
// Card prints follow the ledger's own order.
constexpr char kPrintSort[] = "id";
constexpr char kTemplateSheetName[] = "设备台账";
constexpr char kInstructionSheetName[] = "填写说明";

// Marked noreturn so that callers such as find_or_throw can end a branch on it without returning a
// value.
[[noreturn]] void throw_not_found() { throw AppError(err::kNotFound, kNotFoundMessage); }

// Reads inside the caller's transaction, so what it finds is the state the write that follows acts
// on. get, by contrast, reads through the Db on its own.
Device find_or_throw(const DeviceDao& dao, Tx& tx, int64_t id) {
  Device d;
  if (!dao.find_row(tx, id, d)) throw_not_found();
  return d;
}

// With no actor this returns early, so the change still commits but leaves no audit row. An empty
// before_json marks a create, and an empty after_json marks a delete.
void write_audit(Tx& tx, const AuditContext& ctx, const char* action, int64_t id, std::string summary,
                 std::string before_json, std::string after_json) {
  if (ctx.actor.empty()) return;
  AuditEntry entry = device_audit_entry(ctx, action, id, std::move(summary));
  entry.before_json = std::move(before_json);
  entry.after_json = std::move(after_json);
  insert_audit_row(tx, entry);
}

}  // namespace

// Checks run in order: empty, then length, then XML. Length is counted in code points, not bytes:
// 20 Chinese characters (60 bytes) pass, and 21 fail.
void check_device_field(const std::string& value, std::string_view label) {
  if (value.empty()) throw AppError(err::kInvalidDevice, std::string(label) + "不能为空");
  if (utf8_length(value) > kMaxDeviceFieldLength) {
    throw AppError(err::kInvalidDevice, std::string(label) + "不能超过 20 个字符");
  }
  // Such a character would make every export a file no spreadsheet opens.
  if (!is_xml_text(value)) throw AppError(err::kInvalidDevice, std::string(label) + kUnstorableCharacters);
}

// Trimming comes before the checks and is kept in the record. A field of only spaces therefore
// fails as empty, and stored values never carry outer spaces.
void validate_device_fields(Device& device) {
  device.dev_name = trim_spaces(std::move(device.dev_name));
  device.location = trim_spaces(std::move(device.location));
  device.control_range = trim_spaces(std::move(device.control_range));
  device.phone = trim_spaces(std::move(device.phone));
  check_device_field(device.dev_name, "设备名称");
  check_device_field(device.location, "位置");
  check_device_field(device.control_range, "控制范围");
  check_device_field(device.phone, "维护电话");
}

void require_version(int64_t version) {
  if (version < 1) {
    throw AppError(err::kBadVersion,
                   "缺少 version（记录版本号）。请刷新列表后重新编辑，不要用过期页面覆盖别人的修改。");
  }
}

// Used for a stale edit: it lists the submitted fields that differ from the record now stored. If
// only the phone differs, it gives {"phone"}.
std::vector<std::string> changed_fields(const Device& submitted, const Device& current) {
  std::vector<std::string> out;
  if (submitted.dev_name != current.dev_name) out.emplace_back("dev_name");
  if (submitted.location != current.location) out.emplace_back("location");
  if (submitted.control_range != current.control_range) out.emplace_back("control_range");
  if (submitted.phone != current.phone) out.emplace_back("phone");
  return out;
}

// A record never edited has an empty updated_by, which is shown as "他人".
std::string conflict_message(const Device& current) {
  const std::string editor = current.updated_by.empty() ? "他人" : current.updated_by;
  return "这条记录已被 " + editor + " 于 " + current.updated_at + " 修改，你的修改未保存；请刷新后重填。";
}

// Bulk actions pass id 0, which gives an empty entity_id.
AuditEntry device_audit_entry(const AuditContext& ctx, const char* action, int64_t id, std::string summary) {
  AuditEntry e;
  e.actor = ctx.actor;
  e.actor_ip = ctx.actor_ip;
  e.action = action;
  e.entity = "device";
  e.entity_id = id > 0 ? std::to_string(id) : std::string();
  e.summary = std::move(summary);
  return e;
}

// The duplicate check and the insert share one write, so a second create of the same device fails
// as "duplicate". The after snapshot is taken once insert has run.
Device DeviceService::create(Device device, const AuditContext& ctx) {
  validate_device_fields(device);
  db_.write([&](Tx& tx) {
    if (dao_.exists(tx, device.dev_name, device.location, device.control_range)) {
      throw AppError(err::kDuplicate, "你要添加的设备己经存在，请重新输入");
    }
    dao_.insert(tx, device);
    write_audit(tx, ctx, "create", device.id, "新增设备", "", device_snapshot_json(device));
  });
  return device;
}

// The record is first read for the before snapshot; a missing id fails as not_found before any
// version is compared. The after snapshot is read back, so it holds the version and times the
// database gave. A throw inside the write rolls back everything.
Device DeviceService::update(int64_t id, Device device, const AuditContext& ctx) {
  validate_device_fields(device);
  require_version(device.version);
  device.id = id;
  Device result;
  db_.write([&](Tx& tx) {
    const Device old = find_or_throw(dao_, tx, id);
    if (dao_.update(tx, device, ctx.actor)) {
      result = find_or_throw(dao_, tx, id);
      write_audit(tx, ctx, "update", id, "修改设备", device_snapshot_json(old), device_snapshot_json(result));
      return;
    }
    // Conflict path: the caller receives the stored record and the names of the fields its
    // submission changed.
    Device current = find_or_throw(dao_, tx, id);
    std::vector<std::string> fields = changed_fields(device, current);
    std::string message = conflict_message(current);
    throw ConflictError(std::move(message), ConflictDetail{std::move(current), std::move(fields)});
  });
  return result;
}

// The stored version is copied into the submission, so the versioned update matches whatever is
// stored. The summary names the overwritten version and the version read back afterwards.
Device DeviceService::force_update(int64_t id, Device device, const AuditContext& ctx) {
  validate_device_fields(device);
  if (ctx.actor.empty()) throw AppError(err::kForbidden, "强制覆盖必须带明确的操作人");
  Device result;
  db_.write([&](Tx& tx) {
    const Device old = find_or_throw(dao_, tx, id);
    device.id = id;
    device.version = old.version;
    if (!dao_.update(tx, device, ctx.actor)) throw_not_found();
    result = find_or_throw(dao_, tx, id);
    const std::string old_editor = old.updated_by.empty() ? "未知用户" : old.updated_by;
    std::string summary = "强制覆盖：抹掉 " + old_editor + " 于 " + old.updated_at + " 保存的 v" +
                          std::to_string(old.version) + "，生成 v" + std::to_string(result.version);
    write_audit(tx, ctx, "force_overwrite", id, std::move(summary), device_snapshot_json(old),
                device_snapshot_json(result));
  });
  return result;
}

// The delete succeeds only at the given version. The conflict carries the stored record with an
// empty field list, since nothing was submitted.
void DeviceService::remove(int64_t id, int64_t version, const AuditContext& ctx) {
  require_version(version);
  db_.write([&](Tx& tx) {
    Device old = find_or_throw(dao_, tx, id);
    if (dao_.remove(tx, id, version)) {
      write_audit(tx, ctx, "delete", id, "删除设备", device_snapshot_json(old), "");
      return;
    }
    std::string message = conflict_message(old);
    throw ConflictError(std::move(message), ConflictDetail{std::move(old), {}});
  });
}

Device DeviceService::get(int64_t id) const {
  Device d;
  if (!dao_.find(db_, id, d)) throw_not_found();
  return d;
}

std::vector<XlsxSheet> import_template_sheets() {
  // The lengths are the import's cut lengths of the rows logic (20 code
  // points a column, the ledger's own limit).
  std::vector<std::vector<std::string>> instructions = {
      {"列名", "含义与要求"},
      {"设备名称", "必填；导入时超过 20 个字符会被截断"},
      {"位置", "必填；导入时超过 20 个字符会被截断"},
      {"控制范围", "必填；导入时超过 20 个字符会被截断"},
      {"维护电话", "必填；仅数字、空格、短横线；导入时超过 20 个字符会被截断"},
      {},
      {"示例（假号码，请勿直接使用）", "13800000001（卡片上显示为 138 0000 0001）"},
      {},
      {"说明", "第一个工作表只有表头，可直接上传，导入 0 行；四列全空的行会跳过，重复记录照常导入并提示。"},
  };
  // The template sheet has only the header row and uses the export's text columns. The instruction
  // sheet keeps the default columns.
  return {
      XlsxSheet{kTemplateSheetName, {device_sheet_header()}, kLedgerTextColumns},
      XlsxSheet{kInstructionSheetName, std::move(instructions)},
  };
}

// Paging, sort and direction are forced, so only the filters of the caller count.
PrintSelection DeviceService::print_selection(DeviceQuery filters, const std::optional<std::set<int64_t>>& ids) const {
  filters.page = 0;
  filters.page_size = kPrintPageSize;
  filters.sort = kPrintSort;
  filters.desc = false;

  PrintSelection selection;
  std::vector<Device>& devices = selection.devices;
  for (;;) {
    DevicePage page = list(filters);
    // The total is taken from the first page only, and later pages are not allowed to change it.
    if (filters.page == 0) selection.total = page.total;
    const bool empty = page.items.empty();
    devices.insert(devices.end(), std::make_move_iterator(page.items.begin()),
                   std::make_move_iterator(page.items.end()));
    // The empty-page test ends the loop when deletions between pages leave the total unreachable.
    // Example: a total of 2500 is read as 1000, 1000 and 500, then stops.
    if (empty || static_cast<int64_t>(devices.size()) >= selection.total) break;
    // The cap is checked after a page is added, so with pages of 1000 the print stops at exactly
    // 10000. When the total is exactly 10000, the loop ends on the total first and the print is
    // not marked truncated.
    if (static_cast<int64_t>(devices.size()) >= kPrintMaxDevices) {
      selection.truncated = true;
      break;
    }
    ++filters.page;
  }
  // ids are applied after reading, so a listed device beyond the cap is not kept.
  if (ids) {
    std::erase_if(devices, [&](const Device& device) { return !ids->contains(device.id); });
    selection.total = static_cast<int64_t>(devices.size());
  }
  return selection;
}

DevicePage DeviceService::list(const DeviceQuery& query) const {
  DeviceQuery q = query;
  // As the table searches it, so that a keyword of white space alone counts
  // as no filter.
  q.keyword = trim_spaces(std::move(q.keyword));
  q.page = std::max<int32_t>(q.page, 0);
  // Example: page -3 becomes 0, and page_size 0 or 5000 becomes 1 or 1000. The clamped values are
  // reported back in the page.
  q.page_size = std::clamp<int32_t>(q.page_size, 1, kMaxDevicePageSize);

  DevicePage page;
  // Sort does not count as a filter. When nothing filters, the total is reused instead of counting
  // a second time.
  const bool filtered = !q.keyword.empty() || !q.field.empty() || !q.name.empty() || !q.location.empty();
  // One read transaction: the rows and both totals describe the same ledger
  // even while others write.
  db_.read([&](Tx& tx) {
    page.items = dao_.list_rows(tx, q);
    page.total = dao_.count_rows(tx, q);
    page.total_all = filtered ? dao_.count_rows(tx, DeviceQuery{}) : page.total;
  });
  page.page = q.page;
  page.page_size = q.page_size;
  return page;
}

DeviceOptions DeviceService::options() const {
  DeviceOptions o;
  // Names and locations are two separate reads, so a change between them can make them describe
  // different ledger states.
  o.names = dao_.distinct_names(db_);
  o.locations = dao_.distinct_locations(db_);
  return o;
}

}  // namespace norvane
