// libFuzzer target of the Ed25519 verifier; built and run by
// scripts/fuzz_ed25519 with clang, never part of the CTest run. The checks
// live in ed25519_fuzz_input.h so that the corpus replay test runs the same
// ones.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/fuzz/ed25519_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure =
      norvane::fuzzing::check_ed25519_input(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "ed25519 fuzz: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
