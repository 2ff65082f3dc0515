// norvane-server's "--web-dir" as a program sees it: a relative folder is
// taken against the current directory of the process (not the program's
// folder), the banner names the absolute folder, the page is read from it,
// and a folder without index.html stops the start.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "tests/server/server_fixture.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace norvane {
namespace {

namespace fs = std::filesystem;
using norvane::testing::free_loopback_port;
using norvane::testing::read_file;
using norvane::testing::TempDir;
using norvane::testing::write_file;

constexpr int kHealthPolls = 600;
constexpr auto kHealthPollInterval = std::chrono::milliseconds(100);

fs::path server_binary() { return norvane::testing::build_dir() / "apps" / "server" / "norvane-server"; }

class WebDirProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(server_binary())) << server_binary();
    fs::create_directories(temp_ / "run");
    fs::permissions(temp_ / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the program in the folder `cwd` with its output in files.
  void spawn_in(const fs::path& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv_text = {server_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"XDG_RUNTIME_DIR=" + (temp_ / "run").string()};
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env_text.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
  }

  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool wait_healthy(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    for (int i = 0; i < kHealthPolls; ++i) {
      auto res = c.Get("/api/health");
      if (res && res->status == 200) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(kHealthPollInterval);
    }
    return false;
  }

  TempDir temp_;
  fs::path out_ = temp_ / "out";
  fs::path err_ = temp_ / "err";
  pid_t pid_ = -1;
};

TEST_F(WebDirProgramTest, ARelativeFolderIsTakenAgainstTheCurrentDirectory) {
  const fs::path work = temp_ / "work";
  write_file(work / "pages" / "index.html", "<html><head></head><body>dev page</body></html>\n");
  const int port = free_loopback_port();
  spawn_in(work, {"--data-dir", (temp_ / "data").string(), "--port", std::to_string(port), "--web-dir", "pages"});
  ASSERT_TRUE(wait_healthy(port)) << read_file(err_);

  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("dev page"), std::string::npos);
  EXPECT_NE(res->body.find("<meta name=\"norvane-local-token\" content=\""), std::string::npos);
  EXPECT_NE(read_file(out_).find("前端目录: " + path_to_utf8(work / "pages") + "（来源：--web-dir，开发态直读磁盘）\n"),
            std::string::npos)
      << read_file(out_);
}

TEST_F(WebDirProgramTest, AFolderWithoutIndexStopsTheStart) {
  const fs::path work = temp_ / "work";
  fs::create_directories(work / "pages");
  spawn_in(work, {"--data-dir", (temp_ / "data").string(), "--port", std::to_string(free_loopback_port()),
                  "--web-dir", "pages"});
  EXPECT_EQ(wait_exit(), 2);
  EXPECT_EQ(read_file(err_),
            "启动失败[bad_config]: --web-dir 下找不到 index.html：" + path_to_utf8(work / "pages") + "\n");
  EXPECT_FALSE(fs::exists(temp_ / "data"));
}

}  // namespace
}  // namespace norvane
