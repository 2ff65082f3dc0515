// What the kernel's table of TCP sockets tells of a server in the test's
// process: whether it has taken in every byte its clients sent, for tests
// that must know a request's bytes reached the server before they go on
// (a connection whose bytes still lie in its socket looks as if its client
// had sent nothing); whether a client's close has reached it, for tests of
// what the server does with a client already gone. Linux only.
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

// Calls `row(state, queues)` for each socket of the server on
// 127.0.0.1:`port` whose peer is `source`, as /proc/net/tcp lists it: the
// state in hexadecimal, the queues as "send:receive" in hexadecimal. That
// table writes addresses and ports in hexadecimal, the address as the
// bytes of memory read as one number.
template <typename Row>
void for_each_server_socket_from(int port, const char* source, Row row) {
  in_addr from{};
  inet_pton(AF_INET, source, &from);
  char local[32];
  char remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::snprintf(remote, sizeof remote, "%08X:", static_cast<unsigned>(from.s_addr));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address != local || remote_address.rfind(remote, 0) != 0) continue;
    row(state, queues);
  }
}

// Whether the server on 127.0.0.1:`port` has read everything that the
// connections from `source` have sent (false while it has none from
// there): the receive queues of its sockets.
inline bool server_read_all_from(int port, const char* source) {
  bool seen = false;
  bool all_read = true;
  for_each_server_socket_from(port, source, [&](const std::string&, const std::string& queues) {
    seen = true;
    all_read = all_read && queues.substr(queues.find(':') + 1) == "00000000";
  });
  return seen && all_read;
}

// Whether a connection from `source` to the server on 127.0.0.1:`port` has
// had its client's close reach the server, which has not yet closed it:
// its socket waits in CLOSE_WAIT.
inline bool server_saw_close_from(int port, const char* source) {
  constexpr char kCloseWait[] = "08";
  bool seen = false;
  for_each_server_socket_from(port, source, [&](const std::string& state, const std::string&) {
    seen = seen || state == kCloseWait;
  });
  return seen;
}

// Polls `probe` (a socket's state, or any other the test awaits) for up
// to 20 s, a bound only a broken test reaches.
template <typename Probe>
bool poll_until(Probe probe) {
  constexpr int kPolls = 1000;
  constexpr auto kPoll = std::chrono::milliseconds(20);
  for (int poll = 0; poll < kPolls; ++poll) {
    if (probe()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

inline bool wait_until_server_read_all_from(int port, const char* source) {
  return poll_until([&] { return server_read_all_from(port, source); });
}

inline bool wait_until_server_saw_close_from(int port, const char* source) {
  return poll_until([&] { return server_saw_close_from(port, source); });
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_SOCKET_QUEUES_H_
