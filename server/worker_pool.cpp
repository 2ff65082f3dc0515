// The worker threads' bookkeeping: per holder, its running count and its
// queue; an ordered set of the holders with queued tasks, by turn.
#include "server/worker_pool.h"

#include <utility>

namespace norvane {

void WorkerPool::start(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

void WorkerPool::post(const std::string& holder, std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    Holder& h = holder_of(holder);
    h.queued.push_back({next_ticket_++, std::move(task)});
    ++waiting_;
    if (h.queued.size() == 1) ready_holders_.insert(turn_of(h));
  }
  ready_.notify_one();
}

bool WorkerPool::continue_as(const std::string& holder) {
  Holder*& current = current_holder();
  MutexLock lock(mutex_);
  if (current == nullptr) return false;
  if (*current->key == holder) return true;
  Holder& next = holder_of(holder);
  if (!ready_holders_.empty() && std::get<0>(*ready_holders_.begin()) <= next.running) {
    forget_if_idle(next);
    return false;
  }
  finished_one(*current);
  started_one(next);
  current = &next;
  return true;
}

std::size_t WorkerPool::waiting() const {
  MutexLock lock(mutex_);
  return waiting_;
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
  if (!h.queued.empty()) ready_holders_.insert(turn_of(h));
}

void WorkerPool::finished_one(Holder& h) {
  if (!h.queued.empty()) ready_holders_.erase(turn_of(h));
  --h.running;
  if (!h.queued.empty()) ready_holders_.insert(turn_of(h));
  forget_if_idle(h);
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && ready_holders_.empty()) ready_.wait(lock);
      if (ready_holders_.empty()) return;
      Holder* holder = std::get<Holder*>(*ready_holders_.begin());
      ready_holders_.erase(ready_holders_.begin());
      task = std::move(holder->queued.front().task);
      holder->queued.pop_front();
      --waiting_;
      ++holder->running;
      if (!holder->queued.empty()) ready_holders_.insert(turn_of(*holder));
      current_holder() = holder;
    }
    task();
    // Its captures (a connection, a work guard of the loop) go before the
    // holder's count drops, as they would with the task's end.
    task = nullptr;
    MutexLock lock(mutex_);
    finished_one(*current_holder());
    current_holder() = nullptr;
  }
}

}  // namespace norvane
