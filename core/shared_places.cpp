// The shared places: the units taken, the waiting requests in arrival order
// and, per holder, what it runs and what it waits for.
#include "core/shared_places.h"

#include <algorithm>
#include <string>

namespace norvane {

namespace {

// How many more places than a request's own holder another holder must hold
// for the request to take one of them: with one, two holders would take a
// place back and forth, each refusing the other's latest in turn.
constexpr std::size_t kPlacesAheadToTake = 2;

}  // namespace

SharedPlaces::SharedPlaces(std::size_t max_running, std::size_t max_waiting, std::chrono::milliseconds max_wait)
    : max_running_(max_running), max_waiting_(max_waiting), max_wait_(max_wait) {}

bool SharedPlaces::holder_may_run(std::size_t running_units, std::size_t units) const {
  // A holder alone may take every unit only with one request.
  return running_units == 0 || running_units + units < max_running_;
}

SharedPlaces::Waiter* SharedPlaces::next_in_turn() {
  Waiter* best = nullptr;
  const Holder* best_holder = nullptr;
  for (Waiter* w : queue_) {
    const Holder& holder = holders_[w->holder];
    if (!holder_may_run(holder.running_units, w->units)) continue;
    if (best == nullptr) {
      best = w;
      best_holder = &holder;
      continue;
    }
    // The queue is in arrival order, so the first of equals stays.
    const bool more_urgent = w->turn == PlaceTurn::kUrgent && best->turn != PlaceTurn::kUrgent;
    const bool same_urgency = w->turn == best->turn;
    const bool runs_less = holder.running_units < best_holder->running_units;
    const bool runs_as_much = holder.running_units == best_holder->running_units;
    if (more_urgent || (same_urgency && (runs_less || (runs_as_much && holder.last_start < best_holder->last_start)))) {
      best = w;
      best_holder = &holder;
    }
  }
  return best;
}

SharedPlaces::Waiter* SharedPlaces::place_to_take(const std::string& holder, PlaceTurn turn) {
  Waiter* victim = nullptr;
  std::size_t victim_places = 0;
  // From the latest back, so that among holders holding as much the latest
  // request is chosen, and each holder's latest is met first.
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    Waiter* w = *it;
    if (w->turn == PlaceTurn::kUrgent) continue;
    const std::size_t places = holders_[w->holder].places();
    if (victim == nullptr || places > victim_places) {
      victim = w;
      victim_places = places;
    }
  }
  if (victim == nullptr || turn == PlaceTurn::kUrgent) return victim;
  const auto mine = holders_.find(holder);
  const std::size_t my_places = mine == holders_.end() ? 0 : mine->second.places();
  return victim_places >= my_places + kPlacesAheadToTake ? victim : nullptr;
}

void SharedPlaces::start(const std::string& holder, std::size_t units) {
  running_ += units;
  Holder& h = holders_[holder];
  h.running_units += units;
  ++h.running_requests;
  h.last_start = ++starts_;
}

void SharedPlaces::leave_queue(Waiter* waiter) {
  queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
  --holders_[waiter->holder].waiting;
}

void SharedPlaces::forget_if_idle(const std::string& holder) {
  auto it = holders_.find(holder);
  if (it != holders_.end() && it->second.places() == 0) holders_.erase(it);
}

void SharedPlaces::admit_waiting() {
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

void SharedPlaces::wait_for_turn(MutexLock& lock, const Waiter& self) {
  if (max_wait_ == kWaitWithoutLimit) {
    while (!self.admitted && !self.evicted) turn_.wait(lock);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  while (!self.admitted && !self.evicted) {
    if (!turn_.wait_until(lock, deadline)) return;
  }
}

bool SharedPlaces::acquire(const std::string& holder, std::size_t units, PlaceTurn turn) {
  units = std::clamp<std::size_t>(units, 1, max_running_);
  MutexLock lock(mutex_);
  Waiter self{holder, units, turn};
  // A holder keeps at least one waiting place for the others.
  const std::size_t holder_waiting_cap = max_waiting_ > 1 ? max_waiting_ - 1 : 1;
  const auto known = holders_.find(holder);
  if (known != holders_.end() && known->second.waiting >= holder_waiting_cap) return false;
  if (queue_.size() >= max_waiting_) {
    Waiter* evicted = place_to_take(holder, turn);
    if (evicted == nullptr) return false;
    leave_queue(evicted);
    evicted->evicted = true;
    forget_if_idle(evicted->holder);
    turn_.notify_all();
  }
  queue_.push_back(&self);
  ++holders_[holder].waiting;
  admit_waiting();
  wait_for_turn(lock, self);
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

bool SharedPlaces::release(const std::string& holder, std::size_t units) {
  units = std::clamp<std::size_t>(units, 1, max_running_);
  MutexLock lock(mutex_);
  running_ -= units;
  Holder& h = holders_[holder];
  h.running_units -= units;
  --h.running_requests;
  forget_if_idle(holder);
  admit_waiting();
  return running_ == 0 && queue_.empty();
}

std::size_t SharedPlaces::running() const {
  MutexLock lock(mutex_);
  return running_;
}

std::size_t SharedPlaces::waiting() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

}  // namespace norvane
