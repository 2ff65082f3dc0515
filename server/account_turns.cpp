// One password change of an account at a time.
#include "server/account_turns.h"

#include <utility>

namespace norvane {

AccountTurns::Turn::Turn(AccountTurns& turns, std::string account) : turns_(turns), account_(std::move(account)) {
  turns_.take(account_);
}

AccountTurns::Turn::~Turn() { turns_.give_back(account_); }

// operator[] creates the entry on the first take. waiting tells give_back whether a waiter still
// needs the entry, and the loop keeps spurious wakeups from taking a held turn.
void AccountTurns::take(const std::string& account) {
  MutexLock lock(mutex_);
  Account& entry = accounts_[account];
  ++entry.waiting;
  while (entry.taken) entry.given_back.wait(lock);
  --entry.waiting;
  entry.taken = true;
}

void AccountTurns::give_back(const std::string& account) {
  MutexLock lock(mutex_);
  const auto it = accounts_.find(account);
  // The entry always exists here, because the matching take created it and keeps it while taken.
  it->second.taken = false;
  // With no waiter the entry is erased, so the table shrinks back; otherwise one waiter is woken
  // to take the turn.
  if (it->second.waiting == 0) {
    accounts_.erase(it);
  } else {
    it->second.given_back.notify_one();
  }
}

}  // namespace norvane
