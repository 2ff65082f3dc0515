// norvane-server: the console program that runs the Norvane HTTP server in
// local or network mode. Everything but the process set-up lives in cli.cpp.
#include <algorithm>
#include <array>
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "apps/server/cli.h"
#include "norvane_version.h"
#include "platform/platform.h"
#include "update/assistant.h"

namespace {

// The two texts joined into one character array at compile time, with one
// terminating zero.
template <std::size_t kFirstSize, std::size_t kSecondSize>
constexpr std::array<char, kFirstSize + kSecondSize - 1> joined(const char (&first)[kFirstSize],
                                                                const char (&second)[kSecondSize]) {
  std::array<char, kFirstSize + kSecondSize - 1> out{};
  std::copy_n(first, kFirstSize - 1, out.begin());
  std::copy_n(second, kSecondSize, out.begin() + (kFirstSize - 1));
  return out;
}

// The product version in the program file, where the update assistant reads
// it before and after an install; kept by the linker although nothing
// refers to it.
[[gnu::used]] constexpr auto kProductVersion = joined(norvane::kProductVersionMarker, norvane::kVersionText);

}  // namespace

int main(int argc, char** argv) {
  // A browser that drops a connection mid-answer must not end the server.
  norvane::platform::ignore_broken_pipe();
  // The texts are UTF-8; a Windows console would show them in its ANSI code page.
  norvane::platform::use_utf8_console();
  std::vector<std::string> args = norvane::platform::program_arguments(argc, argv);
  return norvane::run_main(args, std::cin, std::cout, std::cerr);
}
