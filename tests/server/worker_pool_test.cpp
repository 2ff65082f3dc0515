// The worker pool's order: a thread that frees serves the holder running
// the fewest tasks, each holder's tasks in their order, none refused; a
// running task goes on in another holder's turn only when no waiting task
// comes first; and the threads kept for holders that run little are taken
// by nobody else. Tasks are posted while every thread is held, so the order
// they start in is the pool's alone.
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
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
  WorkerPool pool;
  HeldWork tasks;
  pool.start(2, 0);
  // The busy client holds both threads and queues more; then two others.
  // One after the other, so that they start in their order.
  ASSERT_TRUE(hold(pool, tasks, "busy", "busy 1"));
  ASSERT_TRUE(hold(pool, tasks, "busy", "busy 2"));
  for (const char* name : {"busy 3", "busy 4", "busy 5"}) pool.post("busy", noting(tasks, name));
  pool.post("clerk", noting(tasks, "clerk 1"));
  pool.post("office", noting(tasks, "office 1"));
  pool.post("clerk", noting(tasks, "clerk 2"));

  // One thread frees: while "busy" still runs one, the others go first,
  // the older task among holders running as few; then the rest in turn.
  tasks.let_go(1);
  ASSERT_TRUE(tasks.wait_started(8));
  EXPECT_EQ(tasks.started(), (std::vector<std::string>{"busy 1", "busy 2", "clerk 1", "office 1", "clerk 2", "busy 3",
                                                        "busy 4", "busy 5"}));
  tasks.let_go(1);
  pool.stop_and_join();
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
    WorkerPool pool;
    HeldWork tasks;
    pool.start(2 + c.account_running, c.kept);
    ASSERT_TRUE(hold(pool, tasks, "busy", "busy's"));
    for (std::size_t i = 0; i < c.account_running; ++i) ASSERT_TRUE(hold(pool, tasks, "account", "account's"));
    std::mutex mutex;
    std::condition_variable decided_cv;
    bool may_decide = false;
    int decided = -1;
    pool.post("address", [&] {
      std::unique_lock lock(mutex);
      decided_cv.wait(lock, [&] { return may_decide; });
      decided = pool.continue_as("account") ? 1 : 0;
      decided_cv.notify_all();
    });
    std::string waiting = c.waiting_holder;
    if (!waiting.empty()) pool.post(waiting, noting(tasks, "waiting"));
    {
      std::unique_lock lock(mutex);
      may_decide = true;
      decided_cv.notify_all();
      ASSERT_TRUE(decided_cv.wait_for(lock, HeldWork::kBound, [&] { return decided >= 0; }));
    }
    EXPECT_EQ(decided == 1, c.goes_on);
    tasks.let_all_go();
    pool.stop_and_join();
  }
  WorkerPool idle;
  EXPECT_FALSE(idle.continue_as("account")) << "off the pool's threads";
}

// A thread kept for those who run little stays idle beside waiting tasks
// of holders that run their share, and a newcomer's task starts on it at
// once, none of their tasks having ended. While the holders' next tasks
// are posted, the last thread is held by another holder; its task then
// ends, so the pool alone decides whether a waiting task may take it.
TEST(WorkerPoolTest, ANewcomerStartsWhileHoldersRunEveryThreadTheyMayTake) {
  constexpr std::size_t kThreads = 4;
  const struct {
    const char* label;
    std::size_t kept;
    // Tasks running of "busy" and of "light" (a user with a page's few
    // requests); the last thread runs another holder's.
    std::size_t busy;
    std::size_t light;
  } cases[] = {
      {"one holder runs all but the kept", 1, kThreads - 1, 0},
      // A holder leaves as many threads idle as it runs, up to the kept:
      // "light", running 1 where 2 are kept, does not take the last.
      {"a light holder where two are kept", 2, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.busy + c.light + 1, kThreads) << "the last thread is the other holder's";
    WorkerPool pool;
    HeldWork tasks;
    HeldWork last;
    pool.start(kThreads, c.kept);
    for (const auto& [holder, count] : {std::pair{"busy", c.busy}, std::pair{"light", c.light}}) {
      for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(hold(pool, tasks, holder, holder));
    }
    const std::size_t started = c.busy + c.light;
    ASSERT_TRUE(hold(pool, last, "other", "other"));
    std::size_t queued = 0;
    for (const char* name : {"busy next", "busy last"}) {
      pool.post("busy", noting(tasks, name, true));
      ++queued;
    }
    if (c.light > 0) {
      pool.post("light", noting(tasks, "light next", true));
      ++queued;
    }
    // The thread that ended decides at once: it stays idle, or a waiting
    // task starts on it.
    last.let_all_go();
    ASSERT_TRUE(wait_until([&] { return pool.idle() == 1 || tasks.started().size() > started; }));
    ASSERT_EQ(tasks.started().size(), started) << "a waiting task took the thread kept for others";

    pool.post("newcomer", noting(tasks, "newcomer"));
    ASSERT_TRUE(tasks.wait_started(started + 1));
    EXPECT_EQ(tasks.started().back(), "newcomer");
    // Every task waiting runs as the holders' tasks end.
    tasks.let_all_go();
    EXPECT_TRUE(tasks.wait_started(started + 1 + queued));
    pool.stop_and_join();
  }
}

TEST(WorkerPoolTest, StoppingRunsWhatIsQueued) {
  WorkerPool pool;
  HeldWork tasks;
  pool.start(1, 0);
  ASSERT_TRUE(hold(pool, tasks, "a", "held"));
  for (const char* name : {"a 2", "b 1", "a 3"}) pool.post(name[0] == 'a' ? "a" : "b", noting(tasks, name));
  tasks.let_go(1);
  pool.stop_and_join();
  EXPECT_EQ(tasks.started(), (std::vector<std::string>{"held", "a 2", "b 1", "a 3"}));
}

}  // namespace
}  // namespace norvane
