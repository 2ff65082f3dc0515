// Admission of the heavy requests: those that may hold tens of MiB or a
// core for seconds (import, export, template, print cards, backup, restore,
// logo upload).
//
// Contract: at most max_running units of heavy work run at once, a request
// taking one unit or, for an import, kImportUnits; up to max_waiting more
// wait, each for at most max_wait; a request that finds no waiting place,
// or whose wait runs out, is refused at once. Light requests never pass
// through a limiter, so they never wait behind a heavy one: a waiting
// request holds a worker of the pool, and the running and waiting counts
// together stay well below the pool's size.
//
// The places are shared between holders (a signed-in account, or a client
// address for a request without one), so that one holder looping requests
// on many connections cannot shut everyone else out:
//  - a holder runs one request at a time unless a single request of it
//    leaves a unit free for the others (with two units: one at a time; an
//    import, which needs every unit, runs only when its holder runs
//    nothing else);
//  - a holder never takes every waiting place: its requests beyond
//    max_waiting - 1 waiting are refused at once;
//  - an urgent request (the administrator's backup, restore and logo
//    upload) goes before every waiting request that is not urgent, and when
//    it finds the waiting places full it takes the place of the latest
//    waiting request that is not urgent, which is refused; so it waits at
//    most for the requests already running (and for urgent ones before it).
// Among the waiting requests a holder may run, urgent ones go first, then
// those whose holder runs the least, then in arrival order. A request whose
// turn comes but whose units are not all free yet (an import) keeps its turn:
// nobody overtakes it, so an import is never starved by single-unit work.
//
// limit_heavy wraps a route's handler: a refusal answers 503 "busy" with the
// message kBusyMessage and a Retry-After header, and the last heavy request
// of a burst has freed memory handed back to the system. Any thread may call
// any member.
#ifndef NORVANE_SERVER_HEAVY_LIMITER_H_
#define NORVANE_SERVER_HEAVY_LIMITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
// instead of an error. Running plus waiting (4), with the password checks'
// own 4, leave at least half of the smallest worker pool (16) to light
// requests.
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

// How a request stands in line.
enum class HeavyTurn {
  kInLine,  // in its turn among the others
  kUrgent,  // before every waiting request that is not urgent
};

class HeavyLimiter {
 public:
  HeavyLimiter(std::size_t max_running, std::size_t max_waiting, std::chrono::milliseconds max_wait);
  HeavyLimiter(const HeavyLimiter&) = delete;
  HeavyLimiter& operator=(const HeavyLimiter&) = delete;

  // Blocks until `units` (1 to max_running) are given to the holder's
  // request (true) or it is refused (false). A caller given true must call
  // release with the same holder and units once it is done; release tells
  // whether it was the last one, with none running or waiting after it.
  bool acquire(const std::string& holder, std::size_t units = 1, HeavyTurn turn = HeavyTurn::kInLine)
      NORVANE_EXCLUDES(mutex_);
  bool release(const std::string& holder, std::size_t units = 1) NORVANE_EXCLUDES(mutex_);

  std::size_t running() const NORVANE_EXCLUDES(mutex_);  // units taken
  std::size_t waiting() const NORVANE_EXCLUDES(mutex_);

 private:
  // A waiting request; it lives on its caller's stack while it waits, and
  // its fields are touched only under mutex_.
  struct Waiter {
    std::uint64_t ticket;
    std::string holder;
    std::size_t units;
    HeavyTurn turn;
    bool admitted = false;  // given its units by admit_waiting
    bool evicted = false;   // its place taken by an urgent request
  };
  struct Holder {
    std::size_t running = 0;  // units of its requests that run
    std::size_t waiting = 0;  // its requests that wait
  };

  // Whether the holder may start one more request of `units` now that
  // holder_running of its units run.
  bool holder_may_run(std::size_t holder_running, std::size_t units) const;
  // The waiting request whose turn it is, or null when none may run.
  Waiter* next_in_turn() NORVANE_REQUIRES(mutex_);
  // Gives units to waiting requests in turn while they fit.
  void admit_waiting() NORVANE_REQUIRES(mutex_);
  void start(const std::string& holder, std::size_t units) NORVANE_REQUIRES(mutex_);
  void leave_queue(Waiter* waiter) NORVANE_REQUIRES(mutex_);
  void forget_if_idle(const std::string& holder) NORVANE_REQUIRES(mutex_);

  const std::size_t max_running_;
  const std::size_t max_waiting_;
  const std::chrono::milliseconds max_wait_;
  mutable Mutex mutex_;
  CondVar turn_;  // signalled when waiting requests were admitted or evicted
  std::size_t running_ NORVANE_GUARDED_BY(mutex_) = 0;  // units taken
  std::vector<Waiter*> queue_ NORVANE_GUARDED_BY(mutex_);  // waiting requests in arrival order
  // Only holders with requests running or waiting: the table never grows
  // beyond running plus waiting entries.
  std::map<std::string, Holder> holders_ NORVANE_GUARDED_BY(mutex_);
  std::uint64_t next_ticket_ NORVANE_GUARDED_BY(mutex_) = 0;
};

// Who holds a heavy request: a key of the request's account, or of its
// client address when it has no account.
using HeavyHolderOf = std::function<std::string(const HttpRequest&)>;

// The handler run under the limiter, taking `units` for the request's
// holder; refused: Retry-After and AppError "busy" (503).
HttpServer::Handler limit_heavy(std::shared_ptr<HeavyLimiter> limiter, HeavyHolderOf holder_of,
                                HttpServer::Handler handler, std::size_t units = 1,
                                HeavyTurn turn = HeavyTurn::kInLine);

}  // namespace norvane

#endif  // NORVANE_SERVER_HEAVY_LIMITER_H_
