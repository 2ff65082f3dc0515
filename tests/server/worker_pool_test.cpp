// The worker pool's order: a thread that frees serves the holder running
// the fewest tasks, each holder's tasks in their order, none refused; and a
// running task goes on in another holder's turn only when no waiting task
// comes first. Tasks are posted while every thread is held, so the order
// they start in is the pool's alone.
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/held_work.h"

namespace norvane {
namespace {

using testing::HeldWork;

// A task that notes its start in `work` under `name`, held there if `held`.
std::function<void()> noting(HeldWork& work, const std::string& name, bool held = false) {
  return [&work, name, held] { work.start(name, held); };
}

TEST(WorkerPoolTest, AFreedThreadServesTheHolderRunningFewestAndEachHolderInOrder) {
  WorkerPool pool;
  HeldWork tasks;
  pool.start(2);
  // The busy client holds both threads and queues more; then two others.
  // One after the other, so that they start in their order.
  pool.post("busy", noting(tasks, "busy 1", true));
  ASSERT_TRUE(tasks.wait_started(1));
  pool.post("busy", noting(tasks, "busy 2", true));
  ASSERT_TRUE(tasks.wait_started(2));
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
  } cases[] = {
      {"nothing waits", "", true},
      // As few running as "account" would, and older: it goes first.
      {"another holder waits", "other", false},
      {"the account's own older task waits", "account", false},
      {"a holder running more waits", "busy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkerPool pool;
    HeldWork tasks;
    pool.start(2);
    pool.post("busy", noting(tasks, "busy's", true));
    ASSERT_TRUE(tasks.wait_started(1));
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
    tasks.let_go(1);
    pool.stop_and_join();
  }
  WorkerPool idle;
  EXPECT_FALSE(idle.continue_as("account")) << "off the pool's threads";
}

TEST(WorkerPoolTest, StoppingRunsWhatIsQueued) {
  WorkerPool pool;
  HeldWork tasks;
  pool.start(1);
  pool.post("a", noting(tasks, "held", true));
  ASSERT_TRUE(tasks.wait_started(1));
  for (const char* name : {"a 2", "b 1", "a 3"}) pool.post(name[0] == 'a' ? "a" : "b", noting(tasks, name));
  tasks.let_go(1);
  pool.stop_and_join();
  EXPECT_EQ(tasks.started(), (std::vector<std::string>{"held", "a 2", "b 1", "a 3"}));
}

}  // namespace
}  // namespace norvane
