// The worker pool's order: a thread that frees serves the holder running
// the fewest tasks, each holder's tasks in their order, none refused; a
// running task goes on in another holder's turn only when no waiting task
// comes first; and the threads kept for holders that run little are taken
// by nobody else. Tasks are posted while every thread is held, so the order
// they start in is the pool's alone. A test that fails part way still lets
// its held tasks go and ends the pool's threads (HeldPool), so the tests
// after it run.
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/held_work.h"

namespace norvane {
namespace {

using testing::HeldWork;

constexpr auto kPoll = std::chrono::milliseconds(2);

// A task that notes its start in `work` under `name`, held there if `held`.
std::function<void()> noting(HeldWork& work, const std::string& name, bool held = false) {
  return [&work, name, held] { work.start(name, held); };
}

// Posts a held task of `holder` noted under `name`, and waits until it has
// started; false when it never did.
bool hold(WorkerPool& pool, HeldWork& work, const std::string& holder, const std::string& name) {
  const std::size_t before = work.started().size();
  pool.post(holder, noting(work, name, true));
  return work.wait_started(before + 1);
}

// A pool and the works its tasks note their start in: `tasks`, and `apart`
// for a task that a test lets go on its own. However a test ends, every held
// task is let go before the pool, the member destroyed first, stops and
// joins its threads.
struct HeldPool {
  ~HeldPool() {
    tasks.let_all_go();
    apart.let_all_go();
  }

  HeldWork tasks;
  HeldWork apart;
  WorkerPool pool;
};

// Waits until `reached` holds; false when it never did within the bound.
bool wait_until(const std::function<bool()>& reached) {
  const auto deadline = std::chrono::steady_clock::now() + HeldWork::kBound;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

TEST(WorkerPoolTest, AFreedThreadServesTheHolderRunningFewestAndEachHolderInOrder) {
  HeldPool p;
  p.pool.start(2, 0);
  // The busy client holds both threads and queues more; then two others.
  // One after the other, so that they start in their order.
  ASSERT_TRUE(hold(p.pool, p.tasks, "busy", "busy 1"));
  ASSERT_TRUE(hold(p.pool, p.tasks, "busy", "busy 2"));
  for (const char* name : {"busy 3", "busy 4", "busy 5"}) p.pool.post("busy", noting(p.tasks, name));
  p.pool.post("clerk", noting(p.tasks, "clerk 1"));
  p.pool.post("office", noting(p.tasks, "office 1"));
  p.pool.post("clerk", noting(p.tasks, "clerk 2"));

  // One thread frees: while "busy" still runs one, the others go first,
  // the older task among holders running as few; then the rest in turn.
  p.tasks.let_go(1);
  ASSERT_TRUE(p.tasks.wait_started(8));
  EXPECT_EQ(p.tasks.started(), (std::vector<std::string>{"busy 1", "busy 2", "clerk 1", "office 1", "clerk 2",
                                                          "busy 3", "busy 4", "busy 5"}));
}

TEST(WorkerPoolTest, ARunningTaskGoesOnInAnotherTurnOnlyWhenNoWaitingTaskComesFirst) {
  const struct {
    const char* label;
    const char* waiting_holder;  // of a task queued while the task decides; "" for none
    bool goes_on;
    std::size_t kept = 0;
    std::size_t account_running = 0;  // tasks of "account" running already
  } cases[] = {
      {"nothing waits", "", true},
      // As few running as "account" would, and older: it goes first.
      {"another holder waits", "other", false},
      {"the account's own older task waits", "account", false},
      {"a holder running more waits", "busy", true},
      // The thread would be the one kept for others: 2 of 4 running for
      // "account" already, where 1 is kept.
      {"the account runs every thread it may take", "", false, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the pool: the deciding task uses them until the pool
    // has joined it.
    std::mutex mutex;
    std::condition_variable decided_cv;
    bool may_decide = false;
    int decided = -1;
    HeldPool p;
    p.pool.start(2 + c.account_running, c.kept);
    ASSERT_TRUE(hold(p.pool, p.tasks, "busy", "busy's"));
    for (std::size_t i = 0; i < c.account_running; ++i) {
      ASSERT_TRUE(hold(p.pool, p.tasks, "account", "account's"));
    }
    p.pool.post("address", [&] {
      std::unique_lock lock(mutex);
      decided_cv.wait(lock, [&] { return may_decide; });
      decided = p.pool.continue_as("account") ? 1 : 0;
      decided_cv.notify_all();
    });
    std::string waiting = c.waiting_holder;
    if (!waiting.empty()) p.pool.post(waiting, noting(p.tasks, "waiting"));
    {
      std::unique_lock lock(mutex);
      may_decide = true;
      decided_cv.notify_all();
      ASSERT_TRUE(decided_cv.wait_for(lock, HeldWork::kBound, [&] { return decided >= 0; }));
    }
    EXPECT_EQ(decided == 1, c.goes_on);
  }
  WorkerPool idle;
  EXPECT_FALSE(idle.continue_as("account")) << "off the pool's threads";
}

// The holder a task leaves by going on in another's turn runs one task
// fewer, which may let its waiting task start: it starts at once on a
// thread that sat idle, not only when some task ends or another post
// arrives. Two threads, one kept: the address's second task waits while it
// runs one, and may start once it runs none.
TEST(WorkerPoolTest, ATaskGoingOnInAnotherTurnLetsTheTaskWaitingBehindItStart) {
  HeldPool p;
  p.pool.start(2, 1);
  p.pool.post("address", [&p] {
    p.apart.start("address's", true);
    // Held in its new turn until the test ends, so that no task ends and
    // nothing is posted while the waiting one should start.
    p.tasks.start(p.pool.continue_as("account") ? "account's" : "still address's", true);
  });
  ASSERT_TRUE(p.apart.wait_started(1));
  p.pool.post("address", noting(p.tasks, "address's next"));
  ASSERT_EQ(p.pool.waiting(), 1u) << "the address's second task started beside its first";

  p.apart.let_go(1);
  ASSERT_TRUE(p.tasks.wait_started(2)) << "the address's waiting task never started on the idle thread";
  std::vector<std::string> started = p.tasks.started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"account's", "address's next"}));
}

// A thread kept for those who run little stays idle beside waiting tasks
// of holders that run their share, and a newcomer's task starts on it at
// once, none of their tasks having ended. A holder's threshold grows with
// what it runs, up to the kept: a light user's next request may start
// beside its first where it leaves as many idle as it runs. While the
// holders' next tasks are posted, the last thread running is held apart by
// another holder; its task then ends, so the pool alone decides whether a
// waiting task may take it.
TEST(WorkerPoolTest, ANewcomerStartsWhileHoldersRunEveryThreadTheyMayTake) {
  const struct {
    const char* label;
    std::size_t threads;
    std::size_t kept;
    // Tasks running of "busy" and of "light" (a user with a page's few
    // requests); one more thread runs another holder's, the rest are idle.
    std::size_t busy;
    std::size_t light;
    bool light_next_starts;  // on the thread that frees
  } cases[] = {
      {"one holder runs all but the kept", 4, 1, 3, 0, false},
      // "light", running 1 where 2 are kept, does not take the last.
      {"a light holder leaves as many idle as it runs", 4, 2, 2, 1, false},
      // Two idle, two kept: "light" may run a second, "busy" no third.
      {"a light holder runs two where two would stay idle", 5, 2, 2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HeldPool p;
    p.pool.start(c.threads, c.kept);
    for (const auto& [holder, count] : {std::pair{"busy", c.busy}, std::pair{"light", c.light}}) {
      for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(hold(p.pool, p.tasks, holder, holder));
    }
    const std::size_t started = c.busy + c.light;
    ASSERT_TRUE(hold(p.pool, p.apart, "other", "other"));
    std::size_t queued = 0;
    for (const char* name : {"busy next", "busy last"}) {
      p.pool.post("busy", noting(p.tasks, name, true));
      ++queued;
    }
    if (c.light > 0) {
      p.pool.post("light", noting(p.tasks, "light next", true));
      ++queued;
    }
    ASSERT_EQ(p.pool.waiting(), queued) << "a task started before the other holder's ended";
    // The thread that ended decides at once: it stays idle, or a waiting
    // task starts on it.
    const std::size_t idle_after = c.threads - started;
    p.apart.let_all_go();
    ASSERT_TRUE(wait_until([&] { return p.pool.idle() == idle_after || p.tasks.started().size() > started; }));
    const std::size_t running = started + (c.light_next_starts ? 1 : 0);
    ASSERT_EQ(p.tasks.started().size(), running)
        << (c.light_next_starts ? "the light holder's next waited beside idle threads"
                                : "a waiting task took the thread kept for others");
    if (c.light_next_starts) {
      EXPECT_EQ(p.tasks.started().back(), "light next");
      --queued;
    }

    p.pool.post("newcomer", noting(p.tasks, "newcomer"));
    ASSERT_TRUE(p.tasks.wait_started(running + 1));
    EXPECT_EQ(p.tasks.started().back(), "newcomer");
    // Every task waiting runs as the holders' tasks end.
    p.tasks.let_all_go();
    EXPECT_TRUE(p.tasks.wait_started(running + 1 + queued));
  }
}

// What one holder runs is bounded by count - kept only while kept is at
// most half the threads (the test above shows the bound there): start
// refuses more, and a pool of no threads, which would run nothing.
TEST(WorkerPoolTest, StartKeepsAtMostHalfTheThreads) {
  const struct {
    std::size_t count;
    std::size_t kept;
    bool accepted;
  } cases[] = {
      {1, 0, true}, {4, 2, true}, {5, 2, true}, {4, 3, false}, {5, 3, false}, {2, 2, false}, {0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kept) + " of " + std::to_string(c.count) + " kept");
    WorkerPool pool;
    if (!c.accepted) {
      EXPECT_THROW(pool.start(c.count, c.kept), std::invalid_argument);
      EXPECT_EQ(pool.idle(), 0u) << "a refused start started threads";
      continue;
    }
    pool.start(c.count, c.kept);
    EXPECT_EQ(pool.idle(), c.count);
  }
}

// Stopping, or destroying a pool not stopped (as an exception or a failed
// assertion leaves one), runs every queued task and ends the threads.
TEST(WorkerPoolTest, StoppingOrDestroyingRunsWhatIsQueued) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stop_and_join" : "destroyed");
    HeldWork tasks;
    {
      WorkerPool pool;
      pool.start(1, 0);
      ASSERT_TRUE(hold(pool, tasks, "a", "held"));
      for (const char* name : {"a 2", "b 1", "a 3"}) pool.post(name[0] == 'a' ? "a" : "b", noting(tasks, name));
      tasks.let_go(1);
      if (stopped) pool.stop_and_join();
    }
    EXPECT_EQ(tasks.started(), (std::vector<std::string>{"held", "a 2", "b 1", "a 3"}));
  }
}

}  // namespace
}  // namespace norvane
