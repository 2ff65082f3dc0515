// The database handle: transactions and their rollback, the reader pool under
// concurrency, statements and their errors, and the files it creates.
#include "core/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/damaged_file.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/file_mode.h"
#include "tests/support/temp_dir.h"
#include "tests/support/query_int.h"

namespace norvane {
namespace {

using testing::DamageAt;
using testing::expect_app_error;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using testing::kHasModeBits;
using testing::mode_of;
using namespace std::chrono_literals;

// Long enough never to pass by accident on a loaded machine; it only turns a
// deadlock into a failure instead of a hang.
constexpr auto kDeadlockGuard = 20s;
// How long a blocked read gets to (wrongly) enter before we look.
constexpr auto kSettle = 100ms;
// How long a test waits for the background copy of the log into the file.
// It comes within a second on an idle machine, but under Wine with every
// core busy it can take many seconds.
constexpr auto kBackgroundCopyBound = 180s;

// A one-shot signal between threads.
class Signal {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadlockGuard, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mutex_
};

// Thrown to check that the very exception object crosses a rollback.
struct DerivedError : AppError {
  DerivedError() : AppError(err::kConflict, "版本冲突") {}
};

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.write([](Tx& tx) { exec_sql(tx, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)"); });
  }

  int64_t count(const Db& db) { return testing::query_int(db, "SELECT count(*) FROM t"); }

  static void insert(Tx& tx, std::string_view v) { Stmt(tx, "INSERT INTO t(v) VALUES(?)").bind_text(1, v).step_done(); }

  TempDir dir_;
  Db db_{dir_ / "data" / "devicedb.db", 2};
};

TEST_F(DbTest, CreatesPrivateFolderAndFiles) {
  if (!kHasModeBits) GTEST_SKIP() << "Windows files have no mode bits; they inherit the profile's access rights";
  db_.write([](Tx& tx) { insert(tx, "x"); });
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "data" / "devicedb.db"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "data" / "devicedb.db-wal"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "data" / "devicedb.db-shm"), 0600u);
}

TEST_F(DbTest, FailingWriteRollsBackAndRethrowsTheSameException) {
  try {
    db_.write([](Tx& tx) {
      insert(tx, "gone");
      throw DerivedError();
    });
    ADD_FAILURE() << "no exception";
  } catch (const DerivedError& e) {
    EXPECT_EQ(e.code, "conflict");
  } catch (...) {
    ADD_FAILURE() << "the exception was not rethrown as itself";
  }
  EXPECT_EQ(count(db_), 0);

  EXPECT_THROW(db_.write([](Tx& tx) {
    insert(tx, "gone");
    throw 42;
  }),
               int);
  EXPECT_EQ(count(db_), 0);

  // The writer is usable again: the mutex was released and no transaction
  // was left open.
  db_.write([](Tx& tx) { insert(tx, "kept"); });
  EXPECT_EQ(count(db_), 1);
}

TEST_F(DbTest, FailingReadRethrowsAndReturnsItsReader) {
  Db one(dir_ / "one.db", 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(one.read([](Tx&) { throw DerivedError(); }), DerivedError);
  }
  EXPECT_EQ(one.schema_version(), 0);  // would wait forever if the reader were lost
}

TEST_F(DbTest, ReadsCannotChangeTheDatabase) {
  EXPECT_THROW(db_.read([](Tx& tx) { exec_sql(tx, "INSERT INTO t(v) VALUES('x')"); }), AppError);
  EXPECT_EQ(count(db_), 0);
}

TEST_F(DbTest, ReadInsideWriteDoesNotSeeTheUncommittedChange) {
  int64_t seen = -1;
  db_.write([&](Tx& tx) {
    insert(tx, "pending");
    seen = count(db_);
  });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(count(db_), 1);
}

TEST_F(DbTest, WithWriterRunsOutsideATransaction) {
  const std::string copy = platform::utf8_from_path(dir_ / "copy.db");
  EXPECT_THROW(db_.write([&](Tx& tx) { exec_sql(tx, "VACUUM INTO '" + copy + "'"); }), AppError);
  db_.with_writer([&](Tx& tx) { exec_sql(tx, "VACUUM INTO '" + copy + "'"); });
  EXPECT_TRUE(fs::exists(dir_ / "copy.db"));
  db_.checkpoint();
}

// The writer's commits leave copying the log into the file to a thread of the
// Db's: a large change must still reach the file, without anyone asking, and
// closing the Db right after one must neither hang nor lose it.
TEST(DbCheckpointTest, LargeCommitsReachTheFileOnTheirOwn) {
  constexpr int64_t kRows = 3000;  // of 2,000 bytes each: about 1,500 pages
  constexpr auto kTextBytes = kRows * 2000;
  TempDir dir;
  const fs::path file = dir / "devicedb.db";
  {
    Db db(file, 1);
    db.write([&](Tx& tx) {
      exec_sql(tx, "CREATE TABLE t(v TEXT NOT NULL)");
      Stmt(tx,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
           "INSERT INTO t(v) SELECT printf('%.2000c', 'x') FROM n")
          .bind_int64(1, kRows)
          .step_done();
    });
    const auto deadline = std::chrono::steady_clock::now() + kBackgroundCopyBound;
    while (static_cast<int64_t>(fs::file_size(file)) < kTextBytes && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kSettle);
    }
    EXPECT_GE(static_cast<int64_t>(fs::file_size(file)), kTextBytes) << "the log was never copied into the file";

    db.write([&](Tx& tx) { exec_sql(tx, "UPDATE t SET v = upper(v)"); });
  }
  Db reopened(file, 1);
  reopened.read([&](Tx& tx) {
    Stmt st(tx, "SELECT count(*), sum(v = printf('%.2000c', 'X')) FROM t");
    ASSERT_TRUE(st.step_row());
    EXPECT_EQ(st.column_int64(0), kRows);
    EXPECT_EQ(st.column_int64(1), kRows);
  });
}

// Whether the row v = 'marker' of table t is in the database file alone,
// read from a copy of the file without its log.
bool file_has_marker(const fs::path& file, const fs::path& copy) {
  std::error_code ec;
  // Removed first rather than overwritten: the Windows build's copy_file
  // refuses an existing target whatever the options say.
  fs::remove(copy, ec);
  fs::copy_file(file, copy, ec);
  if (ec) return false;
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(copy.string() + suffix, ec);
  if (ec) return false;
  bool found = false;
  try {
    Db copied(copy, 1);
    copied.read([&](Tx& tx) {
      Stmt st(tx, "SELECT count(*) FROM t WHERE v = 'marker'");
      found = st.step_row() && st.column_int64(0) == 1;
    });
  } catch (const AppError&) {
    found = false;  // a copy taken half-way through a write
  }
  return found;
}

// Polls until the marker is in the file, or the bound that only a fault
// exhausts has passed.
bool marker_reaches_file(const fs::path& file, const fs::path& copy) {
  const auto deadline = std::chrono::steady_clock::now() + kBackgroundCopyBound;
  bool found = file_has_marker(file, copy);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSettle);
    found = file_has_marker(file, copy);
  }
  return found;
}

// What checkpoint() is for: a change that other computers must find in the
// database file itself gets there, even when it comes right after a large
// change whose background copy may still hold the log.
TEST(DbCheckpointTest, ACheckpointedChangeReachesTheFileBehindALargeOne) {
  constexpr int64_t kRows = 3000;  // about 1,500 pages: a background copy
  TempDir dir;
  const fs::path file = dir / "devicedb.db";
  Db db(file, 1);
  db.write([&](Tx& tx) {
    exec_sql(tx, "CREATE TABLE t(v TEXT NOT NULL)");
    Stmt(tx,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
         "INSERT INTO t(v) SELECT printf('%.2000c', 'x') FROM n")
        .bind_int64(1, kRows)
        .step_done();
  });
  db.write([](Tx& tx) { exec_sql(tx, "INSERT INTO t(v) VALUES('marker')"); });
  db.checkpoint();
  EXPECT_TRUE(marker_reaches_file(file, dir / "copy.db")) << "the checkpointed change never reached the database file";
}

// A passive checkpoint copies only what no reader's older snapshot still
// needs, and says so only in its frame counts: a change checkpointed while
// another connection reads must still reach the file once that read ends,
// with no further commit to ask for it.
TEST(DbCheckpointTest, AChangeCheckpointedBesideAnOlderReadReachesTheFileAfterIt) {
  TempDir dir;
  const fs::path file = dir / "devicedb.db";
  Db db(file, 1);
  db.write([](Tx& tx) { exec_sql(tx, "CREATE TABLE t(v TEXT NOT NULL); INSERT INTO t(v) VALUES('before')"); });
  db.checkpoint();

  Db other(file, 1);
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  bool release = false;
  std::thread reader([&] {
    other.read([&](Tx& tx) {
      Stmt st(tx, "SELECT count(*) FROM t");
      ASSERT_TRUE(st.step_row());
      std::unique_lock lock(mutex);
      reading = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return reading; });
  }
  db.write([](Tx& tx) { exec_sql(tx, "INSERT INTO t(v) VALUES('marker')"); });
  db.checkpoint();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  reader.join();

  EXPECT_TRUE(marker_reaches_file(file, dir / "copy.db")) << "the change stayed in the log after the read ended";
}

// The connections' page caches share one budget, however many readers there
// are: the writer, every reader and the checkpoint copier each get a share.
TEST(DbCacheBudgetTest, ConnectionsShareOneBudget) {
  TempDir dir;
  for (const int readers : {1, 8, 30}) {
    Db db(dir / ("cache-" + std::to_string(readers) + ".db"), readers);
    auto cache_kib = [](Tx& tx) {
      Stmt st(tx, "PRAGMA cache_size");
      st.step_row();
      return -st.column_int64(0);
    };
    int64_t writer_kib = 0;
    int64_t reader_kib = 0;
    db.with_writer([&](Tx& tx) { writer_kib = cache_kib(tx); });
    db.read([&](Tx& tx) { reader_kib = cache_kib(tx); });
    EXPECT_EQ(writer_kib, reader_kib) << readers;
    EXPECT_GE(reader_kib, 2000) << readers;
    const int64_t connections = readers + 2;
    EXPECT_TRUE(reader_kib * connections <= kPageCacheBudgetKiB || reader_kib == 2000) << readers;
    EXPECT_GT((reader_kib + 1) * connections, kPageCacheBudgetKiB) << readers;
  }
}

TEST_F(DbTest, ManyThreadsReadAndWriteConsistently) {
  constexpr int kThreads = 8;
  constexpr int kWritesPerThread = 40;
  std::atomic<int> odd_counts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWritesPerThread; ++i) {
        // Rows come in pairs, one transaction each: a read that sees an odd
        // count saw half a transaction.
        db_.write([](Tx& tx) {
          insert(tx, "a");
          insert(tx, "b");
        });
        if (count(db_) % 2 != 0) ++odd_counts;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(odd_counts, 0);
  EXPECT_EQ(count(db_), 2 * kThreads * kWritesPerThread);
}

TEST_F(DbTest, TwoReadersServeTwoReadsAtOnce) {
  Signal first_in, second_in;
  bool first_saw_second = false;
  std::thread first([&] {
    db_.read([&](Tx&) {
      first_in.set();
      first_saw_second = second_in.wait();
    });
  });
  ASSERT_TRUE(first_in.wait());
  db_.read([&](Tx&) { second_in.set(); });
  first.join();
  EXPECT_TRUE(first_saw_second);
}

TEST(DbPoolTest, ReaderCountBelowOneStillOpensExactlyOne) {
  for (int readers : {0, -3, 1}) {
    SCOPED_TRACE(readers);
    TempDir dir;
    Db db(dir / "devicedb.db", readers);
    Signal held, release;
    std::atomic<bool> second_ran{false};
    std::thread holder([&] {
      db.read([&](Tx&) {
        held.set();
        release.wait();
      });
    });
    ASSERT_TRUE(held.wait());
    std::thread waiter([&] { db.read([&](Tx&) { second_ran = true; }); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(second_ran) << "a second read ran while the only reader was lent out";
    release.set();
    holder.join();
    waiter.join();
    EXPECT_TRUE(second_ran);
  }
}

TEST_F(DbTest, StatementsKeepTextExactly) {
  db_.read([](Tx& tx) {
    Stmt st(tx, "SELECT NULL, ?, ?, typeof(?), ?");
    st.bind_text(1, std::string("a\0b", 3)).bind_text(2, "设备").bind_text(3, std::string_view()).bind_int64(4, -7);
    ASSERT_TRUE(st.step_row());
    EXPECT_TRUE(st.column_is_null(0));
    EXPECT_EQ(st.column_text(0), "");
    EXPECT_EQ(st.column_text(1), std::string("a\0b", 3));
    EXPECT_EQ(st.column_text(2), "设备");
    EXPECT_EQ(st.column_text(3), "text");  // an empty view binds '', never NULL
    EXPECT_FALSE(st.column_is_null(4));
    EXPECT_EQ(st.column_int64(4), -7);
    EXPECT_FALSE(st.step_row());
  });
}

TEST_F(DbTest, SchemaVersionIsUserVersion) {
  EXPECT_EQ(db_.schema_version(), 0);
  db_.write([](Tx& tx) { exec_sql(tx, "PRAGMA user_version = 5"); });
  EXPECT_EQ(db_.schema_version(), 5);
}

// Runs fn, which must throw AppError, and returns code and message.
template <typename Fn>
std::pair<std::string, std::string> error_of(Fn fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return {e.code, e.what()};
  }
  return {"(none)", ""};
}

TEST_F(DbTest, ErrorsCarryCodeAndContext) {
  struct Case {
    const char* label;
    std::function<void(Tx&)> fn;
    const char* code;
    const char* message;
  } cases[] = {
      {"exec", [](Tx& c) { exec_sql(c, "SELECT * FROM nope"); }, "db_exec", "no such table: nope"},
      {"prepare", [](Tx& c) { Stmt(c, "SELEC 1"); }, "db_error", "prepare: near \"SELEC\": syntax error"},
      {"bind int", [](Tx& c) { Stmt(c, "SELECT ?").bind_int64(2, 1); }, "db_error",
       "bind int: column index out of range"},
      {"bind text", [](Tx& c) { Stmt(c, "SELECT ?").bind_text(0, "x"); }, "db_error",
       "bind text: column index out of range"},
      {"bind null", [](Tx& c) { Stmt(c, "SELECT 1").bind_null(1); }, "db_error",
       "bind null: column index out of range"},
      {"step", [](Tx& c) { Stmt(c, "INSERT INTO t(v) VALUES(NULL)").step_done(); }, "db_error",
       "step: NOT NULL constraint failed: t.v"},
      {"row where none belongs", [](Tx& c) { Stmt(c, "PRAGMA user_version").step_done(); }, "db_unexpected_row",
       "语句返回了意外结果集"},
  };
  for (const auto& c : cases) {
    auto [code, message] = error_of([&] { db_.write(c.fn); });
    EXPECT_EQ(code, c.code) << c.label;
    EXPECT_EQ(message, c.message) << c.label;
  }
  EXPECT_EQ(count(db_), 0);
}

TEST(DbOpenTest, FolderThatCannotBeCreatedIsDbDir) {
  TempDir dir;
  write_file(dir / "blocked", "");
  auto [code, message] = error_of([&] { Db db(dir / "blocked" / "devicedb.db", 2); });
  EXPECT_EQ(code, "db_dir");
  EXPECT_EQ(message.rfind("无法创建数据目录: ", 0), 0u) << message;
  EXPECT_FALSE(fs::exists(dir / "blocked" / "devicedb.db"));
}

TEST(DbOpenTest, UnopenableFileIsDbOpen) {
  TempDir dir;
  fs::create_directories(dir / "devicedb.db");  // a folder where the file should be
  const std::string name = platform::utf8_from_path(dir / "devicedb.db");
  auto [code, message] = error_of([&] { Db db(dir / "devicedb.db", 2); });
  EXPECT_EQ(code, "db_open");
  EXPECT_EQ(message.rfind("无法打开数据库 " + name + ": ", 0), 0u) << message;

  // Read-only opening does not create a missing file.
  std::tie(code, message) = error_of([&] { open_connection(platform::utf8_from_path(dir / "missing.db"), SQLITE_OPEN_READONLY); });
  EXPECT_EQ(code, "db_open");
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

// Rows of a ledger file of about eighty pages: a root page, then leaf pages
// of four rows each, so that the page in the middle of the file is a leaf
// that only a full scan reads.
constexpr int kDamageFixtureRows = 300;
constexpr std::size_t kDamageFixtureValueBytes = 1000;

// A closed ledger file of kDamageFixtureRows rows, its log copied in and
// emptied: the file alone holds every page, as after a checkpoint.
void make_ledger_file(const fs::path& file) {
  Db db(file, 1);
  db.write([](Tx& conn) {
    exec_sql(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    Stmt st(conn, "INSERT INTO t(v) VALUES(?)");
    for (int i = 0; i < kDamageFixtureRows; ++i) {
      st.reset();
      st.bind_text(1, std::string(kDamageFixtureValueBytes, static_cast<char>('a' + i % 26)));
      st.step_done();
    }
  });
  db.with_writer([](Tx& conn) { exec_sql(conn, "PRAGMA wal_checkpoint(TRUNCATE)"); });
}

TEST(DbDamageTest, DamageIsSaidInItsOwnWordsAndTheFileStaysAsFound) {
  constexpr char kOwnMessage[] = "台账坏了：测试";
  struct Case {
    const char* label;
    DamageAt at;
    bool own_message;
  } cases[] = {
      {"header", DamageAt::kStart, true},
      {"middle page", DamageAt::kMiddle, true},
      {"middle page, no message given", DamageAt::kMiddle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path file = dir / "devicedb.db";
    make_ledger_file(file);
    const std::string damaged = testing::damage_file(file, c.at);
    Db::DamageMessage message;
    if (c.own_message) message = [&] { return std::string(kOwnMessage); };
    const std::string expected = c.own_message ? kOwnMessage : kLedgerDamagedMessage;

    if (c.at == DamageAt::kStart) {
      expect_app_error([&] { Db db(file, 2, message); }, "ledger_damaged", expected);
    } else {
      Db db(file, 2, message);
      // Neither a read nor a write that misses the damaged page meets it;
      // the row written goes into the log.
      std::string first;
      db.read([&](Tx& conn) {
        Stmt st(conn, "SELECT substr(v, 1, 1) FROM t WHERE id = 1");
        ASSERT_TRUE(st.step_row());
        first = st.column_text(0);
      });
      EXPECT_EQ(first, "a");
      db.write([](Tx& conn) { Stmt(conn, "INSERT INTO t(v) VALUES('before the damage is known')").step_done(); });
      EXPECT_FALSE(db.damaged());

      expect_app_error([&] { db.read([](Tx& conn) { Stmt(conn, "SELECT sum(length(v)) FROM t").step_row(); }); },
                       "ledger_damaged", expected);
      EXPECT_TRUE(db.damaged());
      // Every write is refused from now on before it begins, even one that
      // would not touch the damaged page.
      bool ran = false;
      expect_app_error([&] { db.write([&](Tx& conn) {
                         ran = true;
                         Stmt(conn, "INSERT INTO t(v) VALUES('x')").step_done();
                       }); },
                       "ledger_damaged", expected);
      EXPECT_FALSE(ran);
      db.checkpoint();
    }
    // Closed: the log was not copied into the damaged file.
    EXPECT_TRUE(read_file(file) == damaged) << "the damaged file was changed";
  }
}

TEST(DbErrorTest, WithoutConnectionSaysSqliteError) {
  auto [code, message] = error_of([] { throw_db_error(nullptr, "step"); });
  EXPECT_EQ(code, "db_error");
  EXPECT_EQ(message, "step: sqlite error");
}

}  // namespace
}  // namespace norvane
