// Waiting for the password checks' slots to show given counts, for tests
// that hold checks in their slots (ledger/password.h) and must know they
// are all running or waiting before they go on.
#ifndef NORVANE_TESTS_SUPPORT_PASSWORD_SLOTS_H_
#define NORVANE_TESTS_SUPPORT_PASSWORD_SLOTS_H_

#include <chrono>
#include <cstddef>
#include <thread>

#include "ledger/password.h"

namespace norvane::testing {

// Polls until the slots show the counts; false only when kGuard passes
// first, a bound that turns a hang into a failure on a loaded machine.
inline bool password_slots_reach(std::size_t running, std::size_t waiting) {
  constexpr auto kGuard = std::chrono::seconds(20);
  constexpr auto kPoll = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (password_slots_running() != running || password_slots_waiting() != waiting) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_PASSWORD_SLOTS_H_
