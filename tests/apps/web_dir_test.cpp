// norvane-server's "--web-dir" as a program sees it: a relative folder is
// taken against the current directory of the process (not the program's
// folder), the banner names the absolute folder, the page is read from it,
// and a folder without index.html stops the start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "core/text.h"
#include "platform/platform.h"
#include "tests/apps/server_program.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using norvane::testing::ChildProcess;
using norvane::testing::free_loopback_port;
using norvane::testing::read_file;
using norvane::testing::write_file;

class WebDirProgramTest : public norvane::testing::ServerProgramTest {};

TEST_F(WebDirProgramTest, ARelativeFolderIsTakenAgainstTheCurrentDirectory) {
  const fs::path work = temp_ / "work";
  write_file(work / "pages" / "index.html", "<html><head></head><body>dev page</body></html>\n");
  const int port = free_loopback_port();
  ChildProcess& server =
      spawn({"--data-dir", (temp_ / "data").string(), "--port", std::to_string(port), "--web-dir", "pages"}, work);
  ASSERT_TRUE(wait_healthy(server, port)) << read_file(server.err());

  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("dev page"), std::string::npos);
  EXPECT_NE(res->body.find("<meta name=\"norvane-local-token\" content=\""), std::string::npos);
  const std::string out = banner(server);
  EXPECT_NE(out.find("前端目录: " + platform::utf8_from_path(work / "pages") + "（来源：--web-dir，开发态直读磁盘）\n"), std::string::npos)
      << out;
}

TEST_F(WebDirProgramTest, AFolderWithoutIndexStopsTheStart) {
  const fs::path work = temp_ / "work";
  fs::create_directories(work / "pages");
  ChildProcess& server = spawn(
      {"--data-dir", (temp_ / "data").string(), "--port", std::to_string(free_loopback_port()), "--web-dir", "pages"},
      work);
  EXPECT_EQ(server.wait_exit(), 2);
  EXPECT_EQ(read_file(server.err()),
            "启动失败[bad_config]: --web-dir 下找不到 index.html：" + platform::utf8_from_path(work / "pages") + "\n");
  EXPECT_FALSE(fs::exists(temp_ / "data"));
}

}  // namespace
}  // namespace norvane
