// Answers their clients do not read: many LAN addresses each ask for the
// largest font on every connection they may hold, with a small receive
// buffer, and read nothing. The server holds each answer until it is written
// or the transfer time-out ends it, so the fixed bytes every such answer
// sends must be held once and referred to, not copied per connection: its
// resident memory (the test process's, as the server runs inside it) may
// grow by far less than one copy of the font per connection, and a client
// from another address still gets the whole font.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fonts/font_catalogue.h"
#include "platform/platform.h"
#include "tests/server/server_fixture.h"

namespace norvane {
namespace {

using norvane::testing::RawConnection;
using norvane::testing::RunningServerTest;

// 256 connections: eight addresses of 32.
constexpr int kStallAddresses = 8;
constexpr int kStallSocketsPerAddress = 32;
constexpr int kStallReceiveBuffer = 2048;
// Copies would take one font per connection; the answers may take a tenth
// of that (about 48 MiB), far above what their connections need (some tens
// of KiB each) and far below what copies take (some 470 MiB).
constexpr std::size_t kGrowthDivisor = 10;
constexpr auto kAnswerDeadline = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr char kOkStatusLine[] = "HTTP/1.1 200 ";

// The largest font the server sends, as its table of shipped files names
// it.
ExpectedFont largest_font() {
  ExpectedFont largest = expected_fonts()[0];
  for (const auto& font : expected_fonts()) largest = font.size > largest.size ? font : largest;
  for (const auto& font : narrowed_faces()) largest = font.size > largest.size ? font : largest;
  return largest;
}

// A connection from `source` that offers a window of kStallReceiveBuffer
// bytes (set before it connects) and reads nothing unless asked to.
class SmallWindow {
 public:
  SmallWindow(const std::string& source, int port)
      : sock_(testing::loopback_connection(port, source.c_str(), kStallReceiveBuffer)), connected_(sock_ >= 0) {}
  ~SmallWindow() { close(sock_); }
  SmallWindow(const SmallWindow&) = delete;
  SmallWindow& operator=(const SmallWindow&) = delete;

  bool send_all(const std::string& bytes) {
    return connected_ && send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the answer has begun with a 200, left unread in the socket.
  bool answered_ok() const {
    char start[sizeof kOkStatusLine - 1];
    return recv(sock_, start, sizeof start, MSG_DONTWAIT | MSG_PEEK) == static_cast<ssize_t>(sizeof start) &&
           std::string_view(start, sizeof start) == kOkStatusLine;
  }

 private:
  int sock_ = -1;
  bool connected_ = false;
};

class UnreadAnswersTest : public RunningServerTest {};

TEST_F(UnreadAnswersTest, FontsNobodyReadsAreHeldOnceAndAnotherAddressIsStillServed) {
  const ExpectedFont font = largest_font();
  const std::string path = "/fonts/" + std::string(font.file_name);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  {
    // Whatever serving a font makes once is part of idle.
    auto warm = client(port_)->Get(path);
    ASSERT_TRUE(warm);
    ASSERT_EQ(warm->body.size(), font.size);
  }
  platform::release_free_memory();
  const std::size_t idle = platform::resident_memory_bytes();

  std::vector<std::unique_ptr<SmallWindow>> stalled;
  for (int a = 0; a < kStallAddresses; ++a) {
    const std::string source = "127.0.7." + std::to_string(a + 1);
    for (int i = 0; i < kStallSocketsPerAddress; ++i) {
      stalled.push_back(std::make_unique<SmallWindow>(source, port_));
      ASSERT_TRUE(stalled.back()->send_all(request)) << source;
    }
  }
  // Every answer under way, each held by the server until its client reads;
  // the highest memory seen on the way counts.
  std::size_t highest = platform::resident_memory_bytes();
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  auto all_answered = [&] {
    return std::all_of(stalled.begin(), stalled.end(), [](const auto& s) { return s->answered_ok(); });
  };
  bool answered = false;
  while (!(answered = all_answered()) && std::chrono::steady_clock::now() < deadline) {
    highest = std::max(highest, platform::resident_memory_bytes());
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_TRUE(answered);
  highest = std::max(highest, platform::resident_memory_bytes());
  const std::size_t copies = stalled.size() * font.size;
  EXPECT_LT(highest - std::min(highest, idle), copies / kGrowthDivisor)
      << "idle " << idle << " B, highest " << highest << " B, " << stalled.size() << " answers of " << font.size
      << " B";

  RawConnection other(port_, "127.0.8.1");
  ASSERT_TRUE(other.send_bytes("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string raw = other.read_to_close();
  ASSERT_EQ(raw.rfind(kOkStatusLine, 0), 0u) << raw.substr(0, raw.find("\r\n\r\n"));
  const std::size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(raw.size() - head_end - 4, font.size);
}

}  // namespace
}  // namespace norvane
