// The database handle: writer under a mutex, a pool of read-only readers.
#include "core/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sqlite_text.h"
#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kWriterFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;

// kPageCacheBudgetKiB: SQLite's caches belong to connections, and each
// keeps its own copy of the pages it read, so with a reader per worker a
// cache of 64 MiB each let the process grow past 600 MiB. The budget is
// split evenly between the writer, the readers and the checkpoint
// connection; a Db is the only one of its process (the server's or a
// console command's), so this bounds the process. A share of a few MiB
// keeps the pages a request reads again and again (the upper levels of the
// tables and indexes); the rest of a ledger is read from the system's file
// cache, which all connections share. In a two-minute soak of 16 clients a
// budget of 64 MiB served as many requests as 96 MiB and kept the process
// 30 to 40 MiB smaller. A cache only grows as pages are read.
//
// No connection's share falls below SQLite's own default of about 2 MB.
constexpr std::int64_t kMinConnectionCacheKiB = 2000;
// Connections besides the readers: the writer and the checkpoint copier.
constexpr int kOtherConnections = 2;

// "PRAGMA cache_size=-N": a negative size counts KiB.
std::string cache_size_pragma(int readers) {
  const std::int64_t share = std::max(kMinConnectionCacheKiB, kPageCacheBudgetKiB / (readers + kOtherConnections));
  return "PRAGMA cache_size=-" + std::to_string(share);
}

// Results that mean the file system had no room: a page that could not be
// written, or a log index that could not be grown (SQLite must extend -shm
// before any read of a log it has just opened).
bool is_full_result(int extended_code) {
  return (extended_code & 0xff) == SQLITE_FULL || extended_code == SQLITE_IOERR_SHMSIZE;
}

// Results that mean the file is damaged: a malformed page, or a file that
// is no database at all.
bool is_damage_result(int extended_code) {
  const int primary = extended_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Log frames after which a commit asks for a checkpoint: SQLite's own
// automatic threshold, which the writer's hook replaces.
constexpr int kCheckpointFrames = 1000;

// How long the background copy waits before it tries again to finish a copy
// that a reader's older snapshot or another checkpoint cut short.
constexpr auto kCheckpointRetry = std::chrono::milliseconds(250);

// Whether a passive checkpoint's outcome left the whole log in the file. A
// passive checkpoint answers SQLITE_OK even when it copied only the frames
// that no reader still needs, so the frame counts decide, not the result.
bool copied_whole_log(int rc, int log_frames, int copied_frames) {
  return rc == SQLITE_OK && copied_frames >= log_frames;
}

// One passive checkpoint through the pragma, which, unlike the bare call,
// first reads the schema: a connection must have done that to know the
// database is in WAL mode. True when the whole log is in the file.
bool checkpoint_through_pragma(sqlite3* conn) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, "PRAGMA wal_checkpoint(PASSIVE)", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  bool whole = false;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const bool busy = sqlite3_column_int(st, 0) != 0;
    whole = copied_whole_log(busy ? SQLITE_BUSY : SQLITE_OK, sqlite3_column_int(st, 1), sqlite3_column_int(st, 2));
  }
  sqlite3_finalize(st);
  return whole;
}

}  // namespace

// SQLite counts every allocation under one process-wide mutex unless told
// not to; with a reader per worker that mutex is where concurrent reads
// queue. It can only be switched off before SQLite initialises itself, so
// a process that opened a connection elsewhere first keeps the counting.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

AppError disk_full_error() { return AppError(err::kDiskFull, kDiskFullMessage); }

bool is_disk_full(const AppError& error) { return error.is(err::kDiskFull); }

bool is_ledger_damaged(const AppError& error) { return error.is(err::kLedgerDamaged); }

namespace {

// contains_text(value, literal). The literal is the same for every row of a
// statement (a bound value), so its prepared search is kept with it as the
// argument's auxiliary data, which SQLite drops when the statement ends.
void contains_text(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* value = sqlite3_value_text(argv[0]);
  const unsigned char* literal = sqlite3_value_text(argv[1]);
  if (value == nullptr || literal == nullptr) {
    sqlite3_result_null(ctx);
    return;
  }
  try {
    auto* search = static_cast<const TextContains*>(sqlite3_get_auxdata(ctx, 1));
    if (search == nullptr) {
      sqlite3_set_auxdata(ctx, 1, new TextContains(reinterpret_cast<const char*>(literal)),
                          [](void* p) { delete static_cast<TextContains*>(p); });
      // Without memory for its note SQLite has already deleted it.
      search = static_cast<const TextContains*>(sqlite3_get_auxdata(ctx, 1));
      if (search == nullptr) return sqlite3_result_error_nomem(ctx);
    }
    sqlite3_result_int(ctx, search->found_in(reinterpret_cast<const char*>(value)) ? 1 : 0);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

sqlite3* open_connection(const std::string& file_name, int flags) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file_name.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, kContainsTextFunction, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, contains_text, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close(db);
    throw AppError(err::kDbOpen, "无法打开数据库 " + file_name + ": " + why);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

namespace {

void exec_raw(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    const int extended = sqlite3_extended_errcode(db);
    if (is_full_result(extended)) {
      sqlite3_free(err);
      throw disk_full_error();
    }
    if (is_damage_result(extended)) {
      sqlite3_free(err);
      throw AppError(err::kLedgerDamaged, kLedgerDamagedMessage);
    }
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw AppError(err::kDbExec, msg);
  }
}

void exec_raw(sqlite3* db, const std::string& sql) { exec_raw(db, sql.c_str()); }

// The writer: WAL mode whose log stays on disk when the connection closes
// (see the header), normal syncing, foreign keys, its share of the cache.
sqlite3* open_writer(const std::string& name, const std::string& cache_pragma) {
  sqlite3* writer = open_connection(name, kWriterFlags);
  try {
    exec_raw(writer, "PRAGMA journal_mode=WAL");
    int persist_log = 1;
    sqlite3_file_control(writer, "main", SQLITE_FCNTL_PERSIST_WAL, &persist_log);
    exec_raw(writer, "PRAGMA synchronous=NORMAL");
    exec_raw(writer, "PRAGMA foreign_keys=ON");
    exec_raw(writer, cache_pragma);
  } catch (...) {
    sqlite3_close(writer);
    throw;
  }
  return writer;
}

sqlite3* open_reader(const std::string& name) {
  sqlite3* reader = open_connection(name, kReaderFlags);
  try {
    exec_raw(reader, "PRAGMA query_only=ON");
  } catch (...) {
    sqlite3_close(reader);
    throw;
  }
  return reader;
}

// The first answer of a statement as text; "" without a row or on failure.
std::string first_answer(sqlite3* conn, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (text) out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

void exec_sql(Tx& tx, const char* sql) { exec_raw(tx.conn_, sql); }

void exec_sql(Tx& tx, std::string_view sql) { exec_sql(tx, std::string(sql).c_str()); }

void throw_db_error(sqlite3* db, const std::string& context) {
  if (db && is_full_result(sqlite3_extended_errcode(db))) throw disk_full_error();
  if (db && is_damage_result(sqlite3_extended_errcode(db))) throw AppError(err::kLedgerDamaged, kLedgerDamagedMessage);
  throw AppError(err::kDbError, context + ": " + (db ? sqlite3_errmsg(db) : "sqlite error"));
}

Db::Db(std::filesystem::path path, int reader_count, DamageMessage damage_message)
    : path_(std::move(path)), damage_message_(std::move(damage_message)) {
  if (path_.has_parent_path()) {
    if (auto ec = platform::create_private_dirs(path_.parent_path())) {
      throw AppError(err::kDbDir, "无法创建数据目录: " + ec.message());
    }
  }
  // SQLite would create the file with the umask's mode, readable by all; the
  // database holds password hashes. Its -wal and -shm files take the mode of
  // the database file. A failure here shows up as the open failure below.
  (void)platform::create_private_file(path_);
  const std::string name = platform::utf8_from_path(path_);
  try {
    int n = reader_count < 1 ? 1 : reader_count;
    cache_size_pragma_ = cache_size_pragma(n);
    {
      MutexLock lock(writer_mutex_);
      writer_ = open_writer(name, cache_size_pragma_);
    }
    for (int i = 0; i < n; ++i) {
      readers_.push_back(open_reader(name));
      reader_busy_.push_back(false);
      reader_cache_set_.push_back(0);
    }
    start_checkpointer();
  } catch (...) {
    try {
      rethrow_marking_damage();
    } catch (...) {
      close_all();
      throw;
    }
  }
}

AppError Db::damage_error() const {
  try {
    if (damage_message_) return AppError(err::kLedgerDamaged, damage_message_());
  } catch (...) {
    // The short message below still says what is wrong.
  }
  return AppError(err::kLedgerDamaged, kLedgerDamagedMessage);
}

void Db::rethrow_marking_damage() const {
  try {
    throw;
  } catch (const AppError& e) {
    if (!is_ledger_damaged(e)) throw;
    // A full-text index answers "malformed" for its own inconsistencies
    // too, which the file check does not see: only the file's damage stops
    // the writes.
    if (!damaged_ && !file_confirms_damage()) {
      request_index_rebuild();
      throw AppError(err::kDbError, kSearchIndexRebuildingMessage);
    }
    damaged_ = true;
    throw damage_error();
  }
}

bool Db::file_confirms_damage() const {
  sqlite3* conn = nullptr;
  try {
    conn = open_connection(platform::utf8_from_path(path_), kReaderFlags);
  } catch (const AppError&) {
    return true;  // unchecked: taken as reported
  }
  const bool sound = first_answer(conn, "PRAGMA quick_check") == "ok";
  sqlite3_close(conn);
  return !sound;
}

void Db::request_index_rebuild() const {
  {
    MutexLock lock(checkpoint_mutex_);
    rebuild_due_ = true;
  }
  checkpoint_cv_.notify_one();
}

void Db::rebuild_search_indexes() {
  MutexLock lock(writer_mutex_);
  if (damaged_ || writer_ == nullptr) return;
  // Every FTS5 table of the file, whatever the schema names it; each is
  // rebuilt from its content table.
  std::vector<std::string> tables;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(writer_,
                           "SELECT name FROM sqlite_master WHERE type='table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%'",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  if (tables.empty()) return;
  if (sqlite3_exec(writer_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return;
  bool ok = true;
  for (const std::string& table : tables) {
    std::string quoted = "\"";
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    const std::string sql = "INSERT INTO " + quoted + "(" + quoted + ") VALUES('rebuild')";
    ok = ok && sqlite3_exec(writer_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_exec(writer_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
}

void Db::replace_file(const std::function<void()>& replace) {
  // The copier first: it may be waiting for the writer, which is held below.
  stop_checkpointer();
  std::exception_ptr failure;
  {
    MutexLock writer_lock(writer_mutex_);
    {
      MutexLock pool_lock(pool_mutex_);
      while (std::find(reader_busy_.begin(), reader_busy_.end(), true) != reader_busy_.end()) pool_cv_.wait(pool_lock);
      std::fill(reader_busy_.begin(), reader_busy_.end(), true);
    }
    // The file and its log stay as they are for whoever copies them aside.
    sqlite3_db_config(writer_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    for (sqlite3*& r : readers_) {
      sqlite3_close(r);
      r = nullptr;
    }
    sqlite3_close(writer_);
    writer_ = nullptr;
    try {
      replace();
    } catch (...) {
      failure = std::current_exception();
    }
    const std::string name = platform::utf8_from_path(path_);
    try {
      writer_ = open_writer(name, cache_size_pragma_);
      for (sqlite3*& r : readers_) r = open_reader(name);
      std::fill(reader_cache_set_.begin(), reader_cache_set_.end(), 0);
      if (!failure) damaged_ = false;
    } catch (...) {
      // A connection that did not open fails every statement given to it.
      if (!failure) failure = std::current_exception();
    }
    {
      MutexLock pool_lock(pool_mutex_);
      std::fill(reader_busy_.begin(), reader_busy_.end(), false);
    }
    pool_cv_.notify_all();
  }
  {
    MutexLock lock(checkpoint_mutex_);
    checkpointer_stopping_ = false;
    checkpoint_due_ = false;
    rebuild_due_ = false;
  }
  start_checkpointer();
  if (failure) std::rethrow_exception(failure);
}

Db::~Db() { close_all(); }

void Db::start_checkpointer() {
  checkpointer_ = std::thread([this] { checkpoint_loop(); });
  // Registered after the thread exists: the hook replaces the writer's
  // automatic checkpoint, which must not be lost if the thread cannot start.
  MutexLock lock(writer_mutex_);
  sqlite3_wal_hook(writer_, &Db::on_wal_commit, this);
}

int Db::on_wal_commit(void* self, sqlite3*, const char* schema, int frames) {
  // An attached database (a restore's source) has no log of ours to copy.
  if (frames >= kCheckpointFrames && std::string_view(schema) == "main") static_cast<Db*>(self)->request_checkpoint();
  return SQLITE_OK;
}

void Db::request_checkpoint() {
  {
    MutexLock lock(checkpoint_mutex_);
    checkpoint_due_ = true;
  }
  checkpoint_cv_.notify_one();
}

void Db::checkpoint_loop() {
  // Opened on the first copy: the connection reads nothing until then.
  sqlite3* conn = nullptr;
  // The last copy left part of the log behind: it is tried again after
  // kCheckpointRetry even when no commit asks for it, or a change committed
  // before a quiet spell would stay out of the file until the next one.
  bool unfinished = false;
  for (;;) {
    bool copy = false;
    bool rebuild = false;
    {
      MutexLock lock(checkpoint_mutex_);
      if (unfinished) {
        const auto retry_at = std::chrono::steady_clock::now() + kCheckpointRetry;
        while (!checkpoint_due_ && !rebuild_due_ && !checkpointer_stopping_ &&
               std::chrono::steady_clock::now() < retry_at) {
          checkpoint_cv_.wait_until(lock, retry_at);
        }
        // The unfinished copy is tried again, asked for or not.
        checkpoint_due_ = true;
      } else {
        while (!checkpoint_due_ && !rebuild_due_ && !checkpointer_stopping_) checkpoint_cv_.wait(lock);
      }
      if (checkpointer_stopping_) break;
      copy = checkpoint_due_;
      rebuild = rebuild_due_;
      checkpoint_due_ = false;
      rebuild_due_ = false;
    }
    if (rebuild) rebuild_search_indexes();
    if (!copy) continue;
    // A damaged file is left as it was found.
    if (damaged_) continue;
    if (!conn) {
      try {
        conn = open_connection(platform::utf8_from_path(path_), SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
        sqlite3_exec(conn, cache_size_pragma_.c_str(), nullptr, nullptr, nullptr);
      } catch (const AppError&) {
        conn = nullptr;  // the writer's next large commit asks again
      }
    }
    unfinished = conn && !checkpoint_through_pragma(conn);
  }
  if (conn) sqlite3_close(conn);
}

void Db::stop_checkpointer() {
  if (!checkpointer_.joinable()) return;
  {
    MutexLock lock(checkpoint_mutex_);
    checkpointer_stopping_ = true;
  }
  checkpoint_cv_.notify_one();
  checkpointer_.join();
}

void Db::close_all() {
  // The copying connection closes first, so the writer is the last to close
  // and copies the log into the database file as it does (the emptied log
  // and its index stay, see the header).
  stop_checkpointer();
  // The last connection to close would otherwise copy the log into a
  // damaged file.
  {
    MutexLock lock(writer_mutex_);
    if (damaged_ && writer_) sqlite3_db_config(writer_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  for (sqlite3* r : readers_) sqlite3_close(r);
  readers_.clear();
  {
    MutexLock lock(pool_mutex_);
    reader_busy_.clear();
  }
  reader_cache_set_.clear();
  MutexLock lock(writer_mutex_);
  if (writer_) sqlite3_close(writer_);
  writer_ = nullptr;
}

void Db::read(const std::function<void(Tx&)>& fn) const {
  std::size_t slot = 0;
  {
    MutexLock lock(pool_mutex_);
    for (;;) {
      bool found = false;
      for (std::size_t i = 0; i < reader_busy_.size(); ++i) {
        if (!reader_busy_[i]) {
          slot = i;
          found = true;
          break;
        }
      }
      if (found) break;
      pool_cv_.wait(lock);
    }
    reader_busy_[slot] = true;
  }
  auto give_back = [&] {
    {
      MutexLock lock(pool_mutex_);
      reader_busy_[slot] = false;
    }
    pool_cv_.notify_one();
  };
  sqlite3* r = readers_[slot];
  try {
    // Set on first use, not at opening: the pragma reads the file, and a
    // connection that has read it keeps other connections from leaving WAL
    // mode (as a copy made for a backup must).
    if (!reader_cache_set_[slot]) {
      exec_raw(r, cache_size_pragma_);
      reader_cache_set_[slot] = 1;
    }
    exec_raw(r, "BEGIN");
    Tx tx(r);
    fn(tx);
    exec_raw(r, "COMMIT");
  } catch (...) {
    sqlite3_exec(r, "ROLLBACK", nullptr, nullptr, nullptr);
    give_back();
    rethrow_marking_damage();
  }
  give_back();
}

void Db::write(const std::function<void(Tx&)>& fn) {
  if (damaged_) throw damage_error();
  MutexLock lock(writer_mutex_);
  try {
    exec_raw(writer_, "BEGIN IMMEDIATE");
  } catch (...) {
    rethrow_marking_damage();
  }
  try {
    Tx tx(writer_);
    fn(tx);
    exec_raw(writer_, "COMMIT");
  } catch (...) {
    sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    rethrow_marking_damage();
  }
}

void Db::with_writer(const std::function<void(Tx&)>& fn) {
  MutexLock lock(writer_mutex_);
  try {
    Tx tx(writer_);
    fn(tx);
  } catch (...) {
    rethrow_marking_damage();
  }
}

void Db::checkpoint() {
  if (damaged_) return;
  int rc = SQLITE_OK;
  int log_frames = 0;
  int copied_frames = 0;
  {
    MutexLock lock(writer_mutex_);
    rc = sqlite3_wal_checkpoint_v2(writer_, "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied_frames);
  }
  // The background copy may hold the log, or a reader an older snapshot:
  // the background copy then finishes the job once they are done.
  if (!copied_whole_log(rc, log_frames, copied_frames)) request_checkpoint();
}

int64_t Db::schema_version() const {
  int64_t v = 0;
  read([&](Tx& tx) {
    Stmt st(tx, "PRAGMA user_version");
    if (st.step_row()) v = st.column_int64(0);
  });
  return v;
}

ReadOnlyConnection::ReadOnlyConnection(const std::filesystem::path& file, bool wait_when_busy)
    : tx_(open(file, wait_when_busy)) {}

sqlite3* ReadOnlyConnection::open(const std::filesystem::path& file, bool wait_when_busy) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(platform::utf8_from_path(file).c_str(), &db, kReaderFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw AppError(err::kDbOpen, why);
  }
  if (wait_when_busy) sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

ReadOnlyConnection::~ReadOnlyConnection() { sqlite3_close(tx_.conn_); }

Stmt::Stmt(Tx& tx, std::string_view sql) : db_(tx.conn_) {
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    throw_db_error(db_, "prepare");
  }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Stmt& Stmt::bind_int64(int pos, int64_t value) {
  if (sqlite3_bind_int64(stmt_, pos, value) != SQLITE_OK) throw_db_error(db_, "bind int");
  return *this;
}

Stmt& Stmt::bind_text(int pos, std::string_view value) {
  // A null pointer would bind SQL NULL; an empty view must stay an empty text.
  const char* data = value.data() ? value.data() : "";
  if (sqlite3_bind_text(stmt_, pos, data, static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    throw_db_error(db_, "bind text");
  }
  return *this;
}

Stmt& Stmt::bind_null(int pos) {
  if (sqlite3_bind_null(stmt_, pos) != SQLITE_OK) throw_db_error(db_, "bind null");
  return *this;
}

void Stmt::step_done() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) return;
  if (rc == SQLITE_ROW) throw AppError(err::kDbUnexpectedRow, "语句返回了意外结果集");
  throw_db_error(db_, "step");
}

bool Stmt::step_row() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_db_error(db_, "step");
}

int64_t Stmt::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Stmt::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Stmt::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

}  // namespace norvane
