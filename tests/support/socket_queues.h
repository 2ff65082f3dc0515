// Whether a server in the test's process has taken in every byte its
// clients sent, read from the kernel's table of TCP sockets: for tests that
// must know a request's bytes reached the server before they go on, since
// a connection whose bytes still lie in its socket looks as if its client
// had sent nothing. Linux only.
#ifndef NORVANE_TESTS_SUPPORT_SOCKET_QUEUES_H_
#define NORVANE_TESTS_SUPPORT_SOCKET_QUEUES_H_

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace norvane::testing {

// Whether the server on 127.0.0.1:`port` has read everything that the
// connections from `source` have sent (false while it has none from
// there): the receive queues of its sockets in /proc/net/tcp, which writes
// addresses and ports in hexadecimal, the address as the bytes of memory
// read as one number.
inline bool server_read_all_from(int port, const char* source) {
  in_addr from{};
  inet_pton(AF_INET, source, &from);
  char local[32];
  char remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::snprintf(remote, sizeof remote, "%08X:", static_cast<unsigned>(from.s_addr));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  bool seen = false;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address != local || remote_address.rfind(remote, 0) != 0) continue;
    seen = true;
    if (queues.substr(queues.find(':') + 1) != "00000000") return false;
  }
  return seen;
}

// Polls server_read_all_from for up to 20 s, a bound only a broken test
// reaches.
inline bool wait_until_server_read_all_from(int port, const char* source) {
  constexpr int kPolls = 1000;
  constexpr auto kPoll = std::chrono::milliseconds(20);
  for (int poll = 0; poll < kPolls; ++poll) {
    if (server_read_all_from(port, source)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_SOCKET_QUEUES_H_
