// Ed25519 signature verification (RFC 8032, curve edwards25519, SHA-512),
// the check behind the signed update manifest.
//
// Contract of ed25519_verify_signed: `signed_message` holds n bytes, the
// signature's R (32 bytes) and S (32 bytes) followed by the message;
// `public_key` the 32-byte encoded point A; `message` a buffer of at least n
// bytes that serves as working space. Returns 0 and sets *message_length to
// n - 64, with the message at the start of the buffer, when the signature is
// valid; otherwise returns -1 and sets *message_length to all ones. An n
// below 64 or a key that decodes to no point is refused before the buffer is
// touched; a later refusal leaves the buffer's first n - 64 bytes zero.
//
// Acceptance rules, which decide what the updater trusts and so are fixed:
//   - the equation is cofactorless: encode([S]B - [k]A) must equal R byte for
//     byte, k = SHA-512(R || A || message) mod L;
//   - S is used as it stands, never range-checked: S and S + L verify alike;
//   - R is never decoded, so a non-canonical R never verifies;
//   - the key's y is taken modulo p (a non-canonical key is accepted), x = 0
//     with the sign bit set is accepted, and keys of small order are accepted.
// No state, no heap, no branches or memory accesses that depend on secret
// data; safe on any number of threads at once.
#ifndef NORVANE_UPDATE_ED25519_H_
#define NORVANE_UPDATE_ED25519_H_

#include <cstdint>

namespace norvane {

inline constexpr std::uint64_t kEd25519SignatureSize = 64;
inline constexpr std::uint64_t kEd25519PublicKeySize = 32;

int ed25519_verify_signed(unsigned char* message, std::uint64_t* message_length, const unsigned char* signed_message,
                          std::uint64_t n, const unsigned char* public_key);

}  // namespace norvane

#endif  // NORVANE_UPDATE_ED25519_H_
