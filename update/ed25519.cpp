// Ed25519 verification on field elements of sixteen 16-bit limbs.
//
// A field element of GF(2^255 - 19) is 16 signed 64-bit limbs, limb i of
// weight 2^(16 i). Products are folded with 2^256 = 38 (mod p) and carried
// twice, which keeps every limb small enough for the next product; only
// field_pack produces the canonical form. Points are extended twisted-Edwards
// coordinates (X, Y, Z, T) with x = X/Z, y = Y/Z, x y = T/Z.
#include "update/ed25519.h"

#include <array>
#include <cstring>

#include "core/sha512.h"

namespace norvane {

namespace {

using Field = std::array<int64_t, 16>;
using Point = std::array<Field, 4>;  // X, Y, Z, T

constexpr int kLimbs = 16;
constexpr int kLimbBits = 16;
constexpr int64_t kLimbMask = 0xffff;
// 2^256 mod p: what a carry out of the top limb is worth in limb 0.
constexpr int64_t kTopFold = 38;
constexpr std::size_t kBytes = 32;
constexpr std::size_t kHashBytes = 64;

constexpr Field kZero = {};
constexpr Field kOne = {1};
// d = -121665/121666 mod p.
constexpr Field kD = {0x78a3, 0x1359, 0x4dca, 0x75eb, 0xd8ab, 0x4141, 0x0a4d, 0x0070,
                      0xe898, 0x7779, 0x4079, 0x8cc7, 0xfe73, 0x2b6f, 0x6cee, 0x5203};
constexpr Field kD2 = {0xf159, 0x26b2, 0x9b94, 0xebd6, 0xb156, 0x8283, 0x149a, 0x00e0,
                       0xd130, 0xeef3, 0x80f2, 0x198e, 0xfce7, 0x56df, 0xd9dc, 0x2406};
// 2^((p-1)/4), a square root of -1.
constexpr Field kSqrtM1 = {0xa0b0, 0x4a0e, 0x1b27, 0xc4ee, 0xe478, 0xad2f, 0x1806, 0x2f43,
                           0xd7a7, 0x3dfb, 0x0099, 0x2b4d, 0xdf0b, 0x4fc1, 0x2480, 0x2b83};
// The base point B: y = 4/5, x even.
constexpr Field kBaseX = {0xd51a, 0x8f25, 0x2d60, 0xc956, 0xa7b2, 0x9525, 0xc760, 0x692c,
                          0xdc5c, 0xfdd6, 0xe231, 0xc0a4, 0x53fe, 0xcd6e, 0x36d3, 0x2169};
constexpr Field kBaseY = {0x6658, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666,
                          0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little
// endian.
constexpr int64_t kOrder[kBytes] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

void field_carry(Field& o) {
  for (int i = 0; i < kLimbs; ++i) {
    o[i] += int64_t{1} << kLimbBits;
    const int64_t c = o[i] >> kLimbBits;
    if (i < kLimbs - 1) {
      o[i + 1] += c - 1;
    } else {
      o[0] += kTopFold * (c - 1);
    }
    o[i] -= c * (int64_t{1} << kLimbBits);
  }
}

// Replaces p by q when bit is 1, in constant time.
void field_select(Field& p, Field& q, int64_t bit) {
  const int64_t mask = ~(bit - 1);
  for (int i = 0; i < kLimbs; ++i) {
    const int64_t t = mask & (p[i] ^ q[i]);
    p[i] ^= t;
    q[i] ^= t;
  }
}

void field_pack(unsigned char* out, const Field& n) {
  Field t = n;
  field_carry(t);
  field_carry(t);
  field_carry(t);
  // Twice subtract p when the result stays non-negative (never branching).
  for (int pass = 0; pass < 2; ++pass) {
    Field m;
    m[0] = t[0] - 0xffed;
    for (int i = 1; i < kLimbs - 1; ++i) {
      m[i] = t[i] - kLimbMask - ((m[i - 1] >> kLimbBits) & 1);
      m[i - 1] &= kLimbMask;
    }
    m[15] = t[15] - 0x7fff - ((m[14] >> kLimbBits) & 1);
    const int64_t borrow = (m[15] >> kLimbBits) & 1;
    m[14] &= kLimbMask;
    field_select(t, m, 1 - borrow);
  }
  for (int i = 0; i < kLimbs; ++i) {
    out[2 * i] = static_cast<unsigned char>(t[i] & 0xff);
    out[2 * i + 1] = static_cast<unsigned char>(t[i] >> 8);
  }
}

void field_unpack(Field& o, const unsigned char* n) {
  for (int i = 0; i < kLimbs; ++i) o[i] = n[2 * i] + (int64_t{n[2 * i + 1]} << 8);
  o[15] &= 0x7fff;
}

// 0 when the 32 bytes are equal; the time does not depend on where they
// differ.
int bytes_differ(const unsigned char* a, const unsigned char* b) {
  unsigned diff = 0;
  for (std::size_t i = 0; i < kBytes; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return static_cast<int>((1 & ((diff - 1) >> 8)) - 1) & 1;
}

bool field_differ(const Field& a, const Field& b) {
  unsigned char x[kBytes], y[kBytes];
  field_pack(x, a);
  field_pack(y, b);
  return bytes_differ(x, y) != 0;
}

int field_parity(const Field& a) {
  unsigned char x[kBytes];
  field_pack(x, a);
  return x[0] & 1;
}

void field_add(Field& o, const Field& a, const Field& b) {
  for (int i = 0; i < kLimbs; ++i) o[i] = a[i] + b[i];
}

void field_sub(Field& o, const Field& a, const Field& b) {
  for (int i = 0; i < kLimbs; ++i) o[i] = a[i] - b[i];
}

void field_mul(Field& o, const Field& a, const Field& b) {
  int64_t t[2 * kLimbs - 1] = {};
  for (int i = 0; i < kLimbs; ++i) {
    for (int j = 0; j < kLimbs; ++j) t[i + j] += a[i] * b[j];
  }
  for (int i = 0; i < kLimbs - 1; ++i) t[i] += kTopFold * t[i + kLimbs];
  for (int i = 0; i < kLimbs; ++i) o[i] = t[i];
  field_carry(o);
  field_carry(o);
}

void field_square(Field& o, const Field& a) { field_mul(o, a, a); }

// a^(p-2) = 1/a: p - 2 = 2^255 - 21 has every bit from 253 to 0 set except
// bits 2 and 4.
void field_invert(Field& o, const Field& a) {
  Field c = a;
  for (int bit = 253; bit >= 0; --bit) {
    field_square(c, c);
    if (bit != 2 && bit != 4) field_mul(c, c, a);
  }
  o = c;
}

// a^((p-5)/8) = a^(2^252 - 3): bits 250 down to 0 set except bit 1.
void field_pow2523(Field& o, const Field& a) {
  Field c = a;
  for (int bit = 250; bit >= 0; --bit) {
    field_square(c, c);
    if (bit != 1) field_mul(c, c, a);
  }
  o = c;
}

// p += q (the RFC 8032 addition in extended coordinates, with 2 d).
void point_add(Point& p, const Point& q) {
  Field a, b, c, d, t, e, f, g, h;
  field_sub(a, p[1], p[0]);
  field_sub(t, q[1], q[0]);
  field_mul(a, a, t);
  field_add(b, p[0], p[1]);
  field_add(t, q[0], q[1]);
  field_mul(b, b, t);
  field_mul(c, p[3], q[3]);
  field_mul(c, c, kD2);
  field_mul(d, p[2], q[2]);
  field_add(d, d, d);
  field_sub(e, b, a);
  field_sub(f, d, c);
  field_add(g, d, c);
  field_add(h, b, a);
  field_mul(p[0], e, f);
  field_mul(p[1], h, g);
  field_mul(p[2], g, f);
  field_mul(p[3], e, h);
}

void point_cswap(Point& p, Point& q, int64_t bit) {
  for (int i = 0; i < 4; ++i) field_select(p[i], q[i], bit);
}

void point_pack(unsigned char* out, const Point& p) {
  Field zi, tx, ty;
  field_invert(zi, p[2]);
  field_mul(tx, p[0], zi);
  field_mul(ty, p[1], zi);
  field_pack(out, ty);
  out[31] ^= static_cast<unsigned char>(field_parity(tx) << 7);
}

// p = [s]q over all 256 bits of s, a ladder of conditional swaps; q is used
// as working space.
void scalar_mult(Point& p, Point& q, const unsigned char* s) {
  p = {kZero, kOne, kOne, kZero};
  for (int i = 255; i >= 0; --i) {
    const int64_t bit = (s[i / 8] >> (i & 7)) & 1;
    point_cswap(p, q, bit);
    point_add(q, p);
    point_add(p, p);
    point_cswap(p, q, bit);
  }
}

void scalar_mult_base(Point& p, const unsigned char* s) {
  Point q = {kBaseX, kBaseY, kOne, kZero};
  field_mul(q[3], kBaseX, kBaseY);
  scalar_mult(p, q, s);
}

// r = x mod L for 64 radix-256 digits. Each digit above 31 is folded into
// the twenty digits below its weight, since 2^256 = 16 * 2^252 is congruent
// to -16 (L - 2^252) modulo L; digits may go negative in between. Then the
// nibble above 2^252 is folded the same way and a last pass carries.
void scalar_mod_l(unsigned char* r, int64_t x[kHashBytes]) {
  for (int i = 63; i >= 32; --i) {
    int64_t carry = 0;
    int j = i - 32;
    for (; j < i - 12; ++j) {
      x[j] += carry - 16 * x[i] * kOrder[j - (i - 32)];
      carry = (x[j] + 128) >> 8;
      x[j] -= carry * 256;
    }
    x[j] += carry;
    x[i] = 0;
  }
  int64_t carry = 0;
  for (int j = 0; j < 32; ++j) {
    x[j] += carry - (x[31] >> 4) * kOrder[j];
    carry = x[j] >> 8;
    x[j] &= 255;
  }
  for (int j = 0; j < 32; ++j) x[j] -= carry * kOrder[j];
  for (int i = 0; i < 32; ++i) {
    x[i + 1] += x[i] >> 8;
    r[i] = static_cast<unsigned char>(x[i] & 255);
  }
}

// The 64-byte hash in place, reduced to its first 32 bytes.
void scalar_reduce(unsigned char* r) {
  int64_t x[kHashBytes];
  for (std::size_t i = 0; i < kHashBytes; ++i) x[i] = r[i];
  std::memset(r, 0, kHashBytes);
  scalar_mod_l(r, x);
}

// The key decoded to -A: x recovered from y (x = u v^3 (u v^7)^((p-5)/8),
// times sqrt(-1) when that squares to -u/v), then negated. False when x has
// no square root.
bool decode_negated_point(Point& r, const unsigned char* key) {
  Field t, chk, num, den, den2, den4, den6;
  r[2] = kOne;
  field_unpack(r[1], key);
  field_square(num, r[1]);
  field_mul(den, num, kD);
  field_sub(num, num, r[2]);  // u = y^2 - 1
  field_add(den, r[2], den);  // v = d y^2 + 1

  field_square(den2, den);
  field_square(den4, den2);
  field_mul(den6, den4, den2);
  field_mul(t, den6, num);
  field_mul(t, t, den);  // u v^7
  field_pow2523(t, t);
  field_mul(t, t, num);
  field_mul(t, t, den);
  field_mul(t, t, den);
  field_mul(r[0], t, den);  // u v^3 (u v^7)^((p-5)/8)

  field_square(chk, r[0]);
  field_mul(chk, chk, den);
  if (field_differ(chk, num)) field_mul(r[0], r[0], kSqrtM1);
  field_square(chk, r[0]);
  field_mul(chk, chk, den);
  if (field_differ(chk, num)) return false;

  if (field_parity(r[0]) == (key[31] >> 7)) field_sub(r[0], kZero, r[0]);
  field_mul(r[3], r[0], r[1]);
  return true;
}

}  // namespace

int ed25519_verify_signed(unsigned char* message, std::uint64_t* message_length, const unsigned char* signed_message,
                          std::uint64_t n, const unsigned char* public_key) {
  *message_length = ~std::uint64_t{0};
  if (n < kEd25519SignatureSize) return -1;
  Point p, q;
  if (!decode_negated_point(q, public_key)) return -1;

  std::memmove(message, signed_message, n);
  std::memcpy(message + kBytes, public_key, kBytes);
  unsigned char h[kHashBytes];
  sha512_digest(message, n, h);
  scalar_reduce(h);

  scalar_mult(p, q, h);
  scalar_mult_base(q, signed_message + kBytes);
  point_add(p, q);
  unsigned char t[kBytes];
  point_pack(t, p);

  const std::uint64_t length = n - kEd25519SignatureSize;
  if (bytes_differ(signed_message, t)) {
    std::memset(message, 0, length);
    return -1;
  }
  std::memmove(message, signed_message + kEd25519SignatureSize, length);
  *message_length = length;
  return 0;
}

}  // namespace norvane
