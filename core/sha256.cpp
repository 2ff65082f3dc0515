// SHA-256 (FIPS 180-4) over whole inputs and files.
//
// The hasher consumes whole 64-byte blocks straight from the caller's buffer
// and pads only the final partial block, so neither a string nor a file is
// copied whole; the digest is that of the padded message the standard
// defines.
#include "core/sha256.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

constexpr std::size_t kBlockSize = 64;
// Padding ends with the message length in bits, as a 64-bit number.
constexpr std::size_t kLengthFieldSize = 8;
constexpr int kRounds = 64;
constexpr int kDigestWords = 8;

// Initial hash value H(0): first 32 bits of the fractional parts of the
// square roots of the first eight primes.
constexpr std::array<uint32_t, kDigestWords> kInitialHash = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// K: first 32 bits of the fractional parts of the cube roots of the first 64
// primes.
constexpr std::array<uint32_t, kRounds> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint32_t x, unsigned char* p) {
  p[0] = static_cast<unsigned char>(x >> 24);
  p[1] = static_cast<unsigned char>(x >> 16);
  p[2] = static_cast<unsigned char>(x >> 8);
  p[3] = static_cast<unsigned char>(x);
}

// Incremental hasher: update() any number of times, then hex() once.
class Sha256 {
 public:
  void update(const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    total_ += size;
    if (buffered_ > 0) {
      std::size_t take = std::min(size, kBlockSize - buffered_);
      std::memcpy(buffer_.data() + buffered_, p, take);
      buffered_ += take;
      p += take;
      size -= take;
      if (buffered_ < kBlockSize) return;
      compress(buffer_.data());
      buffered_ = 0;
    }
    for (; size >= kBlockSize; p += kBlockSize, size -= kBlockSize) compress(p);
    std::memcpy(buffer_.data(), p, size);
    buffered_ = size;
  }

  std::string hex() {
    const uint64_t bit_length = static_cast<uint64_t>(total_) * 8;
    buffer_[buffered_++] = 0x80;
    if (buffered_ > kBlockSize - kLengthFieldSize) {
      std::memset(buffer_.data() + buffered_, 0, kBlockSize - buffered_);
      compress(buffer_.data());
      buffered_ = 0;
    }
    std::memset(buffer_.data() + buffered_, 0, kBlockSize - kLengthFieldSize - buffered_);
    for (std::size_t i = 0; i < kLengthFieldSize; ++i) {
      buffer_[kBlockSize - 1 - i] = static_cast<unsigned char>(bit_length >> (8 * i));
    }
    compress(buffer_.data());

    std::array<unsigned char, kDigestWords * sizeof(uint32_t)> digest{};
    for (std::size_t i = 0; i < state_.size(); ++i) store_be32(state_[i], digest.data() + sizeof(uint32_t) * i);
    return bytes_to_hex(digest);
  }

 private:
  void compress(const unsigned char* block) {
    uint32_t w[kRounds];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
    for (int t = 16; t < kRounds; ++t) {
      uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int t = 0; t < kRounds; ++t) {
      uint32_t big_s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t t1 = h + big_s1 + ch + kRoundConstants[t] + w[t];
      uint32_t big_s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = big_s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }

  std::array<uint32_t, kDigestWords> state_ = kInitialHash;
  std::array<unsigned char, kBlockSize> buffer_{};
  std::size_t buffered_ = 0;  // bytes of buffer_ waiting for a full block
  std::size_t total_ = 0;     // bytes consumed so far
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

std::string sha256_file_hex(const std::filesystem::path& file) {
  Sha256 h;
  auto ec = platform::read_file_chunks(file, [&](const char* data, std::size_t size) { h.update(data, size); });
  if (ec) throw AppError(err::kIoError, "无法读取文件: " + platform::utf8_from_path(file));
  return h.hex();
}

}  // namespace norvane
