// A free TCP port on 127.0.0.1, for tests and benchmarks that start a server
// of their own. Header-only (POSIX sockets and nothing else), so that the
// benchmarks, which do not link the test-support library, share it too.
#ifndef NORVANE_TESTS_SUPPORT_LOOPBACK_PORT_H_
#define NORVANE_TESTS_SUPPORT_LOOPBACK_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace norvane::testing {

// Ports are drawn below Linux's ephemeral range (32768-60999), so that the
// outgoing connections of tests running in parallel, which take their source
// ports from that range, cannot take a port between this check and the
// server's bind.
inline constexpr int kTestPortFirst = 20000;
inline constexpr int kTestPortLast = 32767;
inline constexpr int kTestPortAttempts = 200;

// A port that nothing listens on right now; 0 when none could be had.
// Another test could still draw the same port before the caller binds it;
// the random draw keeps that window small.
inline int free_loopback_port() {
  static thread_local std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> pick(kTestPortFirst, kTestPortLast);
  for (int attempt = 0; attempt < kTestPortAttempts; ++attempt) {
    int port = pick(draw);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(sock);
    if (free) return port;
  }
  return 0;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_LOOPBACK_PORT_H_
