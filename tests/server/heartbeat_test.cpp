// The heartbeat row: the age rule, the takeover rule and the row's life on a
// real database.
#include "server/heartbeat.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "core/db.h"
#include "core/migrations.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using testing::reaped_pid;

// 2024-05-06T07:08:09Z in seconds since 1970.
constexpr int64_t kAt = 1714979289;

// The table pins the age rule: a UTC time with milliseconds gives now minus that time, negative
// when it lies ahead (kAt - 10 gives -10). Text without milliseconds, empty, garbled, or not after
// the epoch gives 46, one second past the 45 seconds the takeover test still calls fresh, so such
// a row counts as stale.
TEST(HeartbeatAgeTest, ReadsUtcTimesAndCountsUnreadableOnesAsStale) {
  struct Case {
    const char* text;
    int64_t now;
    int64_t age;
  } cases[] = {
      {"2024-05-06T07:08:09.012Z", kAt, 0},
      {"2024-05-06T07:08:09.999Z", kAt + 45, 45},
      {"2024-05-06T07:08:09.000Z", kAt + 46, 46},
      {"2024-05-06T07:08:09.000Z", kAt - 10, -10},  // in the future
      {"2024-02-29T00:00:00.000Z", 1709164800, 0},  // leap day
      {"2024-05-06T07:08:09Z", kAt, 46},            // six numbers only
      {"", kAt, 46},
      {"garbled", kAt, 46},
      {"1970-01-01T00:00:00.000Z", kAt, 46},  // not after the epoch
      {"1969-12-31T23:59:59.000Z", kAt, 46},
  };
  // The text is streamed so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(heartbeat_age_seconds(c.text, c.now), c.age) << c.text;
}

// The table pins the takeover rule: a row 46 s old from another host is taken, while 45 s is not.
// A future time is never taken. A fresh row is taken only when its host matches this one, ignoring
// ASCII case, and its pid is below 1, is this process's own id, or belongs to an ended process.
TEST(HeartbeatTakeoverTest, AgeHostAndOwnerDecide) {
  const std::string here = "office-pc";
  // Another live process: the one that started this test.
  const int64_t alive = getppid();
  // A fresh row here with this process's own id counts as left behind, not as a live rival, per
  // the cases below.
  const int64_t own = platform::process_id();
  // Used below as the pid of an ended process.
  const int64_t gone = reaped_pid();
  struct Case {
    const char* name;
    const char* host;
    int64_t pid;
    int64_t age;
    bool take_over;
  } cases[] = {
      {"fresh row of a live process here", "office-pc", alive, 0, false},
      {"45 s is not stale", "other-pc", alive, 45, false},
      {"46 s is stale", "other-pc", alive, 46, true},
      {"fresh row of an ended process here", "office-pc", gone, 0, true},
      {"host compared without ASCII case", "OFFICE-PC", gone, 0, true},
      {"an ended process elsewhere is not looked at", "other-pc", gone, 0, false},
      {"pid below 1 here", "office-pc", 0, 0, true},
      {"own process id here: a crashed server's row", "office-pc", own, 0, true},
      {"own process id elsewhere", "other-pc", own, 0, false},
      {"future time refuses", "other-pc", alive, -100, false},
  };
  for (const auto& c : cases) {
    HeartbeatRow row;
    row.host = c.host;
    row.pid = c.pid;
    // The row's time equals kAt, so passing kAt + c.age makes the row exactly c.age seconds old.
    row.heartbeat_at = "2024-05-06T07:08:09.000Z";
    EXPECT_EQ(heartbeat_can_take_over(row, here, kAt + c.age), c.take_over) << c.name;
  }
}

TEST(HeartbeatTakeoverTest, OnlyAsciiLettersFoldForTheHostTest) {
  HeartbeatRow row;
  // The two hosts differ only in a non-ASCII letter, which does not fold. So the hosts count as
  // different, and a fresh row of an ended pid is not taken.
  row.host = "\xC3\x84-pc";  // Ä
  row.pid = reaped_pid();
  row.heartbeat_at = "2024-05-06T07:08:09.000Z";
  EXPECT_FALSE(heartbeat_can_take_over(row, "\xC3\xA4-pc", kAt));  // ä
}

TEST(HeartbeatTakeoverTest, AZombieOwnerHasEnded) {
  pid_t child = fork();
  // The child ends at once.
  if (child == 0) _exit(0);
  // Waits for the exit but leaves the child unreaped: a zombie, which
  // kill(pid, 0) still finds.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  HeartbeatRow row;
  row.host = "office-pc";
  row.pid = child;
  row.heartbeat_at = "2024-05-06T07:08:09.000Z";
  // Although kill still finds the zombie, the rule counts it as ended.
  EXPECT_TRUE(heartbeat_can_take_over(row, "office-pc", kAt));
  // Reaps the child so it does not stay a zombie after the test.
  waitpid(child, nullptr, 0);
}

TEST(HeartbeatRefusalTest, NamesTheOwner) {
  HeartbeatRow row{"0123456789abcdef", 4242, "other-pc", "", "2024-05-06T07:00:00.000Z", "2024-05-06T07:08:09.000Z"};
  // The age of -5 is shown as about 0 seconds. An empty listen prints the unknown line.
  EXPECT_EQ(heartbeat_refusal_message(row, -5),
            "数据库内的心跳行显示另一个 Norvane 实例正在使用这个库：\n"
            "  实例: 0123456789abcdef（PID 4242 @ other-pc）\n"
            "  启动于: 2024-05-06T07:00:00.000Z\n"
            "  最近心跳: 2024-05-06T07:08:09.000Z（约 0 秒前）\n"
            "  监听: 未知（尚未绑定端口）\n"
            "即使锁文件被删除或被绕开，这一层也会拒绝第二个实例。\n"
            "如果确认该进程已退出：本机崩溃残留会按 PID 自动接管；跨机器残留需等待心跳过期（45 秒），不要手工改库文件。");
  row.listen = "127.0.0.1:18080";
  // Once listen is set, its address replaces the unknown line.
  EXPECT_NE(heartbeat_refusal_message(row, 3).find("  监听: 127.0.0.1:18080\n"), std::string::npos);
}

class HeartbeatDbTest : public ::testing::Test {
 protected:
  // Migration runs before each test, so the heartbeat table exists.
  HeartbeatDbTest() : db(dir / "devicedb.db", 2) { migrate(db); }

  // Sets found to whether a row exists; when none does, the returned row stays default.
  HeartbeatRow row() {
    HeartbeatRow out;
    db.read([&](Tx& tx) { found = HeartbeatDao().read(tx, out); });
    return out;
  }
  // Writes the given row straight through the DAO, skipping the claim rule. Listen is set only
  // when non-empty.
  void put(const HeartbeatRow& r) {
    db.write([&](Tx& tx) {
      HeartbeatDao().write_own(tx, r.instance_id, r.pid, r.host, r.heartbeat_at);
      if (!r.listen.empty()) HeartbeatDao().set_listen(tx, r.instance_id, r.listen);
    });
  }

  // Members are built in declaration order, so the directory exists before db is opened inside it.
  norvane::testing::TempDir dir;
  Db db;
  bool found = false;
};

TEST_F(HeartbeatDbTest, ClaimWritesTheOwnRowAndListenFollows) {
  std::string message;
  ASSERT_TRUE(claim_heartbeat(db, "aaaaaaaaaaaaaaaa", &message));
  auto r = row();
  ASSERT_TRUE(found);
  EXPECT_EQ(r.instance_id, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(r.pid, platform::process_id());
  EXPECT_EQ(r.host, computer_name_utf8());
  EXPECT_EQ(r.listen, "");
  EXPECT_EQ(r.started_at, r.heartbeat_at);
  // The claim uses the wall clock, so its age is within a second of now.
  EXPECT_EQ(heartbeat_age_seconds(r.heartbeat_at, std::time(nullptr)) <= 1, true);

  set_heartbeat_listen(db, "aaaaaaaaaaaaaaaa", "127.0.0.1:18080");
  EXPECT_EQ(row().listen, "127.0.0.1:18080");
}

TEST_F(HeartbeatDbTest, ALiveOwnerRefusesAndNothingIsWritten) {
  // A fresh row from another host is never taken, whatever its pid.
  HeartbeatRow other{"bbbbbbbbbbbbbbbb", 1, "another-computer", "", now_utc_iso_ms(), now_utc_iso_ms()};
  put(other);
  std::string message;
  EXPECT_FALSE(claim_heartbeat(db, "aaaaaaaaaaaaaaaa", &message));
  // rfind from position 0 checks that the message starts with this prefix.
  EXPECT_EQ(message.rfind("数据库内的心跳行显示另一个 Norvane 实例正在使用这个库：\n  实例: bbbbbbbbbbbbbbbb（PID 1 @ another-computer）", 0), 0u)
      << message;
  EXPECT_EQ(row().instance_id, "bbbbbbbbbbbbbbbb");
}

TEST_F(HeartbeatDbTest, AStaleRowIsTakenOver) {
  // A row from 2000 is long stale, so it is taken although its host differs.
  put({"bbbbbbbbbbbbbbbb", 1, "another-computer", "", "2000-01-01T00:00:00.000Z", "2000-01-01T00:00:00.000Z"});
  EXPECT_TRUE(claim_heartbeat(db, "aaaaaaaaaaaaaaaa", nullptr));
  EXPECT_EQ(row().instance_id, "aaaaaaaaaaaaaaaa");
}

TEST_F(HeartbeatDbTest, ATakenOverServerStopsRefreshingAndReleasesNothing) {
  ASSERT_TRUE(claim_heartbeat(db, "aaaaaaaaaaaaaaaa", nullptr));
  EXPECT_TRUE(refresh_heartbeat(db, "aaaaaaaaaaaaaaaa"));
  force_heartbeat(db, "bbbbbbbbbbbbbbbb");
  // Once another id holds the row, the refresh reports false.
  EXPECT_FALSE(refresh_heartbeat(db, "aaaaaaaaaaaaaaaa"));
  // A release by an id that no longer holds the row leaves the row in place.
  release_heartbeat(db, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(row().instance_id, "bbbbbbbbbbbbbbbb");
  release_heartbeat(db, "bbbbbbbbbbbbbbbb");
  // Called only to update found.
  row();
  EXPECT_FALSE(found);
}

// The beat of a server whose start found the disk full and could not write
// its row: the row follows once there is room, unless another server took
// it meanwhile.
TEST(HeartbeatBeatTest, APendingRowIsClaimedLaterUnlessAnotherServerHoldsIt) {
  norvane::testing::TempDir dir;
  Db db(dir / "devicedb.db", 1);
  migrate(db);
  const std::string id = "aaaaaaaaaaaaaaaa";
  HeartbeatState heartbeat;
  heartbeat.set_listen("127.0.0.1:18080");
  auto read_row = [&](HeartbeatRow& out) {
    bool present = false;
    db.read([&](Tx& tx) { present = HeartbeatDao().read(tx, out); });
    return present;
  };

  // Pending marks a row not yet written. The beat claims it, carrying the listen set earlier, and
  // then clears pending.
  heartbeat.set_pending(true);
  EXPECT_TRUE(heartbeat_beat(db, id, heartbeat));
  HeartbeatRow own;
  ASSERT_TRUE(read_row(own));
  EXPECT_EQ(own.instance_id, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(own.listen, "127.0.0.1:18080");
  EXPECT_FALSE(heartbeat.pending());
  EXPECT_TRUE(heartbeat_beat(db, id, heartbeat));  // a refresh now

  // Another live server took the row while this one still waited for room.
  db.write([](Tx& tx) {
    // A fresh row of another host cannot be taken. So the pending beat fails, leaves the row
    // alone, and stays pending to try again.
    HeartbeatDao().write_own(tx, "bbbbbbbbbbbbbbbb", 1, "another-computer", now_utc_iso_ms());
  });
  heartbeat.set_pending(true);
  EXPECT_FALSE(heartbeat_beat(db, id, heartbeat));
  HeartbeatRow other;
  ASSERT_TRUE(read_row(other));
  EXPECT_EQ(other.instance_id, "bbbbbbbbbbbbbbbb");
  EXPECT_TRUE(heartbeat.pending());
}

}  // namespace
}  // namespace norvane
