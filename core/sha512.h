// SHA-512 (FIPS 180-4) of a byte string, into 64 bytes.
//
// The hash under Ed25519 signature verification. It is our own code so that
// the verifier needs no crypto library at run time; it allocates nothing and
// keeps no state, so it may run on any number of threads at once.
#ifndef NORVANE_CORE_SHA512_H_
#define NORVANE_CORE_SHA512_H_

#include <cstddef>
#include <cstdint>

namespace norvane {

inline constexpr std::size_t kSha512DigestSize = 64;

// Writes the SHA-512 digest of `size` bytes at `data` to `digest`.
void sha512_digest(const unsigned char* data, std::uint64_t size, unsigned char* digest);

}  // namespace norvane

#endif  // NORVANE_CORE_SHA512_H_
