// The worker threads' bookkeeping: per holder, its running count and its
// queue; an ordered set of the holders with queued tasks, by turn; and the
// tasks running in all, from which the idle threads follow.
#include "server/worker_pool.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace norvane {

WorkerPool::~WorkerPool() { stop_and_join(); }

void WorkerPool::start(std::size_t count, std::size_t kept) {
  if (count == 0 || kept > count / 2) {
    throw std::invalid_argument("WorkerPool: " + std::to_string(kept) + " of " + std::to_string(count) +
                                " threads kept");
  }
  {
    MutexLock lock(mutex_);
    count_ = count;
    kept_ = kept;
  }
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

void WorkerPool::post(const std::string& holder, std::function<void()> task) {
  bool may_start = false;
  {
    MutexLock lock(mutex_);
    Holder& h = holder_of(holder);
    h.queued.push_back({next_ticket_++, std::move(task)});
    ++waiting_;
    if (h.queued.size() == 1) ready_holders_.insert(turn_of(h));
    may_start = next_may_start();
  }
  // A task that may not start yet wakes nobody: a thread asleep could not
  // take it, and the thread whose task ends first looks again itself.
  if (may_start) ready_.notify_one();
}

bool WorkerPool::continue_as(const std::string& holder) {
  Holder*& current = current_holder();
  MutexLock lock(mutex_);
  if (current == nullptr) return false;
  if (*current->key == holder) return true;
  Holder& next = holder_of(holder);
  // The calling thread counts as idle here: the question is what it would
  // take if it freed now.
  const std::size_t idle = count_ - running_ + 1;
  const bool waiting_first = !ready_holders_.empty() && std::get<0>(*ready_holders_.begin()) <= next.running;
  if (waiting_first || !may_start(next.running, idle)) {
    forget_if_idle(next);
    return false;
  }
  finished_one(*current);
  started_one(next);
  current = &next;
  // The holder left behind runs one task fewer, so a task of it that waits
  // may start now on an idle thread.
  if (next_may_start()) ready_.notify_one();
  return true;
}

std::size_t WorkerPool::waiting() const {
  MutexLock lock(mutex_);
  return waiting_;
}

std::size_t WorkerPool::idle() const {
  MutexLock lock(mutex_);
  return count_ - running_;
}

void WorkerPool::stop_and_join() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

bool WorkerPool::may_start(std::size_t running, std::size_t idle) const {
  return idle > std::min(running, kept_);
}

bool WorkerPool::next_may_start() const {
  if (ready_holders_.empty()) return false;
  // Stopping, every queued task runs, on any thread.
  return stopping_ || may_start(std::get<0>(*ready_holders_.begin()), count_ - running_);
}

WorkerPool::Holder*& WorkerPool::current_holder() {
  thread_local Holder* holder = nullptr;
  return holder;
}

WorkerPool::Holder& WorkerPool::holder_of(const std::string& key) {
  auto it = holders_.try_emplace(key).first;
  it->second.key = &it->first;
  return it->second;
}

void WorkerPool::forget_if_idle(Holder& h) {
  if (h.running == 0 && h.queued.empty()) holders_.erase(holders_.find(*h.key));
}

void WorkerPool::started_one(Holder& h) {
  if (!h.queued.empty()) ready_holders_.erase(turn_of(h));
  ++h.running;
  ++running_;
  if (!h.queued.empty()) ready_holders_.insert(turn_of(h));
}

void WorkerPool::finished_one(Holder& h) {
  if (!h.queued.empty()) ready_holders_.erase(turn_of(h));
  --h.running;
  --running_;
  if (!h.queued.empty()) ready_holders_.insert(turn_of(h));
  forget_if_idle(h);
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mutex_);
      // The end of the task this thread ran is counted in the same hold of
      // the lock as the choice of its next one, so that nobody sees the
      // thread idle while a task it is allowed to take waits.
      if (current_holder() != nullptr) {
        finished_one(*current_holder());
        current_holder() = nullptr;
      }
      // A thread that finds the first waiting task not allowed to start
      // sleeps: only a task's end or a change of holder allows it, and the
      // thread whose task ends looks again itself.
      while (!stopping_ && !next_may_start()) ready_.wait(lock);
      if (ready_holders_.empty()) return;
      Holder* holder = std::get<Holder*>(*ready_holders_.begin());
      ready_holders_.erase(ready_holders_.begin());
      task = std::move(holder->queued.front().task);
      holder->queued.pop_front();
      --waiting_;
      ++holder->running;
      ++running_;
      if (!holder->queued.empty()) ready_holders_.insert(turn_of(*holder));
      current_holder() = holder;
    }
    task();
    // Its captures (a connection, a work guard of the loop) go before the
    // holder's count drops, as they would with the task's end.
    task = nullptr;
  }
}

}  // namespace norvane
