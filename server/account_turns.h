// The turns of the accounts whose passwords change: one change of an
// account at a time, whoever sends it (an own change, a forced change, an
// administrator's reset), so that the sessions a change keeps and ends
// follow the commits in their order (server/user_routes.h).
//
// Contract: a Turn holds its account's turn for its lifetime, waiting on the
// calling thread for as long as another Turn of that account lives; turns
// of different accounts never wait for each other. A turn is held across
// database and session-store calls, while the mutex here is held only
// inside take and give_back: no other lock of the server ever waits for a
// turn, so a turn cannot take part in a deadlock. Any thread may hold one.
#ifndef NORVANE_SERVER_ACCOUNT_TURNS_H_
#define NORVANE_SERVER_ACCOUNT_TURNS_H_

#include <cstddef>
#include <map>
#include <string>

#include "core/thread_annotations.h"

namespace norvane {

class AccountTurns {
 public:
  AccountTurns() = default;
  AccountTurns(const AccountTurns&) = delete;
  AccountTurns& operator=(const AccountTurns&) = delete;

  class Turn {
   public:
    Turn(AccountTurns& turns, std::string account);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    AccountTurns& turns_;
    const std::string account_;
  };

 private:
  struct Account {
    bool taken = false;
    std::size_t waiting = 0;  // turns of the account waiting for it
    CondVar given_back;       // signalled when the turn is given back to them
  };

  void take(const std::string& account) NORVANE_EXCLUDES(mutex_);
  void give_back(const std::string& account) NORVANE_EXCLUDES(mutex_);

  Mutex mutex_;
  // Only the accounts whose turn is taken or waited for, so the table never
  // holds more entries than changes under way; an entry stays put (map)
  // while its waiters wait on its condition.
  std::map<std::string, Account> accounts_ NORVANE_GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_SERVER_ACCOUNT_TURNS_H_
