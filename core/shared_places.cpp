// The shared places: the units taken, the waiting requests in arrival order
// with the one whose turn came, and, per holder, what it runs and what it
// waits for.
#include "core/shared_places.h"

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace norvane {

namespace {

// How many more places than a request's own holder another holder must hold
// for the request to take one of them: with one, two holders would take a
// place back and forth, each refusing the other's latest in turn.
constexpr std::size_t kPlacesAheadToTake = 2;

}  // namespace

namespace {

// The places whose request the calling thread runs (SharedPlaces::HeldHere).
thread_local const SharedPlaces* held_on_thread = nullptr;

}  // namespace

SharedPlaces::HeldHere::HeldHere(const SharedPlaces& places) : previous_(std::exchange(held_on_thread, &places)) {}
SharedPlaces::HeldHere::~HeldHere() { held_on_thread = previous_; }
bool SharedPlaces::held_here() const { return held_on_thread == this; }

void SharedPlaces::Decisions::call() {
  for (auto& decided : started) decided(true);
  for (auto& decided : refused) decided(false);
}

SharedPlaces::SharedPlaces(std::size_t max_running, std::size_t max_waiting, std::chrono::milliseconds max_wait,
                           std::uint64_t max_waiting_bytes, SpareUnits spare)
    : max_running_(max_running),
      max_waiting_(max_waiting),
      max_wait_(max_wait),
      max_waiting_bytes_(max_waiting_bytes),
      spare_(spare),
      in_turn_(queue_.end()) {}

bool SharedPlaces::holder_may_run(const Holder& holder, std::size_t units) const {
  // A holder may take every unit with one request; with more, only while
  // nobody else waits for them, where the places lend them.
  if (holder.running_units == 0 || holder.running_units + units < max_running_) return true;
  const bool others_wait = queue_.size() > holder.waiting;
  return spare_ == SpareUnits::kLentWhileNoOneWaits && !others_wait;
}

SharedPlaces::Queue::iterator SharedPlaces::next_in_turn() {
  auto best = queue_.end();
  const Holder* best_holder = nullptr;
  // In arrival order, so that only a request that goes strictly before the
  // best so far replaces it: the first of equals stays.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    const Holder& holder = holders_[it->holder];
    if (!holder_may_run(holder, it->units)) continue;
    if (best == queue_.end()) {
      best = it;
      best_holder = &holder;
      continue;
    }
    bool before = false;
    if (is_due(*it) != is_due(*best)) {
      before = is_due(*it);
    } else if (is_due(*it)) {
      before = false;  // both due: arrival order
    } else if (it->turn != best->turn) {
      before = it->turn == PlaceTurn::kUrgent;
    } else if (holder.running_units != best_holder->running_units) {
      before = holder.running_units < best_holder->running_units;
    } else {
      before = holder.last_start < best_holder->last_start;
    }
    if (before) {
      best = it;
      best_holder = &holder;
    }
  }
  return best;
}

bool SharedPlaces::places_to_take(const Request& request, std::vector<Queue::iterator>& taken) {
  taken.clear();
  const auto mine = holders_.find(request.holder);
  const std::size_t my_places = mine == holders_.end() ? 0 : mine->second.places();
  // The places each holder would hold once those taken so far are gone.
  std::map<std::string, std::size_t> given_up;
  std::size_t count = queue_.size();
  std::uint64_t bytes = queued_bytes_;
  while (count >= max_waiting_ || request.bytes > max_waiting_bytes_ - std::min(bytes, max_waiting_bytes_)) {
    auto victim = queue_.end();
    std::size_t victim_places = 0;
    // From the latest back, so that among holders holding as much the
    // latest request is chosen, and each holder's latest is met first.
    for (auto it = queue_.end(); it != queue_.begin();) {
      --it;
      if (it->turn == PlaceTurn::kUrgent || it == in_turn_) continue;
      if (std::find(taken.begin(), taken.end(), it) != taken.end()) continue;
      const std::size_t places = holders_[it->holder].places() - given_up[it->holder];
      if (victim == queue_.end() || places > victim_places) {
        victim = it;
        victim_places = places;
      }
    }
    const bool may_take = victim != queue_.end() &&
                          (request.turn == PlaceTurn::kUrgent || victim_places >= my_places + kPlacesAheadToTake);
    if (!may_take) {
      taken.clear();
      return false;
    }
    taken.push_back(victim);
    ++given_up[victim->holder];
    --count;
    bytes -= victim->bytes;
  }
  return true;
}

void SharedPlaces::start(const std::string& holder, std::size_t units) {
  running_ += units;
  Holder& h = holders_[holder];
  h.running_units += units;
  ++h.running_requests;
  h.last_start = ++starts_;
}

void SharedPlaces::count_overtaking(Ticket ticket, const Holder& starter) {
  std::set<const Holder*> met;
  for (Waiter& w : queue_) {
    const Holder& waiting = holders_[w.holder];
    // Only a holder's oldest waiting request counts.
    if (!met.insert(&waiting).second) continue;
    if (w.ticket > ticket || !holder_may_run(waiting, w.units)) continue;
    if (&waiting == &starter) {
      // Its own holder goes first (an urgent request) and becomes the
      // latest: counted as any other start, its turn among the holders would
      // come again only after every one of them, at each such start.
      w.overtaken = kMaxOvertaken;
      continue;
    }
    // A holder that started its latest request before this one's did, and
    // runs no less, only took its turn.
    const bool in_its_turn = starter.last_start != 0 && starter.last_start < waiting.last_start &&
                             starter.running_units >= waiting.running_units;
    if (!in_its_turn) ++w.overtaken;
  }
}

SharedPlaces::Queue::iterator SharedPlaces::join_queue(const Request& request, Ticket ticket) {
  queue_.push_back(Waiter{ticket, request.holder, request.units, request.turn, request.bytes, 0, {}});
  ++holders_[request.holder].waiting;
  queued_bytes_ += request.bytes;
  return std::prev(queue_.end());
}

void SharedPlaces::leave_queue(Queue::iterator waiter, std::vector<Decided>& decided) {
  if (waiter == in_turn_) in_turn_ = queue_.end();
  --holders_[waiter->holder].waiting;
  queued_bytes_ -= waiter->bytes;
  if (waiter->decided) decided.push_back(std::move(waiter->decided));
  queue_.erase(waiter);
}

void SharedPlaces::forget_if_idle(const std::string& holder) {
  auto it = holders_.find(holder);
  if (it != holders_.end() && it->second.places() == 0) holders_.erase(it);
}

bool SharedPlaces::admit_waiting(Decisions& decisions, Ticket watch) {
  bool watched = false;
  for (;;) {
    const auto next = in_turn_ != queue_.end() ? in_turn_ : next_in_turn();
    if (next == queue_.end()) break;
    if (running_ + next->units > max_running_) {
      // Units are free, but fewer than it needs: its turn has come.
      if (running_ < max_running_) in_turn_ = next;
      break;
    }
    const Ticket ticket = next->ticket;
    const std::string holder = next->holder;
    const std::size_t units = next->units;
    leave_queue(next, decisions.started);
    // As the places stood before this start, which makes its holder the
    // latest and may keep that holder from running its own waiting request.
    count_overtaking(ticket, holders_[holder]);
    start(holder, units);
    watched = watched || ticket == watch;
  }
  return watched;
}

PlaceAnswer SharedPlaces::enter(const Request& request, Decided decided, Ticket& ticket) {
  Request asked = request;
  asked.units = std::clamp<std::size_t>(asked.units, 1, max_running_);
  Decisions decisions;
  PlaceAnswer answer = PlaceAnswer::kWaiting;
  {
    MutexLock lock(mutex_);
    ticket = ++next_ticket_;
    // A holder keeps at least one waiting place for the others.
    const std::size_t holder_waiting_cap = max_waiting_ > 1 ? max_waiting_ - 1 : 1;
    const auto known = holders_.find(asked.holder);
    if (known != holders_.end() && known->second.waiting >= holder_waiting_cap) return PlaceAnswer::kRefused;
    auto self = join_queue(asked, ticket);
    // A request that starts at once needs no room to wait. Its callback
    // joins it only once it waits, so a start here calls nothing.
    if (admit_waiting(decisions, ticket)) {
      answer = PlaceAnswer::kStarted;
    } else if (queue_.size() > max_waiting_ || queued_bytes_ > max_waiting_bytes_) {
      std::vector<Decided> none;
      leave_queue(self, none);
      std::vector<Queue::iterator> taken;
      if (!places_to_take(asked, taken)) {
        forget_if_idle(asked.holder);
        return PlaceAnswer::kRefused;
      }
      for (auto victim : taken) {
        const std::string holder = victim->holder;
        leave_queue(victim, decisions.refused);
        forget_if_idle(holder);
      }
      self = join_queue(asked, ticket);
      // It may be first in order, with too few units free: its turn.
      admit_waiting(decisions, ticket);
      self->decided = std::move(decided);
    } else {
      self->decided = std::move(decided);
    }
  }
  decisions.call();
  return answer;
}

void SharedPlaces::withdraw(Ticket ticket) {
  Decisions decisions;
  {
    MutexLock lock(mutex_);
    const auto it =
        std::find_if(queue_.begin(), queue_.end(), [ticket](const Waiter& w) { return w.ticket == ticket; });
    if (it == queue_.end()) return;
    const std::string holder = it->holder;
    leave_queue(it, decisions.refused);
    forget_if_idle(holder);
    // The one in turn may have been held back by this one, or this one was
    // the one in turn.
    admit_waiting(decisions, 0);
  }
  decisions.call();
}

bool SharedPlaces::acquire(const std::string& holder, std::size_t units, PlaceTurn turn) {
  // Shared with the callback, which may still be returning from set_value
  // on another thread when this one has its answer.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> decided = answer->get_future();
  Ticket ticket = 0;
  const PlaceAnswer now =
      enter({holder, units, turn, 0}, [answer](bool started) { answer->set_value(started); }, ticket);
  if (now != PlaceAnswer::kWaiting) return now == PlaceAnswer::kStarted;
  if (decided.wait_for(max_wait_) != std::future_status::ready) withdraw(ticket);
  // A turn that came with the deadline still counts.
  return decided.get();
}

bool SharedPlaces::release(const std::string& holder, std::size_t units) {
  units = std::clamp<std::size_t>(units, 1, max_running_);
  Decisions decisions;
  bool last = false;
  {
    MutexLock lock(mutex_);
    running_ -= units;
    Holder& h = holders_[holder];
    h.running_units -= units;
    --h.running_requests;
    forget_if_idle(holder);
    admit_waiting(decisions, 0);
    last = running_ == 0 && queue_.empty();
  }
  decisions.call();
  return last;
}

std::size_t SharedPlaces::running() const {
  MutexLock lock(mutex_);
  return running_;
}

std::size_t SharedPlaces::waiting() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

std::uint64_t SharedPlaces::waiting_bytes() const {
  MutexLock lock(mutex_);
  return queued_bytes_;
}

}  // namespace norvane
