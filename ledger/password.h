// Password hashing and generated passwords.
//
// Contract: passwords are stored only as Argon2id hashes in the Argon2
// library's standard encoded form, "$argon2id$v=19$m=65536,t=3,p=1$" + salt +
// "$" + hash (Base64 without padding, 97 characters in all). The parameters
// are fixed for every account; each hash gets a fresh 16-byte salt. Every
// hash and every verification that reaches the library costs a 64 MiB,
// three-pass computation on the calling thread. Any number of threads may
// call them; at most two computations run at once, further callers wait.
#ifndef NORVANE_LEDGER_PASSWORD_H_
#define NORVANE_LEDGER_PASSWORD_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace norvane {

// The alphabet of generated passwords: no 0, 1, I, O, l or o, so a password
// read off paper cannot be mistyped. A draw indexes into it modulo its size.
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijkmnpqrstuvwxyz23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// The encoded hash of a password. Throws AppError "weak_password" for an
// empty password (before drawing a salt) and "password_hash" with the
// library's message when the library fails.
std::string hash_password(std::string_view password);

// True when the password matches the encoded hash. Every problem (empty input,
// a text that is no Argon2 hash, a library error) gives false; never throws.
bool verify_password(std::string_view encoded_hash, std::string_view password);

// An encoded hash of the stored form (same parameters, so verify_password
// spends the same computation on it) whose salt and tag are random bytes
// rather than the result of hashing anything: no password matches it short
// of guessing 256 random bits. Costs no Argon2 computation to make.
std::string unmatchable_password_hash();

// n bytes from the system's random device, in one draw of their own.
std::string random_salt(std::size_t n);

// length characters of kPasswordAlphabet, each from its own 32-bit value of
// one draw of the system's random device taken modulo the alphabet's size.
std::string generate_password(std::size_t length);

}  // namespace norvane

#endif  // NORVANE_LEDGER_PASSWORD_H_
