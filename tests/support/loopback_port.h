// A free TCP port on 127.0.0.1, and a connection to it, for tests and
// benchmarks that start a server of their own. Header-only (POSIX calls and nothing else), so that the
// benchmarks, which do not link the test-support library, share it too.
#ifndef NORVANE_TESTS_SUPPORT_LOOPBACK_PORT_H_
#define NORVANE_TESTS_SUPPORT_LOOPBACK_PORT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <string>

namespace norvane::testing {

// Ports are drawn below Linux's ephemeral range (32768-60999), so that the
// outgoing connections of tests running in parallel, which take their source
// ports from that range, cannot take a port between this check and the
// server's bind.
inline constexpr int kTestPortFirst = 20000;
inline constexpr int kTestPortLast = 32767;
inline constexpr int kTestPortAttempts = 200;

// A drawn port is reserved for the other test processes of this machine by
// a file of its number in this folder, for as long as a server takes from
// the draw to its bind, and much longer: a start can take seconds on a busy
// machine (the first-start accounts' password hashes come before the bind).
inline constexpr char kPortReservations[] = "/tmp/norvane-test-ports";
inline constexpr std::time_t kPortReservationSeconds = 120;

// Whether `port` was reserved here now: false while another process's
// reservation of it is younger than kPortReservationSeconds. Without the
// folder (it cannot be made) every port counts as reserved here, and only
// the probe below decides.
inline bool reserve_test_port(int port) {
  mkdir(kPortReservations, 0777);
  const std::string file = std::string(kPortReservations) + "/" + std::to_string(port);
  for (int tries = 0; tries < 2; ++tries) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (errno != EEXIST) return true;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime < kPortReservationSeconds) return false;
    unlink(file.c_str());
  }
  return false;
}

// A port that nothing listens on right now and that no other test process
// drew lately; 0 when none could be had.
inline int free_loopback_port() {
  static thread_local std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> pick(kTestPortFirst, kTestPortLast);
  for (int attempt = 0; attempt < kTestPortAttempts; ++attempt) {
    int port = pick(draw);
    if (!reserve_test_port(port)) continue;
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

// A TCP connection to `port` on 127.0.0.1: from `source` when given (another
// address of 127.0.0.0/8, which the server counts as a client of its own),
// with a receive buffer of `receive_buffer` bytes when not 0, set before it
// connects so that the window it offers stays that small. The socket, or -1
// when it could not connect.
inline int loopback_connection(int port, const char* source = nullptr, int receive_buffer = 0) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  if (receive_buffer > 0) setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  bool ok = true;
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ok = inet_pton(AF_INET, source, &from.sin_addr) == 1 && bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!ok || connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_LOOPBACK_PORT_H_
