// Waiting for shared places (core/shared_places.h) to show given counts,
// and requests that wait for their turn in threads of their own, for tests
// that must know every request stands where they put it before going on.
#ifndef NORVANE_TESTS_SUPPORT_SHARED_PLACES_WAIT_H_
#define NORVANE_TESTS_SUPPORT_SHARED_PLACES_WAIT_H_

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <thread>

#include "core/shared_places.h"

namespace norvane::testing {

// Long enough never to run out on a loaded machine; it only turns a hang
// into a failure.
inline constexpr std::chrono::seconds kPlacesGuard{20};

// Polls until the places show the counts; false only when kPlacesGuard
// passes first.
inline bool places_reach(const SharedPlaces& places, std::size_t running, std::size_t waiting) {
  constexpr auto kPoll = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kPlacesGuard;
  while (places.running() != running || places.waiting() != waiting) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// Whether the future has its value before kPlacesGuard passes: a request
// expected to be refused or let in, checked before get() so that one never
// answered fails the test instead of hanging it.
// Any std::future or std::shared_future.
template <typename Future>
bool settles(const Future& answer) {
  return answer.wait_for(kPlacesGuard) == std::future_status::ready;
}

// Asks for the holder's places in a thread of its own.
inline std::future<bool> acquire_async(SharedPlaces& places, std::string holder, std::size_t units = 1,
                                       PlaceTurn turn = PlaceTurn::kInLine) {
  return std::async(std::launch::async,
                    [&places, holder = std::move(holder), units, turn] { return places.acquire(holder, units, turn); });
}

// Fills `count` waiting places with requests, each of a holder of its own
// named `prefix` and a number, that give their units back as soon as they
// get them. They hold no thread and never run out of time: they leave once
// the places in front of them are released.
inline void fill_waiting(SharedPlaces& places, std::size_t count, const std::string& prefix) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string holder = prefix + std::to_string(i);
    SharedPlaces::Ticket ticket = 0;
    const PlaceAnswer answer = places.enter(
        {holder}, [&places, holder](bool started) { if (started) places.release(holder); }, ticket);
    if (answer == PlaceAnswer::kStarted) places.release(holder);
  }
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_SHARED_PLACES_WAIT_H_
