// A few places for costly work (the password checks, the heavy requests)
// shared between the holders that ask for them: a client address or an
// account. A burst of ordinary requests waits its turn; one holder asking
// on many connections cannot shut the others out.
//
// Contract. At most max_running units of work run at once, a request taking
// one unit or more (an import takes them all). Up to max_waiting more
// requests wait, holding together at most max_waiting_bytes (what each says
// it keeps while it waits: its body). A request that has waited max_wait
// without starting is refused: acquire sees to it itself, a caller of enter
// calls withdraw then. A place is a request running or waiting; what a
// holder holds is the number of its requests that run or wait.
//  - A holder may run a request when it runs nothing, or when the request
//    would still leave a unit free for the others (with two units: one at a
//    time; a request that needs every unit runs only when its holder runs
//    nothing else). Places that lend their spare units (SpareUnits) also
//    let a holder run more when no other holder's request waits: a client
//    alone uses every unit, and the next unit that frees goes to whoever
//    else asks meanwhile, so that a client is one share however many
//    requests it sends.
//  - Where two requests or more may wait, a holder never takes every
//    waiting place: its requests beyond max_waiting - 1 waiting are refused
//    at once. Where only one may, any holder's request may wait in it (else
//    none ever could), and lose it to another's as below.
//  - A request that finds no room to wait (by count or by bytes) takes the
//    places of waiting requests until it fits, each the latest waiting
//    request of the holder that holds the most places (the latest of all
//    among equals), passing over urgent requests and the one whose turn has
//    come. An urgent request takes any such place; another takes one only
//    from a holder that holds at least two places more than its own holder,
//    so two holders never take a place back and forth. The requests whose
//    places are taken are refused. When no such places make room, the
//    request is refused and takes none. So, where room by count is all it
//    lacks, a request of a holder that holds none is refused only when no
//    holder holding two places or more has a waiting request that may be
//    taken.
//  - The order of turns. The first in order of the waiting requests whose
//    holder may run them gets the next free unit, in this order: those
//    overtaken kMaxOvertaken times (below), in arrival order; then urgent
//    ones (the administrator's upkeep); then those whose holder runs the
//    fewest units; then those whose holder started its latest request the
//    longest ago (a holder is forgotten once it holds no place, and a holder
//    new to the places comes first, so a client looping requests lets one
//    that asks once go before it); then in arrival order.
//  - A request whose turn came keeps it: when it is first in order while
//    units are free, but fewer than it needs, nothing else starts until its
//    units are free and it has started (or been withdrawn). So a request of
//    every unit is never starved by single-unit work.
//  - No request waits without end. A holder's oldest waiting request is
//    overtaken whenever, while its holder may run it (as the places stand
//    just before the start), a request that came after it starts out of the
//    turn of the holders served the longest ago: a request of a holder new
//    to the places, of one that runs fewer units, or of one that started its
//    latest request after its own holder did. Overtaken kMaxOvertaken times,
//    it is due: it goes before every request that came after it. A later
//    request of its own holder that starts before it while that holder may
//    run it (an urgent one) makes it due at once, since that start makes its
//    holder the latest again. So, counting the starts while its holder may
//    run it, at most kMaxOvertaken later requests start before it out of
//    turn, and one in turn of each holder that held a place and had started
//    its latest request before its own holder did: in all, fewer than
//    kMaxOvertaken plus max_running plus max_waiting.
//
// A request given to enter holds no thread while it waits: it leaves a
// callback that is called once it starts or is refused (acquire blocks its
// own caller on one). Any thread may call any
// member; the callbacks are never called under the places' lock.
#ifndef NORVANE_CORE_SHARED_PLACES_H_
#define NORVANE_CORE_SHARED_PLACES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "core/thread_annotations.h"

namespace norvane {

// What a request refused for want of a place is told, unless its places say
// more (a sign-in's).
inline constexpr char kPlacesBusyMessage[] = "服务器正忙，请稍后重试";

// How a request stands in line.
enum class PlaceTurn {
  kInLine,  // in its turn among the others
  kUrgent,  // before every waiting request that is not urgent
};

// Whether a holder that runs something may take the last free units.
enum class SpareUnits {
  kKeptForOthers,        // never: one stays free for another holder
  kLentWhileNoOneWaits,  // yes, while no other holder's request waits
};

// What became of a request given to SharedPlaces::enter.
enum class PlaceAnswer {
  kStarted,  // its units are given: the caller runs it, then releases them
  kRefused,  // no place for it
  kWaiting,  // it waits; its callback tells what becomes of it
};

class SharedPlaces {
 public:
  // Later requests that may start before a holder's oldest waiting request
  // while its holder may run it: a looping client goes before a waiting one
  // a few times, never without end.
  static constexpr std::size_t kMaxOvertaken = 4;
  static constexpr std::uint64_t kAnyBytes = std::numeric_limits<std::uint64_t>::max();

  using Ticket = std::uint64_t;
  // Called once for a request that waited: true when its units are given
  // (the caller runs it, then releases them), false when it is refused.
  using Decided = std::function<void(bool started)>;

  // A request for places.
  struct Request {
    std::string holder;
    std::size_t units = 1;  // 1 to max_running; clamped into that range
    PlaceTurn turn = PlaceTurn::kInLine;
    std::uint64_t bytes = 0;  // kept while it waits
  };

  SharedPlaces(std::size_t max_running, std::size_t max_waiting, std::chrono::milliseconds max_wait,
               std::uint64_t max_waiting_bytes = kAnyBytes, SpareUnits spare = SpareUnits::kKeptForOthers);
  SharedPlaces(const SharedPlaces&) = delete;
  SharedPlaces& operator=(const SharedPlaces&) = delete;

  // Asks for a request's places without blocking. kStarted and kRefused are
  // final and `decided` is dropped uncalled; kWaiting: `decided` is called
  // later, once, from the thread of the release, enter or withdraw that
  // decided it. `ticket` names the request for withdraw.
  PlaceAnswer enter(const Request& request, Decided decided, Ticket& ticket) NORVANE_EXCLUDES(mutex_);
  // Refuses the request if it still waits (its wait ran out): its callback
  // is called with false before this returns. Nothing for one decided.
  void withdraw(Ticket ticket) NORVANE_EXCLUDES(mutex_);
  // Blocks until the holder's request of `units` starts (true) or is
  // refused (false), at most max_wait.
  bool acquire(const std::string& holder, std::size_t units = 1, PlaceTurn turn = PlaceTurn::kInLine)
      NORVANE_EXCLUDES(mutex_);
  // Gives back the units of a request that started; true when it was the
  // last one, with none running or waiting after it.
  bool release(const std::string& holder, std::size_t units = 1) NORVANE_EXCLUDES(mutex_);

  // Marks, for its lifetime, the calling thread as running a request whose
  // places are held (the transport sets it around a handler), so that the
  // work below it knows not to ask for them again.
  class HeldHere {
   public:
    explicit HeldHere(const SharedPlaces& places);
    ~HeldHere();
    HeldHere(const HeldHere&) = delete;
    HeldHere& operator=(const HeldHere&) = delete;

   private:
    const SharedPlaces* previous_;
  };
  // Whether the calling thread runs inside a HeldHere of these places.
  bool held_here() const;

  std::chrono::milliseconds max_wait() const { return max_wait_; }
  std::size_t running() const NORVANE_EXCLUDES(mutex_);  // units taken
  std::size_t waiting() const NORVANE_EXCLUDES(mutex_);
  std::uint64_t waiting_bytes() const NORVANE_EXCLUDES(mutex_);

 private:
  struct Waiter {
    Ticket ticket;  // in arrival order
    std::string holder;
    std::size_t units;
    PlaceTurn turn;
    std::uint64_t bytes;
    std::size_t overtaken = 0;  // while its holder's oldest waiting request
    Decided decided;
  };
  using Queue = std::list<Waiter>;
  struct Holder {
    std::size_t running_units = 0;     // units of its requests that run
    std::size_t running_requests = 0;  // its requests that run
    std::size_t waiting = 0;           // its requests that wait
    // When its latest request started, as a count of starts; 0: none since
    // it last held no place.
    std::uint64_t last_start = 0;
    std::size_t places() const { return running_requests + waiting; }
  };
  // Callbacks to call once the lock is let go.
  struct Decisions {
    std::vector<Decided> started;
    std::vector<Decided> refused;
    void call();
  };

  // Whether the holder may start one more request of `units` as the places
  // stand.
  bool holder_may_run(const Holder& holder, std::size_t units) const NORVANE_REQUIRES(mutex_);
  bool is_due(const Waiter& w) const { return w.overtaken >= kMaxOvertaken; }
  // The waiting request whose turn it is, or end() when none may run.
  Queue::iterator next_in_turn() NORVANE_REQUIRES(mutex_);
  // The waiting requests whose places a new request takes to fit; false,
  // and none chosen, when they cannot make room.
  bool places_to_take(const Request& request, std::vector<Queue::iterator>& taken) NORVANE_REQUIRES(mutex_);
  // Starts waiting requests in turn while they fit, and marks the one whose
  // turn came; true when the request of ticket `watch` started.
  bool admit_waiting(Decisions& decisions, Ticket watch) NORVANE_REQUIRES(mutex_);
  void start(const std::string& holder, std::size_t units) NORVANE_REQUIRES(mutex_);
  // Counts the start of a request that arrived as `ticket`, of the holder
  // `starter` as it stands just before it, against the oldest waiting
  // requests that it overtakes out of turn.
  void count_overtaking(Ticket ticket, const Holder& starter) NORVANE_REQUIRES(mutex_);
  // Puts a request at the end of the queue, without its callback yet.
  Queue::iterator join_queue(const Request& request, Ticket ticket) NORVANE_REQUIRES(mutex_);
  // Takes a request out of the queue, its callback into `decided`.
  void leave_queue(Queue::iterator waiter, std::vector<Decided>& decided) NORVANE_REQUIRES(mutex_);
  void forget_if_idle(const std::string& holder) NORVANE_REQUIRES(mutex_);

  const std::size_t max_running_;
  const std::size_t max_waiting_;
  const std::chrono::milliseconds max_wait_;
  const std::uint64_t max_waiting_bytes_;
  const SpareUnits spare_;
  mutable Mutex mutex_;
  std::size_t running_ NORVANE_GUARDED_BY(mutex_) = 0;  // units taken
  Queue queue_ NORVANE_GUARDED_BY(mutex_);               // waiting requests in arrival order
  std::uint64_t queued_bytes_ NORVANE_GUARDED_BY(mutex_) = 0;
  // The request whose turn came while fewer units were free than it needs;
  // end() when none.
  Queue::iterator in_turn_ NORVANE_GUARDED_BY(mutex_);
  Ticket next_ticket_ NORVANE_GUARDED_BY(mutex_) = 0;
  std::uint64_t starts_ NORVANE_GUARDED_BY(mutex_) = 0;  // requests started so far
  // Only holders with requests running or waiting: the table never grows
  // beyond running plus waiting entries.
  std::map<std::string, Holder> holders_ NORVANE_GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_CORE_SHARED_PLACES_H_
