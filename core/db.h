// The database handle: the only code that talks to SQLite directly.
//
// One Db per process owns one read-write connection (the writer) and a pool
// of read-only connections (the readers). Db::write runs a callback inside
// "BEGIN IMMEDIATE" on the writer; Db::read runs one inside a deferred
// transaction on a free reader. Both roll back and rethrow the very same
// exception when the callback throws, so a change and everything written with
// it (an audit row, say) commit together or not at all.
//
// A write callback must not call write, with_writer or checkpoint of the same
// Db (the writer mutex is not recursive). It may call read, which borrows a
// reader and does not see the uncommitted change. A read callback must not
// call read.
//
// Callbacks get the transaction as a Tx, which only the DAOs use (through
// Stmt and exec_sql); every other layer merely hands it on, so that a
// service groups DAO calls into one transaction without seeing the
// connection. Neither a Tx nor a Stmt outlives the callback that got it.
//
// A change the file system has no room for fails with AppError "disk_full"
// ("磁盘空间不足，未保存") instead of SQLite's text, whatever statement met
// it; the transaction is rolled back and reads go on. The log and its index
// (-wal, -shm) stay on disk when the writer closes, so that a later start
// on a full disk can still read: SQLite cannot make a new index without
// free space.
//
// A file SQLite finds damaged (a malformed page, SQLITE_CORRUPT, or no
// database at all, SQLITE_NOTADB), whatever statement of whichever of its
// connections met it, is checked at once (PRAGMA quick_check on a read-only
// connection of its own) unless the Db is marked damaged already. The check
// confirms the damage when quick_check answers anything but "ok", and also
// when it cannot run: its connection does not open, or the pragma fails or
// gives no row. Only then does the statement fail with AppError
// "ledger_damaged" whose message is the Db's damage message (given at
// construction; never SQLite's text), marking the Db damaged until a
// restore replaces the file (replace_file). While it is
// marked, every write is refused with that error before it begins, and the
// log is no longer copied into the database file (neither by the background
// copy nor when the connections close), so that the damaged file and its
// log stay as they were found for whoever restores or salvages them. Reads
// go on where the damage lets them; with_writer is not refused, since its
// one use apart from a restore (which checks damaged() itself) is a backup,
// which only reads.
//
// A file the check finds sound met a broken full-text index, which SQLite
// reports in the same words: the statement fails with "db_error"
// kSearchIndexRebuildingMessage, the Db is not marked, and the background
// thread rebuilds every full-text index of the file in one write
// transaction of its own (writes wait for it; none is refused). A rebuild
// that fails changes nothing, and the next statement that meets the broken
// index asks for another.
//
// The write-ahead log is copied back into the database file by a thread of
// the Db's own, on a connection of its own, once a commit leaves the log at
// 1,000 frames or more (the threshold of SQLite's automatic checkpoint). A
// commit therefore returns without copying its pages a second time, and
// writes go on while a copy runs.
//
// The page caches of all its connections share one fixed budget (an even
// share each), so the memory SQLite keeps does not grow with the number of
// readers.
#ifndef NORVANE_CORE_DB_H_
#define NORVANE_CORE_DB_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/thread_annotations.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norvane {

inline constexpr char kDiskFullMessage[] = "磁盘空间不足，未保存";

// The failure of a write that found no free space; for file writes outside
// the database too, so that every such failure reads the same.
AppError disk_full_error();
bool is_disk_full(const AppError& error);

// The message of a damaged file where no Db gives one of its own (a
// connection outside any Db).
inline constexpr char kLedgerDamagedMessage[] = "台账数据库文件已损坏";

bool is_ledger_damaged(const AppError& error);

// The failure of a statement that met a broken full-text index in a sound
// file: the rebuild has been asked for and runs in the background, so the
// same request succeeds once it ends.
inline constexpr char kSearchIndexRebuildingMessage[] = "关键字索引出错，正在重建，请稍后重试";

// What the page caches of all connections of one Db may hold together, in
// KiB; each connection's share never falls below SQLite's default of 2000.
inline constexpr std::int64_t kPageCacheBudgetKiB = 64 * 1024;

// The SQL function every connection has: contains_text(value, literal) is 1
// when the value holds the literal as `value LIKE '%' || literal || '%'`
// would find it with the literal's wildcards escaped, 0 when not, NULL when
// either is NULL (core/sqlite_text.h: TextContains); its cost is linear in
// the value's length, where LIKE's may grow with the product of both lengths.
inline constexpr char kContainsTextFunction[] = "contains_text";

// Opens a connection with the given sqlite3_open_v2 flags, a 5000 ms busy
// timeout and the function kContainsTextFunction. Throws AppError "db_open".
sqlite3* open_connection(const std::string& file_name, int flags);

// A transaction lent to a callback: Db::write's immediate one on the
// writer, Db::read's deferred one on a reader, or a connection with none
// open (Db::with_writer, ReadOnlyConnection). Only the wrapper makes one;
// only Stmt and exec_sql look inside.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

 private:
  friend class Db;
  friend class ReadOnlyConnection;
  friend class Stmt;
  friend void exec_sql(Tx& tx, const char* sql);

  explicit Tx(sqlite3* conn) : conn_(conn) {}

  sqlite3* conn_;
};

// Runs SQL without a result callback. Throws AppError "db_exec" with SQLite's
// message alone ("disk_full" and "ledger_damaged" as above).
void exec_sql(Tx& tx, const char* sql);
void exec_sql(Tx& tx, std::string_view sql);

// Throws AppError "db_error" with context + ": " + the connection's message
// ("disk_full" and "ledger_damaged" as above).
[[noreturn]] void throw_db_error(sqlite3* db, const std::string& context);

class Db {
 public:
  // Gives the message of a damaged file; called on the failing thread each
  // time the damage is reported, so that it can name the newest backup.
  using DamageMessage = std::function<std::string()>;

  // Creates the parent folder (mode 0700) and a new database file (mode
  // 0600), opens the writer, then max(reader_count, 1) readers. Connections
  // already opened are closed when a later one fails. Throws "db_dir",
  // "db_open"/"db_exec" or "ledger_damaged" (with damage_message's text, or
  // kLedgerDamagedMessage without one).
  Db(std::filesystem::path path, int reader_count, DamageMessage damage_message = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void read(const std::function<void(Tx&)>& fn) const NORVANE_EXCLUDES(pool_mutex_);
  void write(const std::function<void(Tx&)>& fn) NORVANE_EXCLUDES(writer_mutex_);
  // The writer without a transaction, for statements that may not run inside
  // one (VACUUM INTO, ATTACH).
  void with_writer(const std::function<void(Tx&)>& fn) NORVANE_EXCLUDES(writer_mutex_);
  // A passive WAL checkpoint on the writer, for changes other computers must
  // find in the database file itself; failures are ignored. When it copies
  // less than the whole log (the background copy holds it, or a reader still
  // needs an older snapshot), the background copy is asked to finish, and
  // tries again until the whole log is in the file.
  void checkpoint() NORVANE_EXCLUDES(writer_mutex_);
  // PRAGMA user_version, 0 when it gives no row.
  int64_t schema_version() const;

  // True from the moment a damage report was confirmed, or could not be
  // checked, until a restore replaced the file (see the top of this file).
  // Any thread may call it.
  bool damaged() const { return damaged_.load(); }
  // The "ledger_damaged" error with this Db's message.
  AppError damage_error() const;

  // Closes every connection once the writes and reads under way have
  // ended (the ones that arrive meanwhile wait), runs `replace` to put
  // another file in the place of the database, opens the connections again
  // and clears the damage mark. When `replace` throws, the connections open
  // on the file as it is, the mark stays, and the exception passes on. For
  // a restore over a damaged file; must not be called from a callback.
  void replace_file(const std::function<void()>& replace)
      NORVANE_EXCLUDES(writer_mutex_, pool_mutex_, checkpoint_mutex_);

  const std::filesystem::path& path() const { return path_; }

 private:
  void close_all() NORVANE_EXCLUDES(writer_mutex_, pool_mutex_, checkpoint_mutex_);
  void start_checkpointer() NORVANE_EXCLUDES(writer_mutex_);
  void stop_checkpointer() NORVANE_EXCLUDES(checkpoint_mutex_);
  void request_checkpoint() NORVANE_EXCLUDES(checkpoint_mutex_);
  void request_index_rebuild() const NORVANE_EXCLUDES(checkpoint_mutex_);
  void checkpoint_loop() NORVANE_EXCLUDES(checkpoint_mutex_);
  void rebuild_search_indexes() NORVANE_EXCLUDES(writer_mutex_);
  // Whether a check of the file itself confirms a damage report: true also
  // when the check cannot run.
  bool file_confirms_damage() const;
  // Opens the writer and the readers on path_ (readers_ must be empty).
  void open_connections(int reader_count) NORVANE_EXCLUDES(writer_mutex_, pool_mutex_);
  static int on_wal_commit(void* self, sqlite3* conn, const char* schema, int frames);
  // Inside a catch block: rethrows the exception being handled, a damage
  // report marked and replaced by damage_error().
  [[noreturn]] void rethrow_marking_damage() const;

  std::filesystem::path path_;
  const DamageMessage damage_message_;
  // Set once any connection met damage that the file check confirmed or
  // could not run to refute (never by a broken full-text index, which the
  // check finds sound); cleared only by a replace_file whose replacement
  // opened.
  mutable std::atomic<bool> damaged_{false};
  // Each connection's share of the process's page-cache budget, fixed at
  // construction.
  std::string cache_size_pragma_;
  // Held for a whole write, with_writer or checkpoint: the writer is one
  // connection, and a transaction on it is all of it.
  mutable Mutex writer_mutex_;
  sqlite3* writer_ NORVANE_GUARDED_BY(writer_mutex_) = nullptr;
  mutable Mutex pool_mutex_;
  mutable CondVar pool_cv_;  // signalled when a reader returns
  // Fixed apart from replace_file, which changes them only while it holds
  // every reader as lent out.
  std::vector<sqlite3*> readers_;
  mutable std::vector<bool> reader_busy_ NORVANE_GUARDED_BY(pool_mutex_);
  // One byte per reader (not bits, so borrowers of different readers never
  // share a word); touched only by the reader's borrower.
  mutable std::vector<char> reader_cache_set_;

  std::thread checkpointer_;
  mutable Mutex checkpoint_mutex_;
  mutable CondVar checkpoint_cv_;  // signalled when a copy or a rebuild is due or the Db closes
  bool checkpoint_due_ NORVANE_GUARDED_BY(checkpoint_mutex_) = false;
  mutable bool rebuild_due_ NORVANE_GUARDED_BY(checkpoint_mutex_) = false;
  bool checkpointer_stopping_ NORVANE_GUARDED_BY(checkpoint_mutex_) = false;
};

// A read-only connection of its own, closed when it leaves scope: for a
// backup file being checked before a restore, and for a snapshot of the
// database taken while the writer holds its transaction. Without
// wait_when_busy it has no busy timeout. Throws AppError "db_open" whose
// message is SQLite's alone, so that callers can name the file their way.
class ReadOnlyConnection {
 public:
  ReadOnlyConnection(const std::filesystem::path& file, bool wait_when_busy);
  ~ReadOnlyConnection();
  ReadOnlyConnection(const ReadOnlyConnection&) = delete;
  ReadOnlyConnection& operator=(const ReadOnlyConnection&) = delete;

  Tx& tx() { return tx_; }

 private:
  static sqlite3* open(const std::filesystem::path& file, bool wait_when_busy);

  Tx tx_;
};

// One prepared statement, finalised when it leaves scope. Bind positions count
// from 1, column positions from 0. Failures throw AppError "db_error" with the
// context "prepare", "bind int", "bind text", "bind null" or "step".
class Stmt {
 public:
  Stmt(Tx& tx, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Makes the statement ready to run again with new values, so a loop over
  // many rows prepares it only once.
  void reset();

  Stmt& bind_int64(int pos, int64_t value);
  Stmt& bind_text(int pos, std::string_view value);
  Stmt& bind_null(int pos);

  // For statements that return no rows: a row throws "db_unexpected_row".
  void step_done();
  // True for a row, false when done.
  bool step_row();

  int64_t column_int64(int col) const;
  bool column_is_null(int col) const;
  // Exactly the column's bytes (embedded zeros kept); "" for NULL.
  std::string column_text(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace norvane

#endif  // NORVANE_CORE_DB_H_
