// Password hashing and generated passwords.
//
// Contract: passwords are stored only as Argon2id hashes in the Argon2
// library's standard encoded form, "$argon2id$v=19$m=65536,t=3,p=1$" + salt +
// "$" + hash (Base64 without padding, 97 characters in all). The parameters
// are fixed for every account; each hash gets a fresh 16-byte salt. Every
// hash and every verification that reaches the library costs a 64 MiB,
// three-pass computation on the calling thread. Any number of threads may
// call them. The computations are places shared between clients
// (password_places, core/shared_places.h): at most kMaxConcurrentHashes run
// at once. A client is one share of them however many requests it sends:
// it starts a computation when it runs none, and more only while no other
// client waits, so a client alone (the people of an office behind one
// address, while nobody else asks) runs all of them. A newcomer that finds
// a client alone running them all waits for one of them to end (a
// computation is never cut short) and takes that place; from then on the
// clients take turns, one computation each at a time. A thread that runs
// inside a place of them already held (SharedPlaces::HeldHere: a request
// the transport admitted, parked without a thread until its turn) computes
// in that place; any other takes a place for its PasswordClient while it
// computes, waiting at most kMaxHashWait, and is refused with AppError
// "busy" kPasswordBusyMessage when it finds no place, loses its waiting
// place to another client or waits too long.
#ifndef NORVANE_LEDGER_PASSWORD_H_
#define NORVANE_LEDGER_PASSWORD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/shared_places.h"

namespace norvane {

// The alphabet of generated passwords: no 0, 1, I, O, l or o, so a password
// read off paper cannot be mistyped. A draw indexes into it modulo its size.
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijkmnpqrstuvwxyz23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// Each computation holds 64 MiB and a core for about a tenth of a second; a
// burst of sign-ins would otherwise take every core and several hundred MiB
// at once, and every other request would wait behind them.
inline constexpr std::size_t kMaxConcurrentHashes = 2;
// The requests that wait for a computation hold no thread, only their
// connection and small body: an office's busy minute (everyone signing in
// at once) waits its turn, as far as the transport lets their connections
// in. One client may hold all of them but one; past this many, a newcomer
// takes the latest waiting place of the client that holds the most, when
// that client holds at least two more than the newcomer's (a flooding
// client's), and is refused otherwise.
inline constexpr std::size_t kMaxWaitingHashes = 64;
// Their bodies together: as many bodies of the largest size the server
// reads for them (64 KiB) as may wait.
inline constexpr std::uint64_t kMaxWaitingHashBytes = 4ull * 1024 * 1024;
// The longest a request waits for its computation: sixty people behind one
// address signing in at once, two at a time, all start well within it.
inline constexpr std::chrono::milliseconds kMaxHashWait{15'000};
inline constexpr char kPasswordBusyMessage[] = "登录请求过多，请稍后重试";

// The places of the computations.
SharedPlaces& password_places();

// Names, for its lifetime, the client whose password computations the
// calling thread runs (a request's holder: its client address for a
// sign-in, its account once signed in); the name before it comes back
// after. A thread that names none computes for the process itself (""):
// the maintenance commands. The first start's two accounts compute each as
// "first start:" + its name, side by side.
class PasswordClient {
 public:
  explicit PasswordClient(std::string name);
  ~PasswordClient();
  PasswordClient(const PasswordClient&) = delete;
  PasswordClient& operator=(const PasswordClient&) = delete;

 private:
  std::string previous_;
};

// Holds one computation slot for the client for its lifetime: takes a free
// one, waits its turn, or throws AppError "busy" when it finds no place,
// loses its waiting place to another client or waits kMaxHashWait. Every
// hash and verification outside a held place takes one, for the thread's
// PasswordClient, while it computes.
class PasswordSlot {
 public:
  explicit PasswordSlot(const std::string& client);
  ~PasswordSlot();
  PasswordSlot(const PasswordSlot&) = delete;
  PasswordSlot& operator=(const PasswordSlot&) = delete;

 private:
  std::string client_;
};

// How many computations hold a slot, and how many callers wait for one.
std::size_t password_slots_running();
std::size_t password_slots_waiting();

// The encoded hash of a password. Throws AppError "weak_password" for an
// empty password (before drawing a salt) and "password_hash" with the
// library's message when the library fails, "busy" as PasswordSlot does.
std::string hash_password(std::string_view password);

// True when the password matches the encoded hash. Every problem (empty input,
// a text that is no Argon2 hash, a library error) gives false; the one
// exception is "busy" from PasswordSlot, thrown before any computation.
bool verify_password(std::string_view encoded_hash, std::string_view password);

// n bytes from the system's random device, in one draw of their own.
std::string random_salt(std::size_t n);

// length characters of kPasswordAlphabet, each from its own 32-bit value of
// one draw of the system's random device taken modulo the alphabet's size.
std::string generate_password(std::size_t length);

}  // namespace norvane

#endif  // NORVANE_LEDGER_PASSWORD_H_
