// norvane-server: the console program that runs the Norvane HTTP server in
// local or network mode. Everything but the process set-up lives in cli.cpp.
#include <iostream>
#include <string>
#include <vector>

#include "apps/server/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // A browser that drops a connection mid-answer must not end the server.
  norvane::platform::ignore_broken_pipe();
  // The texts are UTF-8; a Windows console would show them in its ANSI code page.
  norvane::platform::use_utf8_console();
  std::vector<std::string> args = norvane::platform::program_arguments(argc, argv);
  return norvane::run_main(args, std::cin, std::cout, std::cerr);
}
