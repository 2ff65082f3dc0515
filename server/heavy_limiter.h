// Admission of the heavy requests: those that may hold tens of MiB or a
// core for seconds (import, export, template, print cards, backup, restore,
// logo upload).
//
// Contract: at most max_running units of heavy work run at once, a request
// taking one unit or, for an import, kImportUnits; up to
// max_waiting more wait in arrival order, each for at most max_wait; a
// request that finds the queue full, or whose wait runs out, is refused at
// once. Light requests never pass through a limiter, so they never wait
// behind a heavy one: a waiting request holds a worker of the pool, and the
// running and waiting counts together stay well below the pool's size.
//
// limit_heavy wraps a route's handler: a refusal answers 503 "busy" with the
// message kBusyMessage and a Retry-After header, and the last heavy request
// of a burst has freed memory handed back to the system. Any thread may call any
// member.
#ifndef NORVANE_SERVER_HEAVY_LIMITER_H_
#define NORVANE_SERVER_HEAVY_LIMITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "core/thread_annotations.h"
#include "server/http_server.h"

namespace norvane {

// Two heavy requests at once. Each may hold an 8 MiB body and the rows read
// from it, a copy of the database or an export's compression buffers, and
// keeps a core busy for seconds; an office rarely has more than two people
// doing bulk work at the same moment, and two bound the peak memory at about
// twice that of one while the other workers stay free for everyone else.
inline constexpr std::size_t kMaxHeavyRunning = 2;
// Two more may wait: a second click or a colleague's export finds its turn
// instead of an error, and running plus waiting (4) leave at least half of
// the smallest worker pool (8) to light requests.
inline constexpr std::size_t kMaxHeavyWaiting = 2;
// The longest a request waits for its turn: longer than a typical export or
// import of a large ledger, short enough that a browser has not given up.
inline constexpr std::chrono::milliseconds kMaxHeavyWait{15'000};
// The units an import takes: all of them, so that it runs alone. An import
// holds the records it checked until its one write transaction commits, and
// imports wait for each other at the database's writer anyway: two at once
// would only add their memory up, and an export beside one would wait on
// nothing but the same memory.
inline constexpr std::size_t kImportUnits = kMaxHeavyRunning;
// What a refused request is told to wait before trying again.
inline constexpr int kBusyRetryAfterSeconds = 5;
inline constexpr char kBusyMessage[] = "服务器正忙，请稍后重试";

class HeavyLimiter {
 public:
  HeavyLimiter(std::size_t max_running, std::size_t max_waiting, std::chrono::milliseconds max_wait);
  HeavyLimiter(const HeavyLimiter&) = delete;
  HeavyLimiter& operator=(const HeavyLimiter&) = delete;

  // Blocks until `units` (1 to max_running) are free for the caller (true)
  // or it is refused (false). A caller given true must call release with
  // the same units once it is done; release tells whether it was the last
  // one, with none running or waiting after it.
  bool acquire(std::size_t units = 1) NORVANE_EXCLUDES(mutex_);
  bool release(std::size_t units = 1) NORVANE_EXCLUDES(mutex_);

  std::size_t running() const NORVANE_EXCLUDES(mutex_);  // units taken
  std::size_t waiting() const NORVANE_EXCLUDES(mutex_);

 private:
  // Whether the waiting ticket is first in line and its units are free.
  bool is_turn_of(std::uint64_t ticket, std::size_t units) const NORVANE_REQUIRES(mutex_);

  const std::size_t max_running_;
  const std::size_t max_waiting_;
  const std::chrono::milliseconds max_wait_;
  mutable Mutex mutex_;
  CondVar turn_;  // signalled when a request ends or gives up
  std::size_t running_ NORVANE_GUARDED_BY(mutex_) = 0;  // units taken
  std::deque<std::uint64_t> queue_ NORVANE_GUARDED_BY(mutex_);  // waiting tickets in arrival order
  std::uint64_t next_ticket_ NORVANE_GUARDED_BY(mutex_) = 0;
};

// The handler run under the limiter, taking `units`; refused: Retry-After
// and AppError "busy" (503).
HttpServer::Handler limit_heavy(std::shared_ptr<HeavyLimiter> limiter, HttpServer::Handler handler,
                                std::size_t units = 1);

}  // namespace norvane

#endif  // NORVANE_SERVER_HEAVY_LIMITER_H_
