// The admission of heavy requests: the units taken, the waiting requests in
// arrival order and, per holder, what it runs and what it waits for.
#include "server/heavy_limiter.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/error.h"

namespace norvane {

HeavyLimiter::HeavyLimiter(std::size_t max_running, std::size_t max_waiting, std::chrono::milliseconds max_wait)
    : max_running_(max_running), max_waiting_(max_waiting), max_wait_(max_wait) {}

bool HeavyLimiter::holder_may_run(std::size_t holder_running, std::size_t units) const {
  // A holder alone may take every unit only with one request (an import).
  return holder_running == 0 || holder_running + units < max_running_;
}

HeavyLimiter::Waiter* HeavyLimiter::next_in_turn() {
  Waiter* best = nullptr;
  std::size_t best_running = 0;
  for (Waiter* w : queue_) {
    const std::size_t holder_running = holders_[w->holder].running;
    if (!holder_may_run(holder_running, w->units)) continue;
    if (best == nullptr) {
      best = w;
      best_running = holder_running;
      continue;
    }
    // The queue is in arrival order, so the first of equals stays.
    const bool more_urgent = w->turn == HeavyTurn::kUrgent && best->turn != HeavyTurn::kUrgent;
    const bool same_urgency = w->turn == best->turn;
    if (more_urgent || (same_urgency && holder_running < best_running)) {
      best = w;
      best_running = holder_running;
    }
  }
  return best;
}

void HeavyLimiter::start(const std::string& holder, std::size_t units) {
  running_ += units;
  holders_[holder].running += units;
}

void HeavyLimiter::leave_queue(Waiter* waiter) {
  queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
  --holders_[waiter->holder].waiting;
}

void HeavyLimiter::forget_if_idle(const std::string& holder) {
  auto it = holders_.find(holder);
  if (it != holders_.end() && it->second.running == 0 && it->second.waiting == 0) holders_.erase(it);
}

void HeavyLimiter::admit_waiting() {
  bool admitted = false;
  for (;;) {
    Waiter* next = next_in_turn();
    // The one in turn keeps it until its units are free.
    if (next == nullptr || running_ + next->units > max_running_) break;
    leave_queue(next);
    start(next->holder, next->units);
    next->admitted = true;
    admitted = true;
  }
  if (admitted) turn_.notify_all();
}

bool HeavyLimiter::acquire(const std::string& holder, std::size_t units, HeavyTurn turn) {
  units = std::clamp<std::size_t>(units, 1, max_running_);
  MutexLock lock(mutex_);
  Waiter self{next_ticket_++, holder, units, turn};
  Holder& mine = holders_[holder];
  // A holder keeps at least one waiting place for the others.
  const std::size_t holder_waiting_cap = max_waiting_ > 1 ? max_waiting_ - 1 : 1;
  if (mine.waiting >= holder_waiting_cap) {
    forget_if_idle(holder);
    return false;
  }
  if (queue_.size() >= max_waiting_) {
    // An urgent request takes the place of the latest one that is not.
    auto victim = std::find_if(queue_.rbegin(), queue_.rend(), [](const Waiter* w) { return w->turn != HeavyTurn::kUrgent; });
    if (turn != HeavyTurn::kUrgent || victim == queue_.rend()) {
      forget_if_idle(holder);
      return false;
    }
    Waiter* evicted = *victim;
    leave_queue(evicted);
    evicted->evicted = true;
    forget_if_idle(evicted->holder);
    turn_.notify_all();
  }
  queue_.push_back(&self);
  ++holders_[holder].waiting;
  admit_waiting();
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  while (!self.admitted && !self.evicted) {
    if (!turn_.wait_until(lock, deadline)) break;
  }
  // A turn that came with the deadline still counts.
  if (self.admitted) return true;
  if (!self.evicted) {
    leave_queue(&self);
    // The one in turn may have been held back by this one's place.
    admit_waiting();
  }
  forget_if_idle(holder);
  return false;
}

bool HeavyLimiter::release(const std::string& holder, std::size_t units) {
  units = std::clamp<std::size_t>(units, 1, max_running_);
  MutexLock lock(mutex_);
  running_ -= units;
  holders_[holder].running -= units;
  forget_if_idle(holder);
  admit_waiting();
  return running_ == 0 && queue_.empty();
}

std::size_t HeavyLimiter::running() const {
  MutexLock lock(mutex_);
  return running_;
}

std::size_t HeavyLimiter::waiting() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

namespace {

[[noreturn]] void refuse_busy(HttpResponse& res) {
  res.set_header("Retry-After", std::to_string(kBusyRetryAfterSeconds));
  throw AppError(err::kBusy, kBusyMessage);
}

}  // namespace

HttpServer::Handler limit_heavy(std::shared_ptr<HeavyLimiter> limiter, HeavyHolderOf holder_of,
                                HttpServer::Handler handler, std::size_t units, HeavyTurn turn) {
  return [limiter = std::move(limiter), holder_of = std::move(holder_of), handler = std::move(handler), units,
          turn](const HttpRequest& req, HttpResponse& res) {
    const std::string holder = holder_of(req);
    if (!limiter->acquire(holder, units, turn)) refuse_busy(res);
    // The last heavy request of a burst has the memory freed by all of them
    // handed back to the system: their buffers are large but short-lived,
    // and the allocator would otherwise keep them for good. The transport's
    // deferred trim does it once the exchanges pause, not on this worker
    // before the answer, since the trim holds up every allocation.
    struct Release {
      HeavyLimiter& limiter;
      const std::string& holder;
      HttpResponse& res;
      std::size_t units;
      ~Release() {
        if (limiter.release(holder, units)) res.release_memory_after = true;
      }
    } release{*limiter, holder, res, units};
    handler(req, res);
  };
}

}  // namespace norvane
