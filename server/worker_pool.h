// The worker threads of the HTTP transport, shared between the holders of
// the tasks posted to them.
//
// Contract. A holder is a text naming whom a task is run for (the transport
// uses request_holder: an account, or a client address). A thread that
// frees takes the oldest waiting task of the holder that has the fewest
// tasks running at that moment, and among holders with as few, the oldest
// waiting task of all. So a holder's tasks run in their order of posting,
// and one holder posting many tasks at once takes only the threads that no
// other holder asks for: another holder's task waits for the next thread
// that frees, not behind the first holder's queue.
//
// A few threads (`kept`, given at the start, at most half of them) are kept
// for holders that run little: a holder running r tasks starts another only
// while more than min(r, kept) threads would stay idle. So a holder that
// runs nothing starts on any idle thread, and one holder, however many tasks
// it posts, never runs more than count - kept of them: someone who asks
// while it floods the pool starts at once, without waiting for one of its
// tasks to end. (With more than half kept, a holder alone would go on to
// half the threads, rounded up, more than count - kept, its threshold r
// staying below kept until then: start refuses that.) The threshold grows
// with r, so among the waiting holders the first in turn is always the
// first allowed to start. No task is ever refused; a task waits as long as
// no thread may take it, as in a plain queue; the number of threads stays
// `count`.
//
// Threads: start once, then post and continue_as from any thread;
// stop_and_join runs what is queued (the kept threads too), ends the
// threads and returns when they have ended (not from one of them), and the
// destructor does the same for a pool that was not stopped. The pool's own
// lock is held only for its bookkeeping, never while a task runs.
#ifndef NORVANE_SERVER_WORKER_POOL_H_
#define NORVANE_SERVER_WORKER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/thread_annotations.h"

namespace norvane {

class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops and joins as stop_and_join does, unless that was called; so that
  // a pool left behind by an exception ends its threads instead of taking
  // the process down with them. Not from one of the pool's threads.
  ~WorkerPool();

  // `count` threads, `kept` of them for holders that run little, as the
  // contract says. Throws std::invalid_argument, starting nothing, when
  // count is 0 or kept is more than count / 2, where the contract's bound
  // would not hold.
  void start(std::size_t count, std::size_t kept) NORVANE_EXCLUDES(mutex_);
  void post(const std::string& holder, std::function<void()> task) NORVANE_EXCLUDES(mutex_);
  // Called by a task on one of the pool's threads: the task goes on in
  // `holder`'s turn. False, and nothing changes, when the calling thread,
  // freed now, would take a waiting task before a new one of `holder`'s (a
  // new task loses ties), or would not be allowed to start `holder`'s: the
  // caller then posts the rest of its work. Otherwise true, and the thread
  // counts for `holder` from now on, sparing the hand-over to another
  // thread that a post would cost. False off the pool's threads.
  bool continue_as(const std::string& holder) NORVANE_EXCLUDES(mutex_);
  // The tasks posted and not yet taken by a thread.
  std::size_t waiting() const NORVANE_EXCLUDES(mutex_);
  // The threads running no task. A thread whose task ends takes its next
  // one in the same step, so it is never seen idle while a waiting task may
  // start on it (an idle thread that a post wakes is, until it takes it).
  std::size_t idle() const NORVANE_EXCLUDES(mutex_);
  void stop_and_join() NORVANE_EXCLUDES(mutex_);

 private:
  struct Queued {
    std::uint64_t ticket;
    std::function<void()> task;
  };
  struct Holder {
    const std::string* key = nullptr;  // its own key in holders_
    std::size_t running = 0;
    std::deque<Queued> queued;
  };
  // A holder with queued tasks, by the order in which it gets the next
  // thread: fewest running first, then its oldest task's ticket.
  using Turn = std::tuple<std::size_t, std::uint64_t, Holder*>;

  static Turn turn_of(Holder& h) { return {h.running, h.queued.front().ticket, &h}; }
  // Whether a holder running `running` tasks may start one more on one of
  // `idle` threads.
  bool may_start(std::size_t running, std::size_t idle) const NORVANE_REQUIRES(mutex_);
  // Whether a thread that is idle now may take the first waiting task.
  bool next_may_start() const NORVANE_REQUIRES(mutex_);
  // The holder whose turn the calling thread's task runs in; null off the
  // pool's threads and between tasks. Only its own thread touches it; the
  // holder it points to stays in holders_ while it runs.
  static Holder*& current_holder();

  Holder& holder_of(const std::string& key) NORVANE_REQUIRES(mutex_);
  void forget_if_idle(Holder& h) NORVANE_REQUIRES(mutex_);
  // A change of the running count moves the holder among those waiting.
  void started_one(Holder& h) NORVANE_REQUIRES(mutex_);
  void finished_one(Holder& h) NORVANE_REQUIRES(mutex_);
  void run() NORVANE_EXCLUDES(mutex_);

  mutable Mutex mutex_;
  // Signalled when a post or a running task's change of holder lets the
  // first waiting task start on an idle thread, and when the pool stops;
  // never for a task that may not start yet (a thread whose task ends looks
  // again itself).
  CondVar ready_;
  // Only holders with tasks running or queued, so the table never holds
  // more entries than tasks.
  std::map<std::string, Holder> holders_ NORVANE_GUARDED_BY(mutex_);
  std::set<Turn> ready_holders_ NORVANE_GUARDED_BY(mutex_);
  std::uint64_t next_ticket_ NORVANE_GUARDED_BY(mutex_) = 0;
  std::size_t count_ NORVANE_GUARDED_BY(mutex_) = 0;
  std::size_t kept_ NORVANE_GUARDED_BY(mutex_) = 0;
  // Tasks running, all holders together: the idle threads are count_ less it.
  std::size_t running_ NORVANE_GUARDED_BY(mutex_) = 0;
  std::size_t waiting_ NORVANE_GUARDED_BY(mutex_) = 0;
  bool stopping_ NORVANE_GUARDED_BY(mutex_) = false;
  // Touched only by start, stop_and_join and the destructor, which the
  // pool's owner calls one after the other.
  std::vector<std::thread> threads_;
};

}  // namespace norvane

#endif  // NORVANE_SERVER_WORKER_POOL_H_
