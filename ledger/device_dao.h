// The device table: every SQL text that touches the table device.
//
// DeviceDao has no state. Its members come in two kinds:
//  - readers take a const Db& and run inside a read transaction of their own
//    (count, list, find, distinct_names, distinct_locations, fields_after);
//  - members that take part in a change take the Tx of the caller's
//    Db::write callback and never open a transaction, so the checks, the change
//    and its audit row commit or roll back together (find_row, for_each_key,
//    exists, insert, update, remove, dedupe).
// count_rows and list_rows run on any connection the caller holds inside a
// transaction, so one read transaction can see a count and pages of the very
// same state of the table.
//
// A search costs little whatever its keyword. A keyword longer than the
// longest text stored in any field (idx_device_longest_text, which SQLite
// keeps on every write, whatever wrote the row) cannot be in any row: count
// and list answer nothing without reading the index or the table. Any other
// keyword of at least three characters, all of them Unicode ones, is looked
// up in the trigram index device_search first, each distinct trigram once
// and at most the trigrams of a 20-character text; the plain search then
// decides among the candidates, so the answers are those of the plain scan.
// A shorter keyword, or one with a character beyond U+10FFFF (which has no
// UTF-8 to ask the index in), goes to the plain search alone. The plain
// search is LIKE's, made in one pass over each value (core/db.h:
// contains_text).
// Updates and deletes reach the index through triggers; every insert of a
// device must add it to the index too (DeviceInserter does per row or for a
// whole run of rows, DeviceBulkInserter for all its rows at once).
//
// Keywords are trimmed of ASCII white space at both ends (one of nothing
// else is no keyword) and matched as LIKE matches them after escaping "%",
// "_" and "\", so they are literal text; ASCII letters match regardless of
// case, everything else exactly, character by character as SQLite reads
// text, UTF-8 or not. Sorting is allowed only on a fixed list of columns.
// Failures are AppError: "bad_request" for a keyword holding a zero byte,
// which LIKE cannot search for, "bad_field" for a keyword column
// outside the four text fields,
// "invalid_device" for an insert without name, location or control range, and
// the "db_error" family of the database handle.
#ifndef NORVANE_LEDGER_DEVICE_DAO_H_
#define NORVANE_LEDGER_DEVICE_DAO_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "ledger/device.h"

namespace norvane {

// Largest page the table hands out; smaller sizes are raised to 1.
inline constexpr int32_t kMaxDevicePageSize = 1000;

// The WHERE text (possibly empty) for the query's filters. Throws "bad_field"
// when a keyword is set and its field is not one of the four text columns.
std::string build_device_where(const DeviceQuery& query);

// The full-text query that narrows a keyword search (field: "" or one of the
// four columns): the keyword's distinct trigrams, in their first order, at
// most as many as a 20-character text has, all required.
std::string device_search_expression(std::string_view keyword, std::string_view field);

// Binds the values that build_device_where asked for, from position `first`.
// Returns the next free position.
int bind_device_filter(Stmt& stmt, const DeviceQuery& query, int first);

// The current row of a statement selecting the full column list, as a Device.
Device read_device_row(const Stmt& stmt);

// Throws "invalid_device" unless name, location and control range are all
// set: the rule of every insert, also checked by callers that want a whole
// batch refused before any of it is written.
void require_device_key(const Device& device);

class DeviceDao {
 public:
  int64_t count(const Db& db, const DeviceQuery& query) const;
  std::vector<Device> list(const Db& db, const DeviceQuery& query) const;
  bool find(const Db& db, int64_t id, Device& out) const;
  std::vector<std::string> distinct_names(const Db& db) const;
  std::vector<std::string> distinct_locations(const Db& db) const;
  // Up to `limit` records with an id above after_id, in id order, in a read
  // transaction of their own; only id and the four text fields are filled.
  // Paging by the last id seen never repeats a record and never skips one
  // that stays in the table, whatever changes between two pages.
  std::vector<Device> fields_after(const Db& db, int64_t after_id, int32_t limit) const;

  // The same as count and list, on a connection inside the caller's
  // transaction.
  int64_t count_rows(Tx& tx, const DeviceQuery& query) const;
  std::vector<Device> list_rows(Tx& tx, const DeviceQuery& query) const;

  bool find_row(Tx& tx, int64_t id, Device& out) const;
  // The three identifying fields of every stored record, in no set order.
  void for_each_key(Tx& tx,
                    const std::function<void(std::string_view dev_name, std::string_view location,
                                             std::string_view control_range)>& fn) const;
  // Byte-for-byte match of the three identifying fields.
  bool exists(Tx& tx, std::string_view dev_name, std::string_view location,
              std::string_view control_range) const;
  // Fills empty created_at/updated_at with now, then sets id, version 1 and an
  // empty updated_by in the record. Returns the new id.
  int64_t insert(Tx& tx, Device& device) const;
  // Writes the four fields of device.id if its stored version is
  // device.version; raises the version by one. An empty actor keeps the stored
  // updated_by. False when no row has this id at this version.
  bool update(Tx& tx, const Device& device, std::string_view actor) const;
  // False when no row has this id at this version.
  bool remove(Tx& tx, int64_t id, int64_t version) const;
  // Keeps the smallest id of every group of equal name, location and control
  // range, giving it a missing phone from its group; deletes the rest.
  // Returns the rows deleted.
  int64_t dedupe(Tx& tx, std::string_view actor) const;
};

// The statements of a run of inserts (an import) on the caller's write
// connection, each prepared on first use and reset between rows: preparing
// them anew for every row cost more than running them.
//
// With defer_search_index the inserted devices reach the keyword index only in
// finish(), all in one statement: 100,000 rows were stored in about a quarter
// less time than with an index insert per row. A caller that commits must have
// called finish(), and keyword searches in between miss the new devices.
class DeviceInserter {
 public:
  explicit DeviceInserter(Tx& tx, bool defer_search_index = false)
      : tx_(tx), defer_search_index_(defer_search_index) {}
  // As DeviceDao::exists and DeviceDao::insert.
  bool exists(std::string_view dev_name, std::string_view location, std::string_view control_range);
  int64_t insert(Device& device);
  void finish();

 private:
  Tx& tx_;
  bool defer_search_index_;
  int64_t first_deferred_id_ = 0;  // 0 while none is deferred
  std::optional<Stmt> exists_;
  std::optional<Stmt> insert_;
  std::optional<Stmt> last_id_;
  std::optional<Stmt> index_;
};

// A large run of inserts on the caller's write connection. Keeping three
// B-trees and the keyword index up to date row by row cost several times
// more than building them once, so for its lifetime the table's own indexes
// are dropped and the new rows stay out of the keyword index; finish()
// rebuilds the indexes from their stored text and indexes the new rows in one
// statement (a rebuild of the keyword index when the table was empty).
// Everything happens in the caller's transaction: a failure before finish()
// rolls the dropped indexes back with the rows, and a caller that commits
// must have called finish(). Searches and duplicate checks on the table are
// unfit between construction and finish().
class DeviceBulkInserter {
 public:
  explicit DeviceBulkInserter(Tx& tx);
  // Stores the devices in order, so they get increasing ids as one by one
  // inserts would; fills empty created_at/updated_at with now. Checks every
  // device with require_device_key before storing any. Leaves id, version and
  // updated_by of the records as they are.
  void insert(std::vector<Device>& devices);
  void finish();

 private:
  struct Index {
    std::string name;
    std::string sql;
  };
  Tx& tx_;
  int64_t last_id_before_ = 0;
  bool table_was_empty_ = false;
  std::vector<Index> indexes_;
};

}  // namespace norvane

#endif  // NORVANE_LEDGER_DEVICE_DAO_H_
