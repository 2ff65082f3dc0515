// A free TCP port on 127.0.0.1, for tests and benchmarks that start a server
// of their own. Header-only (POSIX sockets and nothing else), so that the
// benchmarks, which do not link the test-support library, share it too.
#ifndef NORVANE_TESTS_SUPPORT_LOOPBACK_PORT_H_
#define NORVANE_TESTS_SUPPORT_LOOPBACK_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvane::testing {

// A port that nothing listens on right now; 0 when none could be had.
// Another process could take it before the caller binds it; tests and
// benchmarks accept that small window.
inline int free_loopback_port() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(sock);
  return port;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_LOOPBACK_PORT_H_
