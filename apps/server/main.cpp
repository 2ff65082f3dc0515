// norvane-server: the console program that runs the Norvane HTTP server in
// local or network mode. Everything but the process set-up lives in cli.cpp.
#include <iostream>
#include <string_view>
#include <string>
#include <vector>

#include "apps/server/cli.h"
#include "platform/platform.h"
#include "server/server.h"
#include "update/assistant.h"

namespace {

// The product version in the program file, where the update assistant reads
// it before and after an install; kept by the linker although nothing
// refers to it.
[[gnu::used]] constexpr char kProductVersion[] = "NORVANE-PRODUCT-VERSION:1.2.6";
static_assert(std::string_view(kProductVersion) ==
              std::string(norvane::kProductVersionMarker) + norvane::kVersionText);

}  // namespace

int main(int argc, char** argv) {
  // A browser that drops a connection mid-answer must not end the server.
  norvane::platform::ignore_broken_pipe();
  // The texts are UTF-8; a Windows console would show them in its ANSI code page.
  norvane::platform::use_utf8_console();
  std::vector<std::string> args = norvane::platform::program_arguments(argc, argv);
  return norvane::run_main(args, std::cin, std::cout, std::cerr);
}
