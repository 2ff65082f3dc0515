// norvane-server as a program: the built binary runs as a child process with
// its output in files, as a calling script would see it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_fixture.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace norvane {
namespace {

namespace fs = std::filesystem;
using norvane::testing::free_loopback_port;
using norvane::testing::read_file;
using norvane::testing::TempDir;

fs::path server_binary() { return norvane::testing::build_dir() / "apps" / "server" / "norvane-server"; }

// A started child with its standard output and error in files.
struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

class ServerMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(server_binary())) << server_binary();
    fs::create_directories(temp_ / "run");
    fs::permissions(temp_ / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  Child spawn(const std::vector<std::string>& args) {
    Child child;
    int n = next_++;
    child.out = temp_ / ("out" + std::to_string(n));
    child.err = temp_ / ("err" + std::to_string(n));
    std::vector<std::string> argv_text = {server_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The marker folder lives in the test's folder, like everything else.
    std::vector<std::string> env_text = {"XDG_RUNTIME_DIR=" + (temp_ / "run").string()};
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env_text.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc == 0) running_.push_back(child.pid);
    return child;
  }

  int wait_exit(const Child& child) {
    int status = 0;
    waitpid(child.pid, &status, 0);
    std::erase(running_, child.pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  struct Result {
    int code;
    std::string out;
    std::string err;
  };
  Result run(const std::vector<std::string>& args) {
    Child child = spawn(args);
    int code = wait_exit(child);
    return {code, read_file(child.out), read_file(child.err)};
  }

  // Waits until the server answers its health probe (or has ended).
  bool wait_healthy(const Child& child, int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    for (int i = 0; i < 600; ++i) {
      auto res = c.Get("/api/health");
      if (res && res->status == 200) return true;
      if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
        std::erase(running_, child.pid);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  TempDir temp_;
  std::vector<pid_t> running_;
  int next_ = 0;
};

TEST_F(ServerMainTest, VersionAndUsage) {
  auto version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "1.2.6\n");
  EXPECT_EQ(version.err, "");

  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h", "--bogus"}, {"--help", "--port"}}) {
    auto help = run(args);
    EXPECT_EQ(help.code, 0) << args[0];
    EXPECT_EQ(help.out.rfind("norvane-server [选项]\n  --server               以网络版启动：允许内网浏览器访问\n", 0), 0u);
    EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 14);
    EXPECT_NE(help.out.find("\n  --help                 显示本帮助\n"), std::string::npos);
  }
}

TEST_F(ServerMainTest, CommandLineFaultsEndWithTheirCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--bogus", "--help"}, 2, "未知参数: --bogus\n"},
      {{"--version", "--bogus"}, 2, "未知参数: --bogus\n"},
      {{"--port=8080"}, 2, "未知参数: --port=8080\n"},
      {{"--port"}, 2, "启动失败[bad_config]: --port 缺少参数\n"},
      {{"--port", "0"}, 2, "启动失败[bad_config]: --port 必须是 1–65535 的整数，收到: 0\n"},
      {{"--port", "65536"}, 2, "启动失败[bad_config]: --port 必须是 1–65535 的整数，收到: 65536\n"},
      {{"--port", "-1"}, 2, "启动失败[bad_config]: --port 必须是 1–65535 的整数，收到: -1\n"},
      {{"--port", "80a"}, 2, "启动失败[bad_config]: --port 必须是 1–65535 的整数，收到: 80a\n"},
      {{"--wait-pid", "12x"}, 2, "启动失败[bad_config]: --wait-pid 必须是整数，收到: 12x\n"},
      {{"--data-dir", "D", "--listen", "192.168.1.20"},
       2,
       "启动失败[bad_config]: 监听地址 192.168.1.20 需要配合 --server 使用；本地模式只监听回环。\n"},
      {{"--data-dir", "D", "--server", "--listen", "0.0.0.0"},
       2,
       "启动失败[bad_listen]: 拒绝监听 0.0.0.0：这会对所有网卡开放。确认要这样做时，请同时显式加 --allow-any。\n"},
  };
  for (auto c : cases) {
    for (auto& a : c.args) {
      if (a == "D") a = (temp_ / "data").string();
    }
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // Nothing was started or created by any of them.
  EXPECT_FALSE(fs::exists(temp_ / "data"));
}

TEST_F(ServerMainTest, ServesRefusesASecondInstanceAndTakesOverAfterACrash) {
  const int port = free_loopback_port();
  const fs::path data = temp_ / "data";
  // Leading zeros are allowed in the port.
  Child first = spawn({"--data-dir", data.string(), "--port", "0" + std::to_string(port)});
  ASSERT_TRUE(wait_healthy(first, port)) << read_file(first.err);

  const std::string p = std::to_string(port);
  std::string banner = read_file(first.out);
  EXPECT_NE(banner.find("首次启动：已生成初始账号，密码写入 "), std::string::npos) << banner;
  EXPECT_EQ(banner.find("初始密码"), std::string::npos) << banner;
  EXPECT_NE(banner.find("Norvane 本地版 1.2.6（schema 3）\n"), std::string::npos) << banner;
  EXPECT_NE(banner.find("配置文件: (未使用，exe 同目录无 norvane-server.json)\n"), std::string::npos);
  EXPECT_NE(banner.find("数据目录: " + data.string() + "（来源：命令行 --data-dir）\n"), std::string::npos);
  EXPECT_NE(banner.find("数据库:   " + (data / "devicedb.db").string() + "\n"), std::string::npos);
  EXPECT_NE(banner.find("监听地址: 127.0.0.1:" + p + "（来源：默认（本机窗口模式），端口来源：命令行 --port）\n"),
            std::string::npos);
  EXPECT_NE(banner.find("登录限流: 5 次 / 300 秒 → 锁 60 秒（内存计数，重启清零）（来源：默认（开启，5 次 / 300 秒 → 锁 60 秒））\n"),
            std::string::npos);
  EXPECT_NE(banner.find("访问地址: http://127.0.0.1:" + p + "/\n"), std::string::npos);

  // The same directory, also through a link: exit code 3 and the holder.
  fs::create_directory_symlink(data, temp_ / "alias");
  for (const fs::path& dir : {data, temp_ / "alias"}) {
    auto second = run({"--data-dir", dir.string(), "--port", std::to_string(free_loopback_port())});
    EXPECT_EQ(second.code, 3);
    EXPECT_EQ(second.err.rfind("启动失败[instance_in_use]: 数据目录已被另一个 Norvane 进程占用：" + data.string() +
                                   "\n占用者: PID " + std::to_string(first.pid) + "，启动于 ",
                               0),
              0u)
        << second.err;
    EXPECT_NE(second.err.find("，监听 127.0.0.1:" + p + "\n"), std::string::npos) << second.err;
  }

  // Another directory on the same port: exit code 1, "port_in_use".
  auto taken = run({"--data-dir", (temp_ / "other").string(), "--port", p});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err, "启动失败[port_in_use]: 无法监听 127.0.0.1:" + p + "（端口被占用）。请换端口：--port " +
                           std::to_string(port + 1) + "，或查看占用：ss -ltnp | grep :" + p + "\n");

  // A crash leaves the heartbeat row behind; the dead (still unreaped)
  // owner's row is taken over at once.
  kill(first.pid, SIGKILL);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(first.pid), &info, WEXITED | WNOWAIT);
  const int port2 = free_loopback_port();
  Child third = spawn({"--data-dir", data.string(), "--port", std::to_string(port2)});
  EXPECT_TRUE(wait_healthy(third, port2)) << read_file(third.err);
  EXPECT_EQ(read_file(third.out).find("首次启动"), std::string::npos);
}

TEST_F(ServerMainTest, ModesNotInThisBuildFailInsteadOfStartingAServer) {
  const std::string data = (temp_ / "data").string();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--data-dir", data, "--backup"},
           {"--data-dir", data, "--restore", "x.db"},
           {"--data-dir", data, "--set-password", "root"},
           {"--apply-update", "setup.exe"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_EQ(r.err.rfind("启动失败[unsupported_mode]: ", 0), 0u) << r.err;
  }
  auto config = run({"--config", "x.json"});
  EXPECT_EQ(config.code, 2);
  EXPECT_EQ(config.err.rfind("启动失败[bad_config]: ", 0), 0u) << config.err;
}

}  // namespace
}  // namespace norvane
