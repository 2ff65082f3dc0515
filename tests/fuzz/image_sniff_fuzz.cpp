// libFuzzer target of the image header reader; built and run by
// scripts/fuzz_image with clang, never part of the CTest run. The checks live
// in image_fuzz_input.h so that the corpus replay test runs the same ones.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/fuzz/image_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure =
      norvane::fuzzing::check_image_input(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "image fuzz: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
