// Claim, refresh and release of the instance heartbeat row.
#include "server/heartbeat.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

// Seconds in a day, used to turn the day count of utc_seconds into seconds.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int kMonthsPerYear = 12;
// sscanf in heartbeat_age_seconds must fill all seven fields, milliseconds included, or the text
// counts as unreadable.
constexpr int kTimeFieldCount = 7;

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian
// calendar (month 1..12).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  // Counts years from March, so a leap day falls at the end of its year. Trace for 1970-01-01:
  // year 1969, era 4, year_of_era 369, day_of_year (153*10+2)/5 = 306, day_of_era 135080, and
  // 4*146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  // Subtracting 399 before dividing makes the division round down for negative years, so each era
  // starts on a multiple of 400.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The fields taken as UTC, out-of-range values carried over like timegm.
int64_t utc_seconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  int64_t month0 = month - 1;
  // Floor division of month0 by 12. Month 13 gives carry 1 and January of the next year; month 0
  // gives carry -((11+1)/12) = -1 and December of the year before. An out-of-range day, hour,
  // minute or second is simply added on.
  int64_t carry = month0 >= 0 ? month0 / kMonthsPerYear : -((kMonthsPerYear - 1 - month0) / kMonthsPerYear);
  year += carry;
  month0 -= carry * kMonthsPerYear;
  int64_t days = days_from_civil(year, month0 + 1, 1) + day - 1;
  return days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

bool same_computer(const std::string& a, const std::string& b) { return to_lower_ascii(a) == to_lower_ascii(b); }

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// A timestamp that cannot be read, or that falls at or before the epoch, reports an age one past
// the stale limit, so its row can always be taken over. A timestamp ahead of now gives a negative
// age.
int64_t heartbeat_age_seconds(const std::string& heartbeat_at, int64_t now) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  int read = std::sscanf(heartbeat_at.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &year, &month, &day, &hour, &minute,
                         &second, &millis);
  if (read != kTimeFieldCount) return kHeartbeatStaleSeconds + 1;
  int64_t at = utc_seconds(year, month, day, hour, minute, second);
  if (at <= 0) return kHeartbeatStaleSeconds + 1;
  return now - at;
}

// The test order is: a stale row from any computer, then a fresh row only from this computer
// (letter case ignored), and only if its pid is this process's own or is no longer alive.
bool heartbeat_can_take_over(const HeartbeatRow& row, const std::string& computer, int64_t now) {
  if (heartbeat_age_seconds(row.heartbeat_at, now) > kHeartbeatStaleSeconds) return true;
  if (!same_computer(row.host, computer)) return false;
  // Our own id on this computer is a row left by a crashed server whose id
  // this process now carries (a fresh process-id space: a container, a
  // service manager); a live other server cannot have it.
  return row.pid == platform::process_id() || !platform::process_alive(row.pid);
}

std::string heartbeat_refusal_message(const HeartbeatRow& row, int64_t age) {
  return "数据库内的心跳行显示另一个 Norvane 实例正在使用这个库：\n"
         "  实例: " + row.instance_id + "（PID " + std::to_string(row.pid) + " @ " + row.host + "）\n" +
         "  启动于: " + row.started_at + "\n" +
         "  最近心跳: " + row.heartbeat_at + "（约 " + std::to_string(age < 0 ? 0 : age) + " 秒前）\n" +
         "  监听: " + (row.listen.empty() ? std::string("未知（尚未绑定端口）") : row.listen) + "\n" +
         "即使锁文件被删除或被绕开，这一层也会拒绝第二个实例。\n如果确认该进程已退出：本机崩溃残留会按 PID "
         "自动接管；跨机器残留需等待心跳过期（" + std::to_string(kHeartbeatStaleSeconds) + " 秒），不要手工改库文件。";
}

// The row is read, judged and written inside one write callback. The callback cannot return a
// value, so a refusal is recorded in refusal and acted on only after the write ends. message may
// be null.
bool claim_heartbeat(Db& db, const std::string& instance_id, std::string* message) {
  const std::string computer = computer_name_utf8();
  const int64_t pid = platform::process_id();
  std::string refusal;
  db.write([&](Tx& tx) {
    HeartbeatDao dao;
    HeartbeatRow row;
    int64_t now = now_seconds();
    if (dao.read(tx, row) && !heartbeat_can_take_over(row, computer, now)) {
      refusal = heartbeat_refusal_message(row, heartbeat_age_seconds(row.heartbeat_at, now));
      return;
    }
    dao.write_own(tx, instance_id, pid, computer, now_utc_iso_ms());
  });
  if (!refusal.empty()) {
    if (message) *message = refusal;
    return false;
  }
  db.checkpoint();
  return true;
}

// Returns false when HeartbeatDao::refresh reports no change, and heartbeat_beat passes that on to
// stop the loop. A checkpoint follows only a write that changed something.
bool refresh_heartbeat(Db& db, const std::string& instance_id) {
  bool changed = false;
  db.write([&](Tx& tx) { changed = HeartbeatDao().refresh(tx, instance_id, now_utc_iso_ms()); });
  if (changed) db.checkpoint();
  return changed;
}

void set_heartbeat_listen(Db& db, const std::string& instance_id, const std::string& listen) {
  db.write([&](Tx& tx) { HeartbeatDao().set_listen(tx, instance_id, listen); });
  db.checkpoint();
}

// Unlike the other writers, this one runs no checkpoint afterwards.
void release_heartbeat(Db& db, const std::string& instance_id) {
  db.write([&](Tx& tx) { HeartbeatDao().release(tx, instance_id); });
}

// Writes this instance's row with no takeover test, whoever holds the row.
void force_heartbeat(Db& db, const std::string& instance_id) {
  const std::string computer = computer_name_utf8();
  const int64_t pid = platform::process_id();
  db.write([&](Tx& tx) { HeartbeatDao().write_own(tx, instance_id, pid, computer, now_utc_iso_ms()); });
  db.checkpoint();
}

// pending_ and listen_ are read and written from the loop thread and from others, so every
// accessor takes mutex_.
bool HeartbeatState::pending() const {
  MutexLock lock(mutex_);
  return pending_;
}

void HeartbeatState::set_pending(bool pending) {
  MutexLock lock(mutex_);
  pending_ = pending;
}

std::string HeartbeatState::listen() const {
  MutexLock lock(mutex_);
  return listen_;
}

void HeartbeatState::set_listen(const std::string& listen) {
  MutexLock lock(mutex_);
  listen_ = listen;
}

namespace {

// Writes the row a start on a full disk had to skip; false when another
// server holds the row by now (it started meanwhile on another computer,
// where no lock of this one reaches), so this one writes no more.
bool claim_pending_heartbeat(Db& db, const std::string& instance_id, HeartbeatState& heartbeat) {
  std::string refusal;
  if (!claim_heartbeat(db, instance_id, &refusal)) {
    std::cerr << "警告：另一个实例已占用库内心跳行，本服务不再写入心跳：\n" << refusal << std::endl;
    return false;
  }
  // Pending is cleared only after a successful claim. A listen address recorded while the claim
  // was pending is then written, because the claimed row does not carry it yet.
  heartbeat.set_pending(false);
  const std::string listen = heartbeat.listen();
  if (!listen.empty()) set_heartbeat_listen(db, instance_id, listen);
  return true;
}

}  // namespace

// A thrown failure is logged and counted as success, so one failed write does not end the
// heartbeat. Only a lost claim or a refresh that changed nothing returns false.
bool heartbeat_beat(Db& db, const std::string& instance_id, HeartbeatState& heartbeat) {
  try {
    if (heartbeat.pending()) return claim_pending_heartbeat(db, instance_id, heartbeat);
    return refresh_heartbeat(db, instance_id);
  } catch (const std::exception& e) {
    std::cerr << "警告：心跳写入失败：" << e.what() << std::endl;
    return true;
  }
}

// Waits one second at a time and checks stop_requested each time, so a stop takes effect within
// about a second rather than a whole period. The first beat comes one full period after start.
void heartbeat_loop(Db& db, const std::string& instance_id, HeartbeatState& heartbeat) {
  for (;;) {
    for (int i = 0; i < kHeartbeatPeriodSeconds; ++i) {
      if (heartbeat.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!heartbeat_beat(db, instance_id, heartbeat)) return;
  }
}

}  // namespace norvane
