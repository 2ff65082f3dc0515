// A few places for costly work (the password checks, the heavy requests)
// shared between the holders that ask for them: a client address or an
// account, so that one holder asking on many connections cannot shut the
// others out.
//
// Contract: at most max_running units of work run at once, a request taking
// one unit or more (an import takes them all); up to max_waiting more
// requests wait, each for at most max_wait (kWaitWithoutLimit: until its
// turn); a request that finds no place, or whose wait runs out, is refused.
// A place is a request running or waiting; what a holder holds is the number
// of its requests that run or wait.
//  - A holder runs one request at a time unless a single request of it
//    leaves a unit free for the others (with two units: one at a time; a
//    request that needs every unit runs only when its holder runs nothing
//    else). So a holder that holds more than one place has one waiting.
//  - A holder never takes every waiting place: its requests beyond
//    max_waiting - 1 waiting are refused at once.
//  - A request that finds every waiting place taken takes the place of the
//    latest waiting request of the holder that holds the most (the latest
//    of all among equals), which is refused, when that holder holds at
//    least two places more than its own: a holder that holds none is not
//    refused while another holds more than one, and two holders never take
//    a place back and forth.
//  - An urgent request (the administrator's upkeep) goes before every
//    waiting request that is not urgent, and takes the place of a waiting
//    one that is not urgent whatever its holder holds, chosen as above; so
//    it waits at most for the requests already running (and for urgent ones
//    before it). No request takes an urgent one's place.
// Among the waiting requests a holder may run, urgent ones go first, then
// those whose holder runs the least, then those whose holder started its
// latest request the longest ago (a holder new to the places first: a
// client looping requests does not go before one that asks once), then in
// arrival order. A request whose turn comes but whose units are not all
// free yet keeps its turn: nobody overtakes it, so a request of every unit
// is never starved by single-unit work.
//
// Every waiting request holds its caller's thread; the bound on waiting
// requests is the bound on those threads. Any thread may call any member.
#ifndef NORVANE_CORE_SHARED_PLACES_H_
#define NORVANE_CORE_SHARED_PLACES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/thread_annotations.h"

namespace norvane {

// How a request stands in line.
enum class PlaceTurn {
  kInLine,  // in its turn among the others
  kUrgent,  // before every waiting request that is not urgent
};

class SharedPlaces {
 public:
  // A max_wait of this waits until the request's turn comes or it is
  // refused for another's place: for work whose every unit ends quickly.
  static constexpr std::chrono::milliseconds kWaitWithoutLimit = std::chrono::milliseconds::max();

  SharedPlaces(std::size_t max_running, std::size_t max_waiting, std::chrono::milliseconds max_wait);
  SharedPlaces(const SharedPlaces&) = delete;
  SharedPlaces& operator=(const SharedPlaces&) = delete;

  // Blocks until `units` (1 to max_running) are given to the holder's
  // request (true) or it is refused (false). A caller given true must call
  // release with the same holder and units once it is done; release tells
  // whether it was the last one, with none running or waiting after it.
  bool acquire(const std::string& holder, std::size_t units = 1, PlaceTurn turn = PlaceTurn::kInLine)
      NORVANE_EXCLUDES(mutex_);
  bool release(const std::string& holder, std::size_t units = 1) NORVANE_EXCLUDES(mutex_);

  std::size_t running() const NORVANE_EXCLUDES(mutex_);  // units taken
  std::size_t waiting() const NORVANE_EXCLUDES(mutex_);

 private:
  // A waiting request; it lives on its caller's stack while it waits, and
  // its fields are touched only under mutex_.
  struct Waiter {
    std::string holder;
    std::size_t units;
    PlaceTurn turn;
    bool admitted = false;  // given its units by admit_waiting
    bool evicted = false;   // its place taken by another request
  };
  struct Holder {
    std::size_t running_units = 0;     // units of its requests that run
    std::size_t running_requests = 0;  // its requests that run
    std::size_t waiting = 0;           // its requests that wait
    // When its latest request started, as a count of starts; 0: none since
    // it last held no place.
    std::uint64_t last_start = 0;
    std::size_t places() const { return running_requests + waiting; }
  };

  // Whether the holder may start one more request of `units` now that
  // running_units of its units run.
  bool holder_may_run(std::size_t running_units, std::size_t units) const;
  // The waiting request whose turn it is, or null when none may run.
  Waiter* next_in_turn() NORVANE_REQUIRES(mutex_);
  // The waiting request whose place a request of `holder` with `turn` takes
  // when every waiting place is taken, or null when it takes none.
  Waiter* place_to_take(const std::string& holder, PlaceTurn turn) NORVANE_REQUIRES(mutex_);
  // Gives units to waiting requests in turn while they fit.
  void admit_waiting() NORVANE_REQUIRES(mutex_);
  void start(const std::string& holder, std::size_t units) NORVANE_REQUIRES(mutex_);
  void leave_queue(Waiter* waiter) NORVANE_REQUIRES(mutex_);
  void forget_if_idle(const std::string& holder) NORVANE_REQUIRES(mutex_);
  // Waits until the request is admitted or evicted, or max_wait_ passes.
  void wait_for_turn(MutexLock& lock, const Waiter& self) NORVANE_REQUIRES(mutex_);

  const std::size_t max_running_;
  const std::size_t max_waiting_;
  const std::chrono::milliseconds max_wait_;
  mutable Mutex mutex_;
  CondVar turn_;  // signalled when waiting requests were admitted or evicted
  std::size_t running_ NORVANE_GUARDED_BY(mutex_) = 0;  // units taken
  std::vector<Waiter*> queue_ NORVANE_GUARDED_BY(mutex_);  // waiting requests in arrival order
  std::uint64_t starts_ NORVANE_GUARDED_BY(mutex_) = 0;  // requests started so far
  // Only holders with requests running or waiting: the table never grows
  // beyond running plus waiting entries.
  std::map<std::string, Holder> holders_ NORVANE_GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_CORE_SHARED_PLACES_H_
