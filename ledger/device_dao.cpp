// The device table's SQL. Every statement is prepared inside the member that
// runs it and finalised before the member returns; there is no cache.
//
// Only the database handle calls SQLite's C interface, so the change count
// and the new row id are read through the SQL functions changes() and
// last_insert_rowid(), which report the same values for the connection.
#include "ledger/device_dao.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/error.h"
#include "core/sqlite_text.h"
#include "core/text.h"

namespace norvane {

namespace {

constexpr std::string_view kColumns =
    "id, dev_name, location, control_range, phone, created_at, updated_at, version, updated_by";

constexpr std::array<std::string_view, 4> kKeywordFields = {"dev_name", "location", "control_range",
                                                            "phone"};

constexpr std::array<std::string_view, 7> kSortColumns = {
    "id", "dev_name", "location", "control_range", "phone", "created_at", "updated_at"};

// Column positions of kColumns.
enum Column { kId, kDevName, kLocation, kControlRange, kPhone, kCreatedAt, kUpdatedAt, kVersion, kUpdatedBy };

// The plain search of a column: LIKE '%keyword%' with the keyword's
// wildcards escaped, made by the database's function in one pass over each
// value (core/db.h), where LIKE may compare the keyword anew at every place
// of a value: seconds for a long keyword over long values.
std::string contains_condition(std::string_view column) {
  return std::string(kContainsTextFunction) + "(" + std::string(column) + ", ?)";
}

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// The keyword as searched: without the white space around it, which a
// search box picks up by the way and which would only narrow the result,
// and written anew in the characters SQLite reads in it. The search compares
// characters, so the answers stay those of the keyword as given; but a run
// of thousands of continuation bytes after a lead byte, one character,
// costs what one character costs, and a keyword of no UTF-8 whose
// characters are all Unicode ones becomes UTF-8 that the trigram index
// reads as the table's values are read into it.
// A zero byte cannot be searched for: LIKE, and the search as it, ends the
// keyword there, so a keyword of "%00" alone would match every row.
std::string searched_keyword(std::string_view keyword) {
  std::string searched = trim_spaces(std::string(keyword));
  if (searched.find('\0') != std::string::npos) throw AppError(err::kBadRequest, "关键字不能包含空字符（U+0000）");
  return sqlite_text_of(sqlite_characters(searched));
}

// The trigram index answers only keywords of at least one trigram, written
// in UTF-8 (as searched_keyword writes every keyword of Unicode characters).
// It reads the table's values character by character as SQLite reads text,
// valid UTF-8 or not, but not as LIKE reads them: it folds the case of
// letters beyond ASCII too, and at a zero byte, where LIKE ends a value,
// older SQLite releases (3.40) end it too while newer ones skip the byte
// and read on. Either way a value that LIKE finds such a keyword in holds
// each of the keyword's trigrams as the index folds them, so the index
// finds every row that LIKE finds and perhaps more, which the plain search
// then sets aside. A keyword with a character beyond Unicode has no UTF-8
// to ask the index in and is left to the scan.
constexpr std::size_t kTrigramLength = 3;

// The most trigrams a search asks the index for: all those of the longest
// text a field accepts, so that every keyword a ledger written through the
// checks can hold is looked up whole. A longer keyword (one a ledger from
// elsewhere may still hold) is narrowed by its first distinct trigrams; the
// plain search decides among the candidates either way.
constexpr std::size_t kMaxSearchTrigrams = kMaxDeviceFieldLength - kTrigramLength + 1;

constexpr std::string_view kSearchCondition = "id IN (SELECT rowid FROM device_search WHERE device_search MATCH ?)";

// The longest text of the four fields, as idx_device_longest_text holds it:
// the same expression, so that the maximum is read from the index's end.
constexpr std::string_view kLongestTextQuery =
    "SELECT coalesce(max(max(ifnull(length(dev_name), 0), ifnull(length(location), 0), "
    "ifnull(length(control_range), 0), ifnull(length(phone), 0))), 0) FROM device";

// For a keyword as searched_keyword gives it (never with a zero byte).
bool search_index_applies(std::string_view keyword) {
  return is_valid_utf8(keyword) && utf8_length(keyword) >= kTrigramLength;
}

// Whether a stored value may contain the keyword at all. LIKE matches each
// character of the keyword to one character of the value (folding ASCII
// letters, which keeps the count), so no value shorter than the keyword
// holds it.
bool keyword_fits(Tx& tx, std::string_view keyword) {
  Stmt st(tx, kLongestTextQuery);
  st.step_row();
  return static_cast<int64_t>(sqlite_characters(keyword).size()) <= st.column_int64(0);
}

// A keyword that no stored value can contain: the answer is known without
// reading the index or the table.
bool keyword_excludes_every_row(Tx& tx, const DeviceQuery& query) {
  const std::string keyword = searched_keyword(query.keyword);
  return !keyword.empty() && !keyword_fits(tx, keyword);
}

void append_condition(std::string& where, std::string_view condition) {
  where += where.empty() ? " WHERE " : " AND ";
  where += condition;
}

// changes() or last_insert_rowid() of the connection.
int64_t connection_value(Tx& tx, std::string_view select) {
  Stmt st(tx, select);
  st.step_row();
  return st.column_int64(0);
}

// The statement of a slot, prepared on first use and reset on every later one.
Stmt& fresh_statement(Tx& tx, std::optional<Stmt>& slot, std::string_view sql) {
  if (slot) {
    slot->reset();
  } else {
    slot.emplace(tx, sql);
  }
  return *slot;
}

constexpr std::string_view kInsertHead =
    "INSERT INTO device(dev_name,location,control_range,phone,created_at,updated_at,version,updated_by) VALUES";
constexpr std::string_view kInsertValues = "(?,?,?,?,?,?,1,'')";
constexpr int kInsertParameters = 6;

// Rows per statement of a bulk insert: each statement also reads and writes
// the table's AUTOINCREMENT counter, so many rows share that cost, while the
// parameter count stays far below SQLite's limit.
constexpr std::size_t kBulkRowsPerStatement = 50;

// A name as an SQL identifier: in double quotes, inner ones doubled.
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// An INSERT of `rows` devices in one statement; DeviceInserter uses one row.
std::string bulk_insert_sql(std::size_t rows) {
  std::string sql(kInsertHead);
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ',';
    sql += kInsertValues;
  }
  return sql;
}

// Adds the devices from first_id on to the keyword index; they must all be
// missing from it, as rows inserted in this transaction are.
void index_rows_from(Tx& tx, int64_t first_id) {
  Stmt st(tx,
          "INSERT INTO device_search(rowid, dev_name, location, control_range, phone) "
          "SELECT id, dev_name, location, control_range, phone FROM device WHERE id >= ? ORDER BY id");
  st.bind_int64(1, first_id);
  st.step_done();
}

std::vector<std::string> first_column(const Db& db, std::string_view sql) {
  std::vector<std::string> out;
  db.read([&](Tx& tx) {
    Stmt st(tx, sql);
    while (st.step_row()) out.push_back(st.column_text(0));
  });
  return out;
}

}  // namespace

std::string device_search_expression(std::string_view keyword, std::string_view field) {
  // A row that holds the keyword holds each of its trigrams (the index folds
  // letter case at least as widely as LIKE does), so any set of them finds a
  // superset of the matches; asking one twice would only cost a second read
  // of its row list.
  const std::vector<uint32_t> cps = decode_utf8(keyword);
  std::set<std::string> asked;
  std::string out;
  if (!field.empty()) {
    out += "{";
    out += field;
    out += "} : ";
  }
  out += "(";
  for (std::size_t i = 0; i + kTrigramLength <= cps.size() && asked.size() < kMaxSearchTrigrams; ++i) {
    std::string term = "\"";
    for (std::size_t k = i; k < i + kTrigramLength; ++k) {
      if (cps[k] == '"') term += '"';
      append_utf8(term, cps[k]);
    }
    term += '"';
    if (!asked.insert(term).second) continue;
    if (asked.size() > 1) out += " AND ";
    out += term;
  }
  out += ")";
  return out;
}

std::string build_device_where(const DeviceQuery& query) {
  std::string where;
  const std::string keyword = searched_keyword(query.keyword);
  if (!keyword.empty()) {
    if (!query.field.empty() && !is_one_of(query.field, kKeywordFields)) {
      throw AppError(err::kBadField, "不支持的关键字字段");
    }
    // The index narrows the rows to candidates; the plain search below
    // still decides, so results are those of the plain scan.
    if (search_index_applies(keyword)) append_condition(where, kSearchCondition);
    if (!query.field.empty()) {
      append_condition(where, contains_condition(query.field));
    } else {
      std::string any = "(";
      for (std::size_t i = 0; i < kKeywordFields.size(); ++i) {
        if (i > 0) any += " OR ";
        any += contains_condition(kKeywordFields[i]);
      }
      any += ")";
      append_condition(where, any);
    }
  }
  if (!query.name.empty()) append_condition(where, "dev_name = ?");
  if (!query.location.empty()) append_condition(where, "location = ?");
  return where;
}

int bind_device_filter(Stmt& stmt, const DeviceQuery& query, int first) {
  int pos = first;
  const std::string keyword = searched_keyword(query.keyword);
  if (!keyword.empty()) {
    if (search_index_applies(keyword)) stmt.bind_text(pos++, device_search_expression(keyword, query.field));
    const std::size_t times = query.field.empty() ? kKeywordFields.size() : 1;
    for (std::size_t i = 0; i < times; ++i) stmt.bind_text(pos++, keyword);
  }
  if (!query.name.empty()) stmt.bind_text(pos++, query.name);
  if (!query.location.empty()) stmt.bind_text(pos++, query.location);
  return pos;
}

Device read_device_row(const Stmt& stmt) {
  Device d;
  d.id = stmt.column_int64(kId);
  d.dev_name = stmt.column_text(kDevName);
  d.location = stmt.column_text(kLocation);
  d.control_range = stmt.column_text(kControlRange);
  d.phone = stmt.column_text(kPhone);
  d.created_at = stmt.column_text(kCreatedAt);
  d.updated_at = stmt.column_text(kUpdatedAt);
  d.version = stmt.column_int64(kVersion);
  d.updated_by = stmt.column_text(kUpdatedBy);
  return d;
}

void require_device_key(const Device& device) {
  if (device.dev_name.empty() || device.location.empty() || device.control_range.empty()) {
    throw AppError(err::kInvalidDevice, "设备名称、位置、控制范围不能为空");
  }
}

int64_t DeviceDao::count(const Db& db, const DeviceQuery& query) const {
  int64_t n = 0;
  db.read([&](Tx& tx) { n = count_rows(tx, query); });
  return n;
}

std::vector<Device> DeviceDao::list(const Db& db, const DeviceQuery& query) const {
  std::vector<Device> out;
  db.read([&](Tx& tx) { out = list_rows(tx, query); });
  return out;
}

bool DeviceDao::find(const Db& db, int64_t id, Device& out) const {
  bool found = false;
  db.read([&](Tx& tx) { found = find_row(tx, id, out); });
  return found;
}

std::vector<std::string> DeviceDao::distinct_names(const Db& db) const {
  return first_column(db, "SELECT DISTINCT dev_name FROM device ORDER BY dev_name");
}

std::vector<std::string> DeviceDao::distinct_locations(const Db& db) const {
  return first_column(db, "SELECT DISTINCT location FROM device ORDER BY location");
}

int64_t DeviceDao::count_rows(Tx& tx, const DeviceQuery& query) const {
  const std::string where = build_device_where(query);
  if (keyword_excludes_every_row(tx, query)) return 0;
  Stmt st(tx, "SELECT COUNT(*) FROM device" + where);
  bind_device_filter(st, query, 1);
  return st.step_row() ? st.column_int64(0) : 0;
}

std::vector<Device> DeviceDao::list_rows(Tx& tx, const DeviceQuery& query) const {
  const std::string_view sort = is_one_of(query.sort, kSortColumns) ? std::string_view(query.sort) : "id";
  const int64_t page = std::max<int32_t>(query.page, 0);
  const int64_t page_size = std::clamp<int32_t>(query.page_size, 1, kMaxDevicePageSize);

  const std::string where = build_device_where(query);
  if (keyword_excludes_every_row(tx, query)) return {};
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += " FROM device";
  sql += where;
  sql += " ORDER BY ";
  sql += sort;
  sql += query.desc ? " DESC" : " ASC";
  sql += " LIMIT ? OFFSET ?";

  Stmt st(tx, sql);
  int pos = bind_device_filter(st, query, 1);
  st.bind_int64(pos, page_size);
  st.bind_int64(pos + 1, page * page_size);
  std::vector<Device> out;
  while (st.step_row()) out.push_back(read_device_row(st));
  return out;
}

bool DeviceDao::find_row(Tx& tx, int64_t id, Device& out) const {
  Stmt st(tx, "SELECT " + std::string(kColumns) + " FROM device WHERE id = ?");
  st.bind_int64(1, id);
  if (!st.step_row()) return false;
  out = read_device_row(st);
  return true;
}

bool DeviceDao::exists(Tx& tx, std::string_view dev_name, std::string_view location,
                       std::string_view control_range) const {
  return DeviceInserter(tx).exists(dev_name, location, control_range);
}

int64_t DeviceDao::insert(Tx& tx, Device& device) const { return DeviceInserter(tx).insert(device); }

std::vector<Device> DeviceDao::fields_after(const Db& db, int64_t after_id, int32_t limit) const {
  std::vector<Device> out;
  db.read([&](Tx& tx) {
    Stmt st(tx, "SELECT id, dev_name, location, control_range, phone FROM device WHERE id > ? ORDER BY id LIMIT ?");
    st.bind_int64(1, after_id).bind_int64(2, limit);
    while (st.step_row()) {
      Device& d = out.emplace_back();
      d.id = st.column_int64(kId);
      d.dev_name = st.column_text(kDevName);
      d.location = st.column_text(kLocation);
      d.control_range = st.column_text(kControlRange);
      d.phone = st.column_text(kPhone);
    }
  });
  return out;
}

bool DeviceInserter::exists(std::string_view dev_name, std::string_view location, std::string_view control_range) {
  Stmt& st = fresh_statement(
      tx_, exists_, "SELECT 1 FROM device WHERE dev_name = ? AND location = ? AND control_range = ? LIMIT 1");
  st.bind_text(1, dev_name).bind_text(2, location).bind_text(3, control_range);
  return st.step_row();
}

void DeviceDao::for_each_key(
    Tx& tx,
    const std::function<void(std::string_view, std::string_view, std::string_view)>& fn) const {
  Stmt st(tx, "SELECT dev_name, location, control_range FROM device");
  while (st.step_row()) fn(st.column_text(0), st.column_text(1), st.column_text(2));
}

int64_t DeviceInserter::insert(Device& device) {
  require_device_key(device);
  const std::string now = now_local_text();
  if (device.created_at.empty()) device.created_at = now;
  if (device.updated_at.empty()) device.updated_at = now;
  static const std::string one_row = bulk_insert_sql(1);
  Stmt& insert = fresh_statement(tx_, insert_, one_row);
  insert.bind_text(1, device.dev_name)
      .bind_text(2, device.location)
      .bind_text(3, device.control_range)
      .bind_text(4, device.phone)
      .bind_text(5, device.created_at)
      .bind_text(6, device.updated_at);
  insert.step_done();
  // Not RETURNING: it gives every insert a statement journal whose release
  // cost grew with the table.
  Stmt& last_id = fresh_statement(tx_, last_id_, "SELECT last_insert_rowid()");
  last_id.step_row();
  device.id = last_id.column_int64(0);
  if (defer_search_index_) {
    if (first_deferred_id_ == 0) first_deferred_id_ = device.id;
    device.version = 1;
    device.updated_by.clear();
    return device.id;
  }
  Stmt& index = fresh_statement(
      tx_, index_, "INSERT INTO device_search(rowid, dev_name, location, control_range, phone) VALUES(?,?,?,?,?)");
  index.bind_int64(1, device.id)
      .bind_text(2, device.dev_name)
      .bind_text(3, device.location)
      .bind_text(4, device.control_range)
      .bind_text(5, device.phone);
  index.step_done();
  device.version = 1;
  device.updated_by.clear();
  return device.id;
}

void DeviceInserter::finish() {
  if (first_deferred_id_ == 0) return;
  index_rows_from(tx_, first_deferred_id_);
  first_deferred_id_ = 0;
}

DeviceBulkInserter::DeviceBulkInserter(Tx& tx) : tx_(tx) {
  last_id_before_ = connection_value(tx_, "SELECT coalesce(max(id), 0) FROM device");
  table_was_empty_ = connection_value(tx_, "SELECT NOT EXISTS (SELECT 1 FROM device)") != 0;
  {
    // Indexes made by constraints have no text and cannot be dropped.
    Stmt st(tx_,
            "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'device' AND sql IS NOT NULL "
            "ORDER BY rowid");
    while (st.step_row()) indexes_.push_back({st.column_text(0), st.column_text(1)});
  }
  for (const Index& index : indexes_) {
    exec_sql(tx_, "DROP INDEX " + quoted_identifier(index.name));
  }
}

void DeviceBulkInserter::insert(std::vector<Device>& devices) {
  for (const Device& d : devices) require_device_key(d);
  static const std::string full_sql = bulk_insert_sql(kBulkRowsPerStatement);
  std::optional<Stmt> full;
  for (std::size_t first = 0; first < devices.size(); first += kBulkRowsPerStatement) {
    const std::size_t rows = std::min(kBulkRowsPerStatement, devices.size() - first);
    std::optional<Stmt> rest;
    Stmt& st = rows == kBulkRowsPerStatement ? fresh_statement(tx_, full, full_sql)
                                             : rest.emplace(tx_, bulk_insert_sql(rows));
    const std::string now = now_local_text();
    for (std::size_t i = 0; i < rows; ++i) {
      Device& d = devices[first + i];
      if (d.created_at.empty()) d.created_at = now;
      if (d.updated_at.empty()) d.updated_at = now;
      const int base = static_cast<int>(i) * kInsertParameters;
      st.bind_text(base + 1, d.dev_name)
          .bind_text(base + 2, d.location)
          .bind_text(base + 3, d.control_range)
          .bind_text(base + 4, d.phone)
          .bind_text(base + 5, d.created_at)
          .bind_text(base + 6, d.updated_at);
    }
    st.step_done();
  }
}

void DeviceBulkInserter::finish() {
  for (const Index& index : indexes_) exec_sql(tx_, index.sql);
  indexes_.clear();
  // FTS5 reads the table itself when rebuilding, which took about half the
  // time of the same rows handed over by a statement; with older rows the
  // rebuild would index them again, so only the new ones are handed over.
  if (table_was_empty_) {
    exec_sql(tx_, "INSERT INTO device_search(device_search) VALUES('rebuild')");
    return;
  }
  // AUTOINCREMENT gives new rows ids above every id stored before.
  index_rows_from(tx_, last_id_before_ + 1);
}

bool DeviceDao::update(Tx& tx, const Device& device, std::string_view actor) const {
  {
    Stmt st(tx,
            "UPDATE device SET dev_name=?, location=?, control_range=?, phone=?, updated_at=?, "
            "updated_by=CASE WHEN ?='' THEN updated_by ELSE ? END, version=version+1 "
            "WHERE id=? AND version=?");
    st.bind_text(1, device.dev_name)
        .bind_text(2, device.location)
        .bind_text(3, device.control_range)
        .bind_text(4, device.phone)
        .bind_text(5, now_local_text())
        .bind_text(6, actor)
        .bind_text(7, actor)
        .bind_int64(8, device.id)
        .bind_int64(9, device.version);
    st.step_done();
  }
  return connection_value(tx, "SELECT changes()") > 0;
}

bool DeviceDao::remove(Tx& tx, int64_t id, int64_t version) const {
  {
    Stmt st(tx, "DELETE FROM device WHERE id = ? AND version = ?");
    st.bind_int64(1, id).bind_int64(2, version);
    st.step_done();
  }
  return connection_value(tx, "SELECT changes()") > 0;
}

int64_t DeviceDao::dedupe(Tx& tx, std::string_view actor) const {
  {
    Stmt fill(tx,
              "UPDATE device SET phone=(SELECT d2.phone FROM device d2        WHERE d2.dev_name=device.dev_name"
              "          AND d2.location=device.location          AND d2.control_range=device.control_range"
              "          AND d2.phone<>'' ORDER BY d2.id LIMIT 1), updated_at=?, "
              "updated_by=CASE WHEN ?='' THEN updated_by ELSE ? END, version=version+1 WHERE phone=''"
              "   AND id IN (SELECT MIN(id) FROM device              GROUP BY dev_name, location, control_range)"
              "   AND EXISTS (SELECT 1 FROM device d2               WHERE d2.dev_name=device.dev_name"
              "                 AND d2.location=device.location"
              "                 AND d2.control_range=device.control_range"
              "                 AND d2.phone<>'')");
    fill.bind_text(1, now_local_text()).bind_text(2, actor).bind_text(3, actor);
    fill.step_done();
  }
  {
    Stmt drop(tx,
              "DELETE FROM device WHERE id NOT IN (SELECT MIN(id) FROM device  GROUP BY dev_name, location, "
              "control_range)");
    drop.step_done();
  }
  return connection_value(tx, "SELECT changes()");
}

}  // namespace norvane
