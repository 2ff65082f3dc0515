// Ed25519 verifications per second, ours beside OpenSSL's EVP_DigestVerify,
// on a signed message the size of a typical manifest (2 KiB) and on an empty
// one; plus SHA-512 throughput beside OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "core/sha512.h"
#include "update/ed25519.h"

namespace norvane {
namespace {

// Sizes are in bytes and go to each benchmark as state.range(0): zero exercises only the fixed
// cost of a verification.
constexpr int64_t kEmpty = 0;
// 2 << 10 is 2048 bytes, the 2 KiB manifest size.
constexpr int64_t kManifestSize = 2 << 10;
// 1 << 20 is 1048576 bytes, large enough that SHA-512's per-call setup hardly counts.
constexpr int64_t kLarge = 1 << 20;

// A key pair and a message signed with it; whoever calls make_signed frees pkey with
// EVP_PKEY_free.
struct Signed {
  std::vector<unsigned char> key;             // 32 bytes
  std::vector<unsigned char> signed_message;  // signature + message
  EVP_PKEY* pkey = nullptr;
};

// Makes a fresh key with OpenSSL, then signs `size` pseudo-random bytes and lays them out as the
// 64-byte signature followed by the message.
Signed make_signed(std::size_t size) {
  Signed s;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &s.pkey);
  EVP_PKEY_CTX_free(ctx);
  s.key.resize(32);
  std::size_t key_len = s.key.size();
  EVP_PKEY_get_raw_public_key(s.pkey, s.key.data(), &key_len);
  std::vector<unsigned char> message(size);
  // The fixed seed gives the same message bytes on every run.
  std::mt19937_64 rng(3);
  for (auto& c : message) c = static_cast<unsigned char>(rng());
  s.signed_message.resize(64 + size);
  std::size_t sig_len = 64;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, s.pkey);
  EVP_DigestSign(md, s.signed_message.data(), &sig_len, message.data(), message.size());
  EVP_MD_CTX_free(md);
  // The signature was written into the first 64 bytes; the message goes right after it.
  std::copy(message.begin(), message.end(), s.signed_message.begin() + 64);
  return s;
}

// Times our verifier on the whole signature-plus-message buffer; a nonzero result counts as a
// refusal and ends the run.
void BM_Ed25519Verify_Norvane(benchmark::State& state) {
  const Signed s = make_signed(static_cast<std::size_t>(state.range(0)));
  // Sized to the input, so the output buffer is large enough for anything the verifier can write.
  std::vector<unsigned char> buffer(s.signed_message.size());
  uint64_t length = 0;
  for (auto _ : state) {
    if (ed25519_verify_signed(buffer.data(), &length, s.signed_message.data(), s.signed_message.size(),
                              s.key.data()) != 0) {
      state.SkipWithError("signature refused");
      break;
    }
  }
  // kIsRate divides the iteration count by the elapsed time, giving verifications per second.
  state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
  EVP_PKEY_free(s.pkey);
}
BENCHMARK(BM_Ed25519Verify_Norvane)->Arg(kEmpty)->Arg(kManifestSize);

// Times OpenSSL on the same data: a public key is built from the raw 32 bytes, and the signature
// and message are passed as separate spans.
void BM_Ed25519Verify_OpenSsl(benchmark::State& state) {
  const Signed s = make_signed(static_cast<std::size_t>(state.range(0)));
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, s.key.data(), s.key.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  for (auto _ : state) {
    // Runs inside the loop, so every timed verification also pays for setting up the context.
    EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pub);
    // Only a return of 1 means the signature verified.
    if (EVP_DigestVerify(md, s.signed_message.data(), 64, s.signed_message.data() + 64,
                         s.signed_message.size() - 64) != 1) {
      state.SkipWithError("signature refused");
      break;
    }
  }
  state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(s.pkey);
}
BENCHMARK(BM_Ed25519Verify_OpenSsl)->Arg(kEmpty)->Arg(kManifestSize);

void BM_Sha512_Norvane(benchmark::State& state) {
  const std::string in(static_cast<std::size_t>(state.range(0)), 'n');
  unsigned char md[kSha512DigestSize];
  for (auto _ : state) {
    sha512_digest(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
    // Keeps the digest in use, so the compiler cannot drop the hashing call.
    benchmark::DoNotOptimize(md);
  }
  // Reports bytes per second; for example, 1000 iterations over 2048 bytes count as 2048000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha512_Norvane)->Arg(kManifestSize)->Arg(kLarge);

void BM_Sha512_OpenSsl(benchmark::State& state) {
  const std::string in(static_cast<std::size_t>(state.range(0)), 'n');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha512(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha512_OpenSsl)->Arg(kManifestSize)->Arg(kLarge);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
