// Work of a test (a route's handler, a task of the worker pool) that notes
// when it starts and, when held, waits there until the test lets it go: one
// at a time, or all at once. Every wait has kBound, far beyond the slowest
// step of a loaded machine, which only a broken test reaches. Any thread
// may call any member.
#ifndef NORVANE_TESTS_SUPPORT_HELD_WORK_H_
#define NORVANE_TESTS_SUPPORT_HELD_WORK_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace norvane::testing {

class HeldWork {
 public:
  static constexpr auto kBound = std::chrono::seconds(120);

  // Notes `name` as started; when `held`, waits until let go.
  void start(const std::string& name, bool held) {
    std::unique_lock lock(mutex_);
    started_.push_back(name);
    changed_.notify_all();
    if (!held) return;
    changed_.wait_for(lock, kBound, [this] { return all_go_ || let_go_ > 0; });
    if (!all_go_ && let_go_ > 0) --let_go_;
  }
  // Lets `count` more held works go on, whichever take them first: in no
  // set order, and a work that starts after this call may take one before
  // a work held now.
  void let_go(int count) {
    std::lock_guard lock(mutex_);
    let_go_ += count;
    changed_.notify_all();
  }
  // Every held work goes on, now and from now on.
  void let_all_go() {
    std::lock_guard lock(mutex_);
    all_go_ = true;
    changed_.notify_all();
  }
  // Waits until at least `count` works have started.
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return started_.size() >= count; });
  }
  // The names noted, in the order the works started.
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // How many works had started before the first named `name` (all of them
  // when none is).
  std::size_t started_before(const std::string& name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::find(started_.begin(), started_.end(), name) - started_.begin());
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  int let_go_ = 0;
  bool all_go_ = false;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_HELD_WORK_H_
