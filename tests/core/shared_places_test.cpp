// The shared places on their own: running, waiting and refused requests, a
// wait that runs out, the order of turns, and how places are shared between
// holders: one holder's many requests, a holder that holds none, urgent ones.
#include "core/shared_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/shared_places_wait.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using testing::acquire_async;
using testing::kPlacesGuard;
using testing::places_reach;
using testing::settles;

// A request of every unit of the places under test (two units).
constexpr std::size_t kEveryUnit = 2;

TEST(SharedPlacesTest, RunsWaitsInOrderAndRefuses) {
  SharedPlaces limiter(2, 2, kPlacesGuard);
  ASSERT_TRUE(limiter.acquire("a"));
  ASSERT_TRUE(limiter.acquire("b"));

  std::mutex order_mutex;
  std::vector<std::string> order;  // guarded by order_mutex
  auto waiter = [&](const std::string& holder) {
    return std::async(std::launch::async, [&, holder] {
      const bool admitted = limiter.acquire(holder);
      {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(holder);
      }
      return admitted;
    });
  };
  auto first = waiter("c");
  ASSERT_TRUE(places_reach(limiter, 2, 1));
  auto second = waiter("d");
  ASSERT_TRUE(places_reach(limiter, 2, 2));
  // Two running, two waiting: the next is refused at once.
  EXPECT_FALSE(limiter.acquire("e"));

  EXPECT_FALSE(limiter.release("a"));
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(limiter.release("b"));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(order, (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(places_reach(limiter, 2, 0));
  // Only the last one out finds the limiter idle.
  EXPECT_FALSE(limiter.release("c"));
  EXPECT_TRUE(limiter.release("d"));
  EXPECT_TRUE(places_reach(limiter, 0, 0));
}

TEST(SharedPlacesTest, AWaitThatRunsOutIsRefusedAndLeavesTheQueue) {
  SharedPlaces limiter(1, 1, 50ms);
  ASSERT_TRUE(limiter.acquire("a"));
  EXPECT_FALSE(limiter.acquire("b"));
  EXPECT_EQ(limiter.waiting(), 0u);
  EXPECT_TRUE(limiter.release("a"));
  EXPECT_TRUE(limiter.acquire("b"));
  EXPECT_TRUE(limiter.release("b"));
}

// An import takes every unit: it waits for the export before it, and a
// request after it waits its turn even while a unit is free.
TEST(SharedPlacesTest, AnImportTakesEveryUnitAndKeepsItsTurn) {
  SharedPlaces limiter(2, 2, kPlacesGuard);
  ASSERT_TRUE(limiter.acquire("a"));
  auto import = acquire_async(limiter, "b", kEveryUnit);
  ASSERT_TRUE(places_reach(limiter, 1, 1));
  auto later = acquire_async(limiter, "c");
  ASSERT_TRUE(places_reach(limiter, 1, 2));

  EXPECT_FALSE(limiter.release("a"));
  EXPECT_TRUE(import.get());
  ASSERT_TRUE(places_reach(limiter, 2, 1));
  EXPECT_FALSE(limiter.release("b", kEveryUnit));
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(limiter.release("c"));
  EXPECT_TRUE(places_reach(limiter, 0, 0));
}

// One holder looping requests on many connections: one runs, one waits,
// the rest are refused at once, and a unit and a waiting place stay for
// everyone else. Its waiting request runs once its first one ends.
TEST(SharedPlacesTest, OneHolderNeverTakesEveryPlace) {
  SharedPlaces limiter(2, 2, kPlacesGuard);
  ASSERT_TRUE(limiter.acquire("clerk"));
  auto second = acquire_async(limiter, "clerk");
  ASSERT_TRUE(places_reach(limiter, 1, 1));
  EXPECT_FALSE(limiter.acquire("clerk"));
  EXPECT_FALSE(limiter.acquire("clerk", kEveryUnit));

  ASSERT_TRUE(limiter.acquire("admin"));
  EXPECT_EQ(limiter.running(), 2u);
  auto other = acquire_async(limiter, "colleague");
  ASSERT_TRUE(places_reach(limiter, 2, 2));

  // The colleague, not the clerk's second request, takes the admin's unit:
  // the clerk still runs one.
  EXPECT_FALSE(limiter.release("admin"));
  EXPECT_TRUE(other.get());
  ASSERT_TRUE(places_reach(limiter, 2, 1));
  EXPECT_FALSE(limiter.release("clerk"));
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(limiter.release("colleague"));
  EXPECT_TRUE(limiter.release("clerk"));
  EXPECT_TRUE(places_reach(limiter, 0, 0));
}

// An urgent request (the administrator's backup) with every unit taken and
// every waiting place filled takes the place of the latest waiting request,
// which is refused, and runs as soon as one running request ends, before the
// requests that waited longer.
TEST(SharedPlacesTest, AnUrgentRequestWaitsOnlyForTheRunningOnes) {
  SharedPlaces limiter(2, 2, kPlacesGuard);
  ASSERT_TRUE(limiter.acquire("a"));
  ASSERT_TRUE(limiter.acquire("b"));
  auto c = acquire_async(limiter, "c");
  ASSERT_TRUE(places_reach(limiter, 2, 1));
  auto d = acquire_async(limiter, "d");
  ASSERT_TRUE(places_reach(limiter, 2, 2));

  auto backup = acquire_async(limiter, "admin", 1, PlaceTurn::kUrgent);
  EXPECT_FALSE(d.get());
  ASSERT_TRUE(places_reach(limiter, 2, 2));

  EXPECT_FALSE(limiter.release("a"));
  EXPECT_TRUE(backup.get());
  ASSERT_TRUE(places_reach(limiter, 2, 1));
  EXPECT_FALSE(limiter.release("admin"));
  EXPECT_TRUE(c.get());
  EXPECT_FALSE(limiter.release("b"));
  EXPECT_TRUE(limiter.release("c"));
}

// Two holders each run one request and keep one waiting, so every place is
// taken. A holder that holds none takes the place of the latest waiting
// request of a holder holding two; the holder refused keeps what it runs and
// cannot take a place back from one holding as much as it does, and once no
// holder holds two places a newcomer is refused too.
TEST(SharedPlacesTest, AHolderThatHoldsNoneTakesAPlaceOfOneThatHoldsTwo) {
  SharedPlaces limiter(2, 2, kPlacesGuard);
  ASSERT_TRUE(limiter.acquire("a"));
  ASSERT_TRUE(limiter.acquire("b"));
  auto a2 = acquire_async(limiter, "a");
  ASSERT_TRUE(places_reach(limiter, 2, 1));
  auto b2 = acquire_async(limiter, "b");
  ASSERT_TRUE(places_reach(limiter, 2, 2));

  // a and b hold two each: the latest of the two waiting goes.
  auto c = acquire_async(limiter, "c");
  ASSERT_TRUE(settles(b2));
  EXPECT_FALSE(b2.get());
  ASSERT_TRUE(places_reach(limiter, 2, 2));
  // b now holds one, as much as c: no place changes hands.
  EXPECT_FALSE(limiter.acquire("b"));
  // a still holds two, so another newcomer is let in.
  auto d = acquire_async(limiter, "d");
  ASSERT_TRUE(settles(a2));
  EXPECT_FALSE(a2.get());
  ASSERT_TRUE(places_reach(limiter, 2, 2));
  // Everyone holds one now.
  EXPECT_FALSE(limiter.acquire("e"));
  EXPECT_FALSE(limiter.acquire("a"));

  EXPECT_FALSE(limiter.release("a"));
  EXPECT_TRUE(c.get());
  EXPECT_FALSE(limiter.release("b"));
  EXPECT_TRUE(d.get());
  EXPECT_FALSE(limiter.release("c"));
  EXPECT_TRUE(limiter.release("d"));
  EXPECT_TRUE(places_reach(limiter, 0, 0));
}

// The request that loses its place, for an urgent request as for one that
// holds none, is the latest waiting one of the holder that holds the most,
// not simply the latest; an urgent request's own place is never taken.
TEST(SharedPlacesTest, ThePlaceTakenIsThatOfTheHolderHoldingTheMost) {
  struct Case {
    const char* name;
    PlaceTurn turn;
  } cases[] = {{"an urgent request", PlaceTurn::kUrgent}, {"a holder that holds none", PlaceTurn::kInLine}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedPlaces limiter(2, 2, kPlacesGuard);
    ASSERT_TRUE(limiter.acquire("clerk"));
    ASSERT_TRUE(limiter.acquire("colleague"));
    auto clerk2 = acquire_async(limiter, "clerk");
    ASSERT_TRUE(places_reach(limiter, 2, 1));
    auto later = acquire_async(limiter, "later");
    ASSERT_TRUE(places_reach(limiter, 2, 2));

    auto newcomer = acquire_async(limiter, "newcomer", 1, c.turn);
    ASSERT_TRUE(settles(clerk2));
    EXPECT_FALSE(clerk2.get());
    ASSERT_TRUE(places_reach(limiter, 2, 2));

    EXPECT_FALSE(limiter.release("clerk"));
    EXPECT_FALSE(limiter.release("colleague"));
    EXPECT_TRUE(later.get());
    EXPECT_TRUE(newcomer.get());
    EXPECT_FALSE(limiter.release("later"));
    EXPECT_TRUE(limiter.release("newcomer"));
  }

  // Every waiting place urgent: nobody takes one, urgent or not.
  SharedPlaces limiter(2, 2, kPlacesGuard);
  ASSERT_TRUE(limiter.acquire("a"));
  ASSERT_TRUE(limiter.acquire("b"));
  auto urgent_a = acquire_async(limiter, "a", 1, PlaceTurn::kUrgent);
  ASSERT_TRUE(places_reach(limiter, 2, 1));
  auto urgent_b = acquire_async(limiter, "b", 1, PlaceTurn::kUrgent);
  ASSERT_TRUE(places_reach(limiter, 2, 2));
  EXPECT_FALSE(limiter.acquire("c"));
  EXPECT_FALSE(limiter.acquire("c", 1, PlaceTurn::kUrgent));
  EXPECT_FALSE(limiter.release("a"));
  EXPECT_FALSE(limiter.release("b"));
  EXPECT_TRUE(urgent_a.get());
  EXPECT_TRUE(urgent_b.get());
  EXPECT_FALSE(limiter.release("a"));
  EXPECT_TRUE(limiter.release("b"));
}

// Among holders that run as much, the turn goes to the one that started a
// request the longest ago, a holder new to the places first, before arrival
// order: a client looping requests lets one that asks once go before it.
TEST(SharedPlacesTest, TheTurnGoesToTheHolderServedLongestAgo) {
  SharedPlaces limiter(2, 2, kPlacesGuard);
  ASSERT_TRUE(limiter.acquire("looping"));
  ASSERT_TRUE(limiter.acquire("other"));
  auto looping_again = acquire_async(limiter, "looping");
  ASSERT_TRUE(places_reach(limiter, 2, 1));
  auto once = acquire_async(limiter, "once");
  ASSERT_TRUE(places_reach(limiter, 2, 2));

  EXPECT_FALSE(limiter.release("looping"));
  ASSERT_TRUE(settles(once));
  EXPECT_TRUE(once.get());
  ASSERT_TRUE(places_reach(limiter, 2, 1));
  EXPECT_FALSE(limiter.release("once"));
  ASSERT_TRUE(settles(looping_again));
  EXPECT_TRUE(looping_again.get());
  EXPECT_FALSE(limiter.release("looping"));
  EXPECT_TRUE(limiter.release("other"));
}

// A request asked for without blocking, and what became of it: the
// callbacks run on the thread of the call that decides them, so these tests
// need no threads of their own.
class Asked {
 public:
  Asked(SharedPlaces& places, const std::string& holder, std::size_t units = 1,
        PlaceTurn turn = PlaceTurn::kInLine, std::uint64_t bytes = 0)
      : decided_(std::make_shared<std::optional<bool>>()) {
    answer_ = places.enter({holder, units, turn, bytes}, [d = decided_](bool started) { *d = started; }, ticket_);
  }
  bool started() const { return answer_ == PlaceAnswer::kStarted || *decided_ == true; }
  bool refused() const { return answer_ == PlaceAnswer::kRefused || *decided_ == false; }
  bool waits() const { return answer_ == PlaceAnswer::kWaiting && !decided_->has_value(); }
  SharedPlaces::Ticket ticket() const { return ticket_; }

 private:
  PlaceAnswer answer_;
  SharedPlaces::Ticket ticket_ = 0;
  std::shared_ptr<std::optional<bool>> decided_;
};

// Places that lend their spare units let a holder alone run on every
// unit, where places that keep them run its second request only once the
// first ends.
TEST(SharedPlacesTest, AHolderAloneRunsOnEveryUnitOnlyWhereTheyAreLent) {
  const struct {
    const char* name;
    SpareUnits spare;
    bool second_runs;
  } cases[] = {
      {"lent", SpareUnits::kLentWhileNoOneWaits, true},
      {"kept", SpareUnits::kKeptForOthers, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedPlaces places(kEveryUnit, 8, kPlacesGuard, SharedPlaces::kAnyBytes, c.spare);
    Asked first(places, "office");
    Asked second(places, "office");
    EXPECT_TRUE(first.started());
    EXPECT_EQ(second.started(), c.second_runs);
    EXPECT_EQ(second.waits(), !c.second_runs);
    places.release("office");
    EXPECT_TRUE(second.started());
    EXPECT_TRUE(places.release("office"));
  }
}

// While another holder waits, a holder on lent units is one share like any
// other: every unit that frees goes to the others' requests, newcomers
// first, while it runs one, however often they overtake its waiting
// request; it runs again once it runs nothing.
TEST(SharedPlacesTest, AHolderOnLentUnitsWaitsBehindEveryOtherWhileItRunsOne) {
  constexpr int kOthers = static_cast<int>(SharedPlaces::kMaxOvertaken) + 2;
  SharedPlaces places(kEveryUnit, 16, kPlacesGuard, SharedPlaces::kAnyBytes, SpareUnits::kLentWhileNoOneWaits);
  Asked first(places, "office");
  Asked second(places, "office");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  Asked third(places, "office");
  std::deque<Asked> others;
  for (int i = 0; i < kOthers; ++i) others.emplace_back(places, "pc " + std::to_string(i));
  ASSERT_TRUE(third.waits());

  places.release("office");
  for (int i = 0; i < kOthers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(others[i].started());
    EXPECT_TRUE(third.waits());
    if (i + 1 < kOthers) EXPECT_TRUE(others[i + 1].waits());
    places.release("pc " + std::to_string(i));
  }
  // Every other holder served, the office takes the free unit beside its
  // running one: nobody else waits.
  EXPECT_TRUE(third.started());
  EXPECT_EQ(places.running(), kEveryUnit);
  places.release("office");
  EXPECT_TRUE(places.release("office"));
}

// A parked request holds nothing but its place: its callback tells when it
// starts, and a caller whose wait ran out withdraws it, refused; a
// withdrawal that comes after the decision changes nothing.
TEST(SharedPlacesTest, AParkedRequestIsStartedOrWithdrawnThroughItsCallback) {
  SharedPlaces places(1, 4, kPlacesGuard);
  Asked a(places, "a");
  ASSERT_TRUE(a.started());
  Asked b(places, "b");
  Asked c(places, "c");
  ASSERT_TRUE(b.waits());
  ASSERT_TRUE(c.waits());

  places.withdraw(b.ticket());
  EXPECT_TRUE(b.refused());
  EXPECT_EQ(places.waiting(), 1u);
  EXPECT_FALSE(places.release("a"));
  EXPECT_TRUE(c.started());
  places.withdraw(c.ticket());
  EXPECT_TRUE(c.started());
  EXPECT_EQ(places.running(), 1u);
  EXPECT_TRUE(places.release("c"));
}

// What waits is bounded by bytes as by count: a request whose bytes do not
// fit takes places as one that finds no waiting place does, or is refused
// taking none; one larger than the bound alone is always refused.
TEST(SharedPlacesTest, TheWaitingBytesAreBoundedAsTheirCountIs) {
  constexpr std::uint64_t kBound = 100;
  constexpr std::uint64_t kBody = 60;
  struct Case {
    const char* name;
    const char* holder;
    PlaceTurn turn;
    std::uint64_t bytes;
    bool waits;           // the newcomer waits
    bool first_refused;   // and the waiting request of one place lost it
  } cases[] = {
      {"a holder holding as much is refused", "newcomer", PlaceTurn::kInLine, kBody, false, false},
      {"an urgent request takes the place", "admin", PlaceTurn::kUrgent, kBody, true, true},
      {"a body that fits waits beside it", "newcomer", PlaceTurn::kInLine, kBound - kBody, true, false},
      {"a body beyond the bound alone is refused", "admin", PlaceTurn::kUrgent, kBound + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedPlaces places(1, 8, kPlacesGuard, kBound);
    Asked running(places, "running");
    Asked first(places, "first", 1, PlaceTurn::kInLine, kBody);
    ASSERT_TRUE(first.waits());
    Asked newcomer(places, c.holder, 1, c.turn, c.bytes);
    EXPECT_EQ(newcomer.waits(), c.waits);
    EXPECT_EQ(first.refused(), c.first_refused);
    EXPECT_LE(places.waiting_bytes(), kBound);
  }
}

// An import whose holder still runs an export, beside colleagues who each
// come back new: once its holder runs nothing its turn comes, and it keeps
// it while a single unit is free, so a colleague asking then waits.
TEST(SharedPlacesTest, ARequestWhoseTurnCameKeepsIt) {
  SharedPlaces places(2, 8, kPlacesGuard);
  Asked export_a(places, "clerk");
  Asked export_b(places, "colleague");
  Asked import(places, "clerk", kEveryUnit);
  ASSERT_TRUE(import.waits());

  EXPECT_FALSE(places.release("clerk"));
  Asked again(places, "another colleague");
  EXPECT_TRUE(again.waits());
  EXPECT_TRUE(import.waits());
  EXPECT_FALSE(places.release("colleague"));
  EXPECT_TRUE(import.started());
  EXPECT_TRUE(again.waits());

  // Withdrawn in its turn, it holds nobody back.
  EXPECT_FALSE(places.release("clerk", kEveryUnit));
  EXPECT_TRUE(again.started());
  Asked import2(places, "clerk", kEveryUnit);
  Asked single(places, "single");
  ASSERT_TRUE(import2.waits());
  ASSERT_TRUE(single.waits());
  places.withdraw(import2.ticket());
  EXPECT_TRUE(single.started());

  // Nobody takes its place, not even the administrator's upkeep.
  SharedPlaces full(2, 2, kPlacesGuard);
  Asked exporting(full, "clerk");
  Asked colleague(full, "colleague");
  Asked in_turn(full, "clerk", kEveryUnit);
  EXPECT_FALSE(full.release("clerk"));
  Asked backup(full, "admin", 1, PlaceTurn::kUrgent);
  ASSERT_TRUE(backup.waits());
  Asked restore(full, "another admin", 1, PlaceTurn::kUrgent);
  EXPECT_TRUE(restore.refused());
  EXPECT_TRUE(in_turn.waits());
  EXPECT_FALSE(full.release("colleague"));
  EXPECT_TRUE(in_turn.started());
}

// A holder that ran a request recently waits with two more, while clients
// that sign in once and come back each time as new ones go before it: at
// most kMaxOvertaken of them, and then its oldest goes first, before a
// newcomer and before an older request whose holder may run it only now.
// Only its oldest counted them, so its next one is again a newcomer's equal
// and no more: a client's backlog never goes before everyone.
TEST(SharedPlacesTest, NoWaitingRequestIsOvertakenWithoutEnd) {
  SharedPlaces places(2, 8, kPlacesGuard);
  Asked other(places, "other");
  Asked first(places, "looping");
  Asked other_again(places, "other");  // may not run while "other" runs
  Asked second(places, "looping");
  Asked third(places, "looping");
  ASSERT_TRUE(second.waits());
  Asked newcomer(places, "newcomer 0");
  EXPECT_FALSE(places.release("looping"));
  for (std::size_t i = 1; i <= SharedPlaces::kMaxOvertaken; ++i) {
    SCOPED_TRACE(i);
    // The newcomer went first; another comes.
    ASSERT_TRUE(newcomer.started());
    ASSERT_TRUE(second.waits());
    newcomer = Asked(places, "newcomer " + std::to_string(i));
    ASSERT_TRUE(newcomer.waits());
    // The one before it ends, except the last, whose unit "other" frees.
    if (i < SharedPlaces::kMaxOvertaken) {
      EXPECT_FALSE(places.release("newcomer " + std::to_string(i - 1)));
    }
  }
  EXPECT_FALSE(places.release("other"));
  EXPECT_TRUE(second.started());
  EXPECT_TRUE(newcomer.waits());
  EXPECT_TRUE(other_again.waits());

  EXPECT_FALSE(places.release("looping"));
  EXPECT_TRUE(newcomer.started());
  EXPECT_TRUE(third.waits());
}

// A holder served before the waiting one's holder takes its turn when it
// goes first, even having asked later: that is no overtaking. So beside
// holders that take turns, newcomers still go first until a request has
// been overtaken out of turn kMaxOvertaken times.
TEST(SharedPlacesTest, AHolderServedLongerAgoTakesItsTurnWithoutOvertaking) {
  SharedPlaces places(2, 8, kPlacesGuard);
  Asked served_first(places, "served first");
  Asked served_then(places, "waiting's holder");
  Asked waiting(places, "waiting's holder");
  Asked later(places, "served first");
  Asked newcomer(places, "newcomer 0");
  EXPECT_FALSE(places.release("served first"));
  ASSERT_TRUE(newcomer.started());
  EXPECT_FALSE(places.release("waiting's holder"));
  // Both may run now; the holder served first goes first, in its turn.
  ASSERT_TRUE(later.started());
  ASSERT_TRUE(waiting.waits());
  // Newcomers, each out of turn, one fewer than make it due.
  for (std::size_t i = 1; i < SharedPlaces::kMaxOvertaken; ++i) {
    Asked next(places, "newcomer " + std::to_string(i));
    EXPECT_FALSE(places.release("newcomer " + std::to_string(i - 1)));
    ASSERT_TRUE(next.started()) << i;
  }
  Asked last(places, "newcomer " + std::to_string(SharedPlaces::kMaxOvertaken));
  EXPECT_FALSE(places.release("newcomer " + std::to_string(SharedPlaces::kMaxOvertaken - 1)));
  EXPECT_TRUE(last.started());
  EXPECT_TRUE(waiting.waits());
}

// The order among holders that may run: fewest units running first, then
// the one that started a request the longest ago, whatever the arrival
// order.
TEST(SharedPlacesTest, TheTurnGoesByUnitsRunningThenByTheOldestStart) {
  // Three units: a holder running one may start another.
  SharedPlaces places(3, 8, kPlacesGuard);
  Asked early(places, "early");   // started first
  Asked late(places, "late");     // started after it
  Asked busy(places, "busy");
  Asked busy_again(places, "busy");  // arrives first; its holder runs one
  Asked late_again(places, "late");
  Asked early_again(places, "early");
  ASSERT_TRUE(busy_again.waits());
  ASSERT_TRUE(late_again.waits());
  ASSERT_TRUE(early_again.waits());

  EXPECT_FALSE(places.release("late"));
  // "late" runs nothing now, "early" and "busy" one each.
  EXPECT_TRUE(late_again.started());
  EXPECT_TRUE(busy_again.waits());
  EXPECT_FALSE(places.release("late"));
  // "early" and "busy" each run one: "early" started the longest ago.
  EXPECT_TRUE(early_again.started());
  EXPECT_TRUE(busy_again.waits());
  EXPECT_FALSE(places.release("busy"));
  EXPECT_TRUE(busy_again.started());
}

// A request that lost its place gives it back to its holder: the holder's
// next request may wait again.
TEST(SharedPlacesTest, ALostPlaceIsGivenBackToItsHolder) {
  SharedPlaces places(2, 2, kPlacesGuard);
  Asked flood(places, "flood");
  Asked other(places, "other");
  Asked flood_waiting(places, "flood");
  Asked colleague(places, "colleague");
  ASSERT_TRUE(flood_waiting.waits());
  Asked newcomer(places, "newcomer");
  ASSERT_TRUE(flood_waiting.refused());
  ASSERT_TRUE(newcomer.waits());

  EXPECT_FALSE(places.release("other"));
  ASSERT_EQ(places.waiting(), 1u);
  Asked flood_again(places, "flood");
  EXPECT_TRUE(flood_again.waits());
}

// A clerk running one request: its next ones wait in every waiting place
// but one, or in the only one where just one may wait; the one after is
// refused at once.
TEST(SharedPlacesTest, AHolderWaitsInEveryWaitingPlaceButOne) {
  struct Case {
    std::size_t max_waiting;
    std::size_t waits;
  } cases[] = {{1, 1}, {2, 1}, {4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_waiting);
    SharedPlaces places(2, c.max_waiting, kPlacesGuard);
    Asked clerk(places, "clerk");
    Asked colleague(places, "colleague");
    for (std::size_t i = 0; i < c.waits; ++i) EXPECT_TRUE(Asked(places, "clerk").waits()) << i;
    EXPECT_TRUE(Asked(places, "clerk").refused());
    EXPECT_EQ(places.waiting(), c.waits);
  }
}

// The administrator's export waits while the administrator backs up, beside
// two clerks who each keep an export waiting, every client asking again just
// before its request ends. The backup that starts before the export makes it
// due, so it starts as soon as that backup ends: before the clerks, whose
// turn came again, and before the next backup. Otherwise each backup would
// make the administrator the latest again, and the export would wait while
// the clerks and the backups took every unit in turn.
TEST(SharedPlacesTest, AHoldersOwnUrgentRequestMakesItsWaitingOneDue) {
  constexpr std::size_t kUnits = 2;
  constexpr std::size_t kWaiting = 8;
  constexpr std::size_t kBound = SharedPlaces::kMaxOvertaken + kUnits + kWaiting;
  const std::string admin = "admin";
  SharedPlaces places(kUnits, kWaiting, kPlacesGuard);
  auto next_of = [&](const std::string& holder) {
    return Asked(places, holder, 1, holder == admin ? PlaceTurn::kUrgent : PlaceTurn::kInLine);
  };
  std::deque<std::string> running = {admin, "clerk b"};
  ASSERT_TRUE(next_of(admin).started());
  ASSERT_TRUE(next_of("clerk b").started());
  Asked admin_export(places, admin);
  std::vector<std::pair<std::string, Asked>> asked = {{"clerk c", next_of("clerk c")}};
  ASSERT_TRUE(admin_export.waits());

  std::size_t later_starts = 0;
  std::size_t backups_before = 0;
  while (admin_export.waits() && later_starts < kBound) {
    const std::string ending = running.front();
    running.pop_front();
    asked.emplace_back(ending, next_of(ending));
    EXPECT_FALSE(places.release(ending));
    if (admin_export.started()) break;
    const auto started = std::find_if(asked.begin(), asked.end(), [](const auto& a) { return a.second.started(); });
    ASSERT_NE(started, asked.end());
    ++later_starts;
    if (started->first == admin) ++backups_before;
    running.push_back(started->first);
    asked.erase(started);
  }
  EXPECT_TRUE(admin_export.started());
  EXPECT_LT(later_starts, kBound);
  EXPECT_EQ(backups_before, 1u);
}

// Two due requests start in the order they came, whatever their holders'
// turns: here the later one's holder started its latest request first.
TEST(SharedPlacesTest, DueRequestsStartInArrivalOrder) {
  // Three units: a holder running one may start another.
  SharedPlaces places(3, 8, kPlacesGuard);
  Asked b_running(places, "b");
  Asked a_running(places, "a");
  Asked other(places, "other");
  Asked first(places, "a");
  Asked second(places, "b");
  std::vector<Asked> newcomers;
  for (std::size_t i = 0; i < SharedPlaces::kMaxOvertaken; ++i) {
    newcomers.emplace_back(places, "newcomer " + std::to_string(i));
  }
  ASSERT_TRUE(second.waits());
  // Each newcomer runs fewer units and goes first, overtaking both.
  EXPECT_FALSE(places.release("other"));
  for (std::size_t i = 1; i < SharedPlaces::kMaxOvertaken; ++i) {
    ASSERT_TRUE(newcomers[i - 1].started()) << i;
    EXPECT_FALSE(places.release("newcomer " + std::to_string(i - 1)));
  }
  ASSERT_TRUE(newcomers.back().started());
  EXPECT_FALSE(places.release("newcomer " + std::to_string(SharedPlaces::kMaxOvertaken - 1)));
  EXPECT_TRUE(first.started());
  EXPECT_TRUE(second.waits());
}

// A start counts against a waiting request only when it overtakes it out of
// turn: a request that came before it is not counted, and one of a holder
// that runs fewer units is, though that holder started its latest request
// before the waiting one's did. In each case kMaxOvertaken starts follow,
// and what decides is whether the waiting request goes before a newcomer
// that came after it.
TEST(SharedPlacesTest, OnlyALaterRequestOutOfTurnOvertakes) {
  // The waiting request came after the newcomers that go before it: however
  // many of them start, a later newcomer still goes first.
  {
    SharedPlaces places(2, 8, kPlacesGuard);
    Asked a_running(places, "a");
    Asked other(places, "other");
    std::vector<Asked> earlier;
    for (std::size_t i = 0; i < SharedPlaces::kMaxOvertaken; ++i) {
      earlier.emplace_back(places, "earlier " + std::to_string(i));
    }
    Asked waiting(places, "a");
    EXPECT_FALSE(places.release("a"));
    for (std::size_t i = 1; i < SharedPlaces::kMaxOvertaken; ++i) {
      ASSERT_TRUE(earlier[i - 1].started()) << i;
      EXPECT_FALSE(places.release("earlier " + std::to_string(i - 1)));
    }
    ASSERT_TRUE(earlier.back().started());
    Asked later(places, "later");
    EXPECT_FALSE(places.release("earlier " + std::to_string(SharedPlaces::kMaxOvertaken - 1)));
    EXPECT_TRUE(later.started());
    EXPECT_TRUE(waiting.waits());
  }
  // A holder served before the waiting one's, but running fewer units, goes
  // first out of turn: that, and newcomers, make it due.
  {
    // Three units: the waiting request's holder may run it beside its own.
    SharedPlaces places(3, 8, kPlacesGuard);
    Asked served_first(places, "served first");
    Asked a_running(places, "a");
    Asked other(places, "other");
    Asked waiting(places, "a");
    Asked served_again(places, "served first");
    EXPECT_FALSE(places.release("served first"));
    ASSERT_TRUE(served_again.started());
    std::vector<Asked> newcomers;
    for (std::size_t i = 0; i < SharedPlaces::kMaxOvertaken; ++i) {
      newcomers.emplace_back(places, "newcomer " + std::to_string(i));
    }
    EXPECT_FALSE(places.release("other"));
    for (std::size_t i = 1; i < SharedPlaces::kMaxOvertaken - 1; ++i) {
      ASSERT_TRUE(newcomers[i - 1].started()) << i;
      EXPECT_FALSE(places.release("newcomer " + std::to_string(i - 1)));
    }
    ASSERT_TRUE(newcomers[SharedPlaces::kMaxOvertaken - 2].started());
    EXPECT_FALSE(places.release("newcomer " + std::to_string(SharedPlaces::kMaxOvertaken - 2)));
    EXPECT_TRUE(waiting.started());
    EXPECT_TRUE(newcomers.back().waits());
  }
}

// A request that took another's waiting place keeps its turn from that
// moment, when it is first in order with too few units free: the
// administrator's upkeep asking next waits behind it, though a unit is free.
TEST(SharedPlacesTest, ARequestThatTookAPlaceKeepsItsTurnAtOnce) {
  constexpr std::uint64_t kBound = 100;
  SharedPlaces places(2, 8, kPlacesGuard, kBound);
  Asked running(places, "flood");
  Asked flood_waiting(places, "flood", 1, PlaceTurn::kInLine, kBound);
  Asked import(places, "clerk", kEveryUnit, PlaceTurn::kInLine, 1);
  ASSERT_TRUE(flood_waiting.refused());
  ASSERT_TRUE(import.waits());
  Asked backup(places, "admin", 1, PlaceTurn::kUrgent);
  EXPECT_TRUE(backup.waits());
  EXPECT_EQ(places.running(), 1u);

  EXPECT_FALSE(places.release("flood"));
  EXPECT_TRUE(import.started());
  EXPECT_TRUE(backup.waits());
  EXPECT_FALSE(places.release("clerk", kEveryUnit));
  EXPECT_TRUE(backup.started());
}

// A holder left with no place, whether its last one ended or was withdrawn,
// is forgotten: its next request is a newcomer's, and goes before that of a
// holder that started its latest request before it did.
TEST(SharedPlacesTest, AHolderLeftWithNoPlaceIsForgotten) {
  struct Case {
    const char* name;
    bool withdrawn;  // its last place was a waiting request withdrawn
  } cases[] = {{"after its last request ended", false}, {"after its last request was withdrawn", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedPlaces places(2, 8, kPlacesGuard);
    Asked served_first(places, "served first");
    Asked leaving(places, "leaving");
    std::optional<Asked> withdrawn;
    if (c.withdrawn) withdrawn.emplace(places, "leaving");
    Asked served_again(places, "served first");
    Asked newcomer(places, "newcomer");
    EXPECT_FALSE(places.release("leaving"));
    ASSERT_TRUE(newcomer.started());
    if (withdrawn) {
      ASSERT_TRUE(withdrawn->waits());
      places.withdraw(withdrawn->ticket());
    }

    Asked back(places, "leaving");
    ASSERT_TRUE(back.waits());
    EXPECT_FALSE(places.release("served first"));
    EXPECT_TRUE(back.started());
    EXPECT_TRUE(served_again.waits());
  }
}

// A mark lasts as long as its scope, and the one it covered comes back
// after it: a handler holding one place's mark that runs work marked for
// other places is still known to hold its own afterwards. Another thread
// holds none.
TEST(SharedPlacesTest, AMarkHeldHereEndsWithItsScope) {
  SharedPlaces outer(1, 1, kPlacesGuard);
  SharedPlaces inner(1, 1, kPlacesGuard);
  EXPECT_FALSE(outer.held_here());
  {
    SharedPlaces::HeldHere outer_mark(outer);
    {
      SharedPlaces::HeldHere inner_mark(inner);
      EXPECT_TRUE(inner.held_here());
      EXPECT_FALSE(outer.held_here());
    }
    EXPECT_TRUE(outer.held_here());
    EXPECT_FALSE(inner.held_here());
    EXPECT_FALSE(std::async(std::launch::async, [&outer] { return outer.held_here(); }).get());
  }
  EXPECT_FALSE(outer.held_here());
}

}  // namespace
}  // namespace norvane
