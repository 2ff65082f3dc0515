// The instance heartbeat: the guard that lives inside the database itself.
//
// A running server keeps its identity in the single row of instance_heartbeat
// (server/heartbeat_dao.h) and refreshes its time every 15 seconds, so that a
// second server opening the same database, on this computer or on another
// one that reaches the file, can tell whether the owner is alive. A row is
// taken over when it is more than 45 seconds old, when its time cannot be
// read, or when it names this computer and its process has ended (a process
// that exists but may not be signalled counts as alive) or is this very
// process (left by a crashed server whose process id has come round again). A server whose row
// was taken over stops refreshing it and goes on serving.
//
// Every function takes the server's Db and its instance id and runs each
// change in its own Db::write; the claim reads and writes in one immediate
// transaction, so two servers starting together are serialised by the
// database and the second sees the first one's fresh row. Database failures
// propagate as AppError.
#ifndef NORVANE_SERVER_HEARTBEAT_H_
#define NORVANE_SERVER_HEARTBEAT_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "core/db.h"
#include "core/thread_annotations.h"
#include "server/heartbeat_dao.h"

namespace norvane {

// A row older than this many seconds belongs to nobody.
inline constexpr int64_t kHeartbeatStaleSeconds = 45;
// The refresh period of a running server.
inline constexpr int kHeartbeatPeriodSeconds = 15;

// Seconds between the row's heartbeat_at (UTC, milliseconds ignored) and
// `now` (seconds since 1970 UTC); negative for a time in the future. A time
// that does not read as seven numbers, or is not after 1970-01-01 00:00:00,
// counts as stale + 1.
int64_t heartbeat_age_seconds(const std::string& heartbeat_at, int64_t now);

// Whether a row may be taken over by a server on `computer` at `now`.
bool heartbeat_can_take_over(const HeartbeatRow& row, const std::string& computer, int64_t now);

// The refusal text that names the live owner; negative ages show as 0.
std::string heartbeat_refusal_message(const HeartbeatRow& row, int64_t age);

// Takes the row unless another live server holds it; false with the refusal
// message in *message (may be null) otherwise.
bool claim_heartbeat(Db& db, const std::string& instance_id, std::string* message);
// Refreshes this server's row; false when it has no row any more.
bool refresh_heartbeat(Db& db, const std::string& instance_id);
// Stores host:port in this server's row.
void set_heartbeat_listen(Db& db, const std::string& instance_id, const std::string& listen);
// Deletes this server's row.
void release_heartbeat(Db& db, const std::string& instance_id);
// Writes this server's row whatever is there (after a restore replaced the
// database).
void force_heartbeat(Db& db, const std::string& instance_id);

// What the heartbeat thread carries beside the database and the instance
// id: whether this server's row is still to be claimed (a start on a full
// disk could not write it), the listen text to store with it then, and the
// stop request. The start writes the first two before the thread runs and the
// thread alone changes them afterwards; the mutex makes any other reader
// safe. The stop request is set once, by the stop sequence.
class HeartbeatState {
 public:
  HeartbeatState() = default;
  HeartbeatState(const HeartbeatState&) = delete;
  HeartbeatState& operator=(const HeartbeatState&) = delete;

  bool pending() const NORVANE_EXCLUDES(mutex_);
  void set_pending(bool pending) NORVANE_EXCLUDES(mutex_);
  std::string listen() const NORVANE_EXCLUDES(mutex_);
  void set_listen(const std::string& listen) NORVANE_EXCLUDES(mutex_);

  void request_stop() { stop_ = true; }
  bool stop_requested() const { return stop_; }

 private:
  mutable Mutex mutex_;
  bool pending_ NORVANE_GUARDED_BY(mutex_) = false;
  std::string listen_ NORVANE_GUARDED_BY(mutex_);
  std::atomic<bool> stop_{false};
};

// One beat of the heartbeat thread: refreshes this server's row, or, while
// the row is pending, claims it and stores the listen text with it. False
// when the thread must end: the row is gone, or the claim was refused
// (another server holds it). A failed write is a warning on standard error
// and counts as true, so the next beat tries again.
bool heartbeat_beat(Db& db, const std::string& instance_id, HeartbeatState& heartbeat);

// Body of the heartbeat thread: a beat every 15 seconds, checking the stop
// request every second, until stop is requested or a beat ends it.
void heartbeat_loop(Db& db, const std::string& instance_id, HeartbeatState& heartbeat);

}  // namespace norvane

#endif  // NORVANE_SERVER_HEARTBEAT_H_
