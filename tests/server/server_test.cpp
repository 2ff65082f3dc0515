// start_server and the stop sequence, with real servers on loopback ports in
// temporary data directories.
#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/db.h"
#include "core/error.h"
#include "core/migrations.h"
#include "core/sha256.h"
#include "core/text.h"
#include "fonts/font_catalogue.h"
#include "norvane_version.h"
#include "platform/platform.h"
#include "server/heartbeat_dao.h"
#include "server/server_state.h"
#include "tests/server/server_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/port_in_use.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using norvane::testing::free_loopback_port;
using norvane::testing::read_file;
using norvane::testing::reaped_pid;
using norvane::testing::ServerTest;

// The AppError that start_server throws, or nothing when it starts.
std::optional<AppError> start_failure(const ServerOptions& options) {
  // The handle lives only inside the try block, so a server that does start is stopped again
  // before the function returns, and its directory and port are free for whatever the caller
  // starts next.
  try {
    auto handle = start_server(options);
  } catch (const AppError& e) {
    return e;
  }
  return std::nullopt;
}

// Opens the data directory's database file directly, next to any running server; false when
// HeartbeatDao finds no row, which is what a stopped server leaves behind.
bool heartbeat_row(const fs::path& data_dir, HeartbeatRow* out) {
  Db db(data_dir / "devicedb.db", 1);
  bool found = false;
  db.read([&](Tx& tx) { found = HeartbeatDao().read(tx, *out); });
  return found;
}

TEST_F(ServerTest, StartsServesHealthAndStops) {
  const int port = free_loopback_port();
  auto handle = start(temp_ / "data", port);
  EXPECT_EQ(handle->port, port);
  EXPECT_FALSE(handle->exit_requested());

  auto c = client(port);
  auto res = c->Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The body is compared byte for byte, so a change of key order, spacing or schema version fails
  // here.
  EXPECT_EQ(res->body, std::string(R"({"mode":"local","schema_version":6,"status":"ok","version":")") + kVersionText + R"("})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");

  auto missing = c->Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"not_found","message":"接口不存在"})");

  // The lock text and the heartbeat row name the listen address.
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(read_file(temp_ / "data" / "norvane.lock").find("，监听 " + listen), std::string::npos);
  HeartbeatRow row;
  ASSERT_TRUE(heartbeat_row(temp_ / "data", &row));
  EXPECT_EQ(row.listen, listen);
  EXPECT_EQ(row.pid, platform::process_id());
  // The 16-character length is the only thing checked about the instance id.
  EXPECT_EQ(row.instance_id.size(), 16u);

  // Destroying the handle is the whole stop sequence: afterwards the port no longer answers and
  // the heartbeat row is gone.
  handle.reset();
  EXPECT_FALSE(c->Get("/api/health"));
  EXPECT_FALSE(heartbeat_row(temp_ / "data", &row));
}

TEST_F(ServerTest, ServesTheFontsFromMemory) {
  const int port = free_loopback_port();
  auto handle = start(temp_ / "data", port);
  auto c = client(port);
  const auto& bold = expected_fonts()[1];
  auto res = c->Get(std::string(bold.url_path));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "font/ttf");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // Only the length of this font is compared; the narrowed faces below are checked by digest.
  EXPECT_EQ(res->body.size(), bold.size);

  auto other = c->Get("/fonts/other.ttf");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, R"({"error":"not_found","message":"字体不存在：other.ttf"})");
  // A path with more than one segment under /fonts gets the general not-found answer, not the
  // font-specific one.
  auto nested = c->Get("/fonts/a/b");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->body, R"({"error":"not_found","message":"接口不存在"})");
}

// The narrowed faces of the card texts are served beside the fonts, each
// as checked at start.
TEST_F(ServerTest, ServesTheNarrowedFaces) {
  const int port = free_loopback_port();
  auto handle = start(temp_ / "data", port);
  auto c = client(port);
  for (const ExpectedFont& face : narrowed_faces()) {
    auto res = c->Get(std::string(face.url_path));
    ASSERT_TRUE(res) << face.file_name;
    EXPECT_EQ(res->status, 200) << face.file_name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "font/ttf") << face.file_name;
    EXPECT_EQ(sha256_hex(res->body), face.sha256) << face.file_name;
  }
}

TEST_F(ServerTest, FirstStartNamesTheAccountsAndThePasswordFileButNoPassword) {
  ::testing::internal::CaptureStdout();
  // Without a port the fixture draws a free one, so this start also works when a test running
  // beside it holds a port.
  auto handle = start(temp_ / "data");
  std::string out = ::testing::internal::GetCapturedStdout();
  const fs::path file = temp_ / "data" / "初始账号密码.txt";
  EXPECT_EQ(out, "首次启动：已生成初始账号，密码写入 " + platform::utf8_from_path(file) +
                     "（首次登录必须修改）\n  用户名: root\n  用户名: 青岚物业\n");
  std::string passwords = read_file(file);
  auto colon = passwords.find("root：");
  ASSERT_NE(colon, std::string::npos);
  // Takes the 12 bytes that follow "root：" in the password file (the full-width colon counts as
  // its UTF-8 bytes in find and size), then checks that the console output never contains them.
  std::string root_password = passwords.substr(colon + std::string("root：").size(), 12);
  EXPECT_EQ(out.find(root_password), std::string::npos);

  handle.reset();
  ::testing::internal::CaptureStdout();
  // A second start on the same directory already finds the accounts and prints nothing.
  handle = start(temp_ / "data");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ServerTest, ASecondServerOnTheSameDirectoryIsRefused) {
  const int port = free_loopback_port();
  auto first = start(temp_ / "data", port);
  // An alias of the same directory must be refused as well, and the message must name the
  // canonical path, not the alias.
  fs::create_directory_symlink(temp_ / "data", temp_ / "alias");

  for (const fs::path& dir : {temp_ / "data", temp_ / "alias"}) {
    // value() throws if the start succeeded, and that fails the test.
    AppError e = start_failure(options_for(dir, free_loopback_port())).value();
    EXPECT_EQ(e.code, "instance_in_use") << dir;
    const std::string what = e.what();
    // rfind(..., 0) == 0 is a prefix check: the message must begin with this line.
    EXPECT_EQ(what.rfind("数据目录已被另一个 Norvane 进程占用：" + platform::utf8_from_path(fs::canonical(temp_ / "data")) + "\n", 0),
              0u)
        << what;
    EXPECT_NE(what.find("，监听 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << what;
  }
  // The refused servers left the first one alone.
  auto res = client(port)->Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  first.reset();
  // start returns a unique_ptr, so EXPECT_TRUE checks that the alias starts once the first server
  // has stopped.
  EXPECT_TRUE(start(temp_ / "alias"));
}

TEST_F(ServerTest, TheDatabaseMarkerRefusesAnotherDirectoryWithTheSameDatabase) {
  // Two data directories whose databases are one file: only the in-use
  // marker of the database file can tell.
  auto first = start(temp_ / "one", free_loopback_port());
  fs::create_directories(temp_ / "two");
  // Only the database file is shared, so the two directory locks do not conflict.
  fs::create_symlink(temp_ / "one" / "devicedb.db", temp_ / "two" / "devicedb.db");
  AppError e = start_failure(options_for(temp_ / "two", free_loopback_port())).value();
  EXPECT_EQ(e.code, "instance_in_use");
  EXPECT_EQ(std::string(e.what()).rfind("数据库文件已被另一个 Norvane 进程以另一个路径打开：", 0), 0u) << e.what();
}

TEST_F(ServerTest, ADatabaseMarkedInUseIsRefusedBeforeItIsMigrated) {
  // A database file of schema 0 that another holder has marked in use: the
  // refused start must not have brought its schema up to date first.
  fs::create_directories(temp_ / "one");
  const fs::path db_file = temp_ / "one" / "devicedb.db";
  { Db created(db_file, 1); }
  // This holder plays the other process: it owns directory "one" and the database file's in-use
  // marker.
  auto holder = acquire_instance_lock(temp_ / "one", nullptr);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(claim_db_mutex(*holder, db_file, nullptr));
  ASSERT_NE(holder->db_mutex, platform::kNoFile);

  fs::create_directories(temp_ / "two");
  fs::create_symlink(db_file, temp_ / "two" / "devicedb.db");
  AppError e = start_failure(options_for(temp_ / "two", free_loopback_port())).value();
  EXPECT_EQ(e.code, "instance_in_use");
  // Reopening the file shows that the refused start did not migrate it.
  EXPECT_EQ(Db(db_file, 1).schema_version(), 0);
}

// Puts a heartbeat row into a fresh database in the folder.
void plant_heartbeat(const fs::path& data_dir, const HeartbeatRow& row) {
  // migrate runs first so that the heartbeat table exists before the row is written.
  Db db(data_dir / "devicedb.db", 1);
  migrate(db);
  db.write([&](Tx& tx) {
    HeartbeatDao().write_own(tx, row.instance_id, row.pid, row.host, row.heartbeat_at);
  });
}

// A row from another computer with a fresh or future heartbeat refuses the start. A stale or
// unreadable time, or a process id on this computer that has ended or is this very process, lets
// the start take the row over.
TEST_F(ServerTest, AHeartbeatRowIsTakenOverOnlyWhenItsOwnerIsGone) {
  const std::string here = computer_name_utf8();
  const std::string fresh = now_utc_iso_ms();
  struct Case {
    const char* name;
    HeartbeatRow row;
    bool starts;
  } cases[] = {
      {"live server elsewhere", {"bbbbbbbbbbbbbbbb", 1, "another-computer", "", fresh, fresh}, false},
      {"stale row elsewhere", {"bbbbbbbbbbbbbbbb", 1, "another-computer", "", fresh, "2020-01-01T00:00:00.000Z"}, true},
      {"garbled time", {"bbbbbbbbbbbbbbbb", 1, "another-computer", "", fresh, "soon"}, true},
      {"ended process here", {"bbbbbbbbbbbbbbbb", reaped_pid(), here, "", fresh, fresh}, true},
      // Left by a crashed server in a fresh process-id space, where this
      // process now has its id.
      {"own process id here", {"bbbbbbbbbbbbbbbb", platform::process_id(), here, "", fresh, fresh}, true},
      {"future time elsewhere", {"bbbbbbbbbbbbbbbb", 1, "another-computer", "", fresh, "2999-01-01T00:00:00.000Z"},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own directory, so one case's row or lock never meets another's.
    const fs::path dir = temp_ / ("case" + std::to_string(n++));
    plant_heartbeat(dir, c.row);
    const std::optional<AppError> failure = start_failure(options_for(dir, free_loopback_port()));
    if (c.starts) {
      // The streamed failure->what() is evaluated only when the expectation fails, that is, only
      // when failure holds a value.
      EXPECT_FALSE(failure) << c.name << ": " << failure->what();
      continue;
    }
    ASSERT_TRUE(failure) << c.name;
    const AppError& e = *failure;
    EXPECT_EQ(e.code, "instance_in_use") << c.name;
    EXPECT_EQ(std::string(e.what()).rfind("数据库内的心跳行显示另一个 Norvane 实例正在使用这个库：\n", 0), 0u) << e.what();
    // The refused start released its lock file and left the row alone.
    HeartbeatRow row;
    ASSERT_TRUE(heartbeat_row(dir, &row));
    EXPECT_EQ(row.instance_id, "bbbbbbbbbbbbbbbb") << c.name;
    // The lock can be taken again, so the refused start released it.
    EXPECT_TRUE(acquire_instance_lock(dir, nullptr)) << c.name;
  }
}

// A listening socket that is not a Norvane server.
class ForeignListener {
 public:
  // Holds the port without being a Norvane server, so the server's own bind is the step that
  // fails.
  explicit ForeignListener(int port) {
    sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // ok_ is false when the socket, bind or listen call failed.
    ok_ = bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(sock_, 1) == 0;
  }
  ~ForeignListener() { close(sock_); }
  bool ok() const { return ok_; }

 private:
  int sock_ = -1;
  bool ok_ = false;
};

TEST_F(ServerTest, AHeldPortEndsTheStartAndReleasesEverything) {
  const int port = free_loopback_port();
  ForeignListener other(port);
  ASSERT_TRUE(other.ok());
  AppError e = start_failure(options_for(temp_ / "data", port)).value();
  EXPECT_EQ(e.code, "port_in_use");
  const std::string p = std::to_string(port);
  // The message suggests the next port number and a command that shows who holds the port.
  EXPECT_STREQ(e.what(), ("无法监听 127.0.0.1:" + p + "（端口被占用）。请换端口：--port " + std::to_string(port + 1) +
                          "，或查看占用：" + testing::kPortHolderCommand + p)
                             .c_str());

  // Nothing of the failed start holds the directory.
  HeartbeatRow row;
  // No heartbeat row means the failed start did not leave a running server's marks in the
  // database.
  EXPECT_FALSE(heartbeat_row(temp_ / "data", &row));
  EXPECT_TRUE(start(temp_ / "data"));
}

TEST_F(ServerTest, TwoServersNeverShareAPort) {
  // The library's default socket option SO_REUSEPORT would let the second
  // bind and split the connections between two databases.
  const int port = free_loopback_port();
  auto first = start(temp_ / "one", port);
  // A second directory on the same port is refused even though its directory lock is free.
  AppError e = start_failure(options_for(temp_ / "two", port)).value();
  EXPECT_EQ(e.code, "port_in_use");
  auto res = client(port)->Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ServerTest, ARestartBindsTheSamePortAfterClientsConnected) {
  const int port = free_loopback_port();
  auto handle = start(temp_ / "data", port);
  auto c = client(port);
  // The first run has served a client connection before it stops, and that must not keep the
  // restart from binding the same port.
  ASSERT_TRUE(c->Get("/api/health"));
  handle.reset();
  handle = start(temp_ / "data", port);
  auto res = client(port)->Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ServerTest, AWebFolderWithoutIndexFailsBeforeAnythingIsCreated) {
  ServerOptions options = options_for(temp_ / "data", free_loopback_port());
  options.web_dir = temp_ / "web";
  fs::create_directories(options.web_dir);
  AppError e = start_failure(options).value();
  EXPECT_EQ(e.code, "bad_config");
  EXPECT_EQ(std::string(e.what()), "--web-dir 下找不到 index.html：" + platform::utf8_from_path(options.web_dir));
  // The web folder is checked before the data directory is created.
  EXPECT_FALSE(fs::exists(temp_ / "data"));
}

TEST_F(ServerTest, AnUncreatableDataDirectoryIsReported) {
  // A regular file sits where the parent of the data directory should be, so creating the data
  // directory fails.
  norvane::testing::write_file(temp_ / "file", "x");
  AppError e = start_failure(options_for(temp_ / "file" / "data", free_loopback_port())).value();
  EXPECT_EQ(e.code, "data_dir");
  EXPECT_EQ(std::string(e.what()).rfind("无法创建数据目录: ", 0), 0u);
}

TEST_F(ServerTest, AHandleDestroyedAtOnceStopsEverything) {
  const int port = free_loopback_port();
  // The handle is destroyed straight after the start: the lock must be free again, no heartbeat
  // row may remain, and the port must no longer answer.
  start(temp_ / "data", port).reset();
  EXPECT_TRUE(acquire_instance_lock(temp_ / "data", nullptr));
  HeartbeatRow row;
  EXPECT_FALSE(heartbeat_row(temp_ / "data", &row));
  EXPECT_FALSE(client(port)->Get("/api/health"));
}

}  // namespace
}  // namespace norvane
