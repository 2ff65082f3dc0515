// norvane-server as a program: the built binary runs as a child process with
// its output in files, as a calling script would see it.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "norvane_version.h"
#include "tests/apps/server_program.h"
#include "tests/support/loopback_port.h"
#include "tests/support/port_in_use.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using norvane::testing::ChildProcess;
using norvane::testing::free_loopback_port;
using norvane::testing::read_file;

// Adds nothing to the fixture: each test gets its own temporary folder, run-time folder and child
// cleanup from ServerProgramTest.
class ServerMainTest : public norvane::testing::ServerProgramTest {};

// --version must print exactly the version text plus a newline on standard output, with nothing on
// standard error.
TEST_F(ServerMainTest, VersionAndUsage) {
  auto version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string(kVersionText) + "\n");
  EXPECT_EQ(version.err, "");

  // Help still wins, with exit code 0, over an unknown argument after it and over a --port left
  // without its value; compare the fault table below, where --bogus first gives code 2.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h", "--bogus"}, {"--help", "--port"}}) {
    auto help = run(args);
    EXPECT_EQ(help.code, 0) << args[0];
    // rfind(..., 0) == 0 tests that the output starts with the usage line and the --server line.
    EXPECT_EQ(help.out.rfind("norvane-server [选项]\n  --server               以网络版启动：允许内网浏览器访问\n", 0), 0u);
    // The help text is exactly 14 lines, so adding or removing an option line breaks this count.
    EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 14);
    EXPECT_NE(help.out.find("\n  --help                 显示本帮助\n"), std::string::npos);
  }
}

// Every fault ends with code 2, a single line on standard error and nothing on standard output.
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
      {{"--expect-size", "0"}, 2, "启动失败[bad_config]: --expect-size 必须是正整数，收到: 0\n"},
      {{"--expect-size", "12 "}, 2, "启动失败[bad_config]: --expect-size 必须是正整数，收到: 12 \n"},
      {{"--expect-sha256"}, 2, "启动失败[bad_config]: --expect-sha256 缺少参数\n"},
      {{"--data-dir", "D", "--listen", "192.168.1.20"},
       2,
       "启动失败[bad_config]: 监听地址 192.168.1.20 需要配合 --server 使用；本地模式只监听回环。\n"},
      {{"--data-dir", "D", "--server", "--listen", "0.0.0.0"},
       2,
       "启动失败[bad_listen]: 拒绝监听 0.0.0.0：这会对所有网卡开放。确认要这样做时，请同时显式加 --allow-any。\n"},
  };
  // Each case is taken by copy so that any "D" argument can become the test's data folder; the
  // check at the end then shows that no fault created it.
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

// One data folder goes through a first start, a refused second instance, a port conflict, and a
// takeover after SIGKILL.
TEST_F(ServerMainTest, ServesRefusesASecondInstanceAndTakesOverAfterACrash) {
  const int port = free_loopback_port();
  const fs::path data = temp_ / "data";
  // Leading zeros are allowed in the port.
  ChildProcess& first = spawn({"--data-dir", data.string(), "--port", "0" + std::to_string(port)});
  // ASSERT, because every later step needs this server running; its error output is printed on
  // failure.
  ASSERT_TRUE(wait_healthy(first, port)) << read_file(first.err());

  const std::string p = std::to_string(port);
  // Health answers before the banner is fully written, so banner() polls until the address line
  // appears.
  const std::string banner = this->banner(first);
  EXPECT_NE(banner.find("首次启动：已生成初始账号，密码写入 "), std::string::npos) << banner;
  // The banner says where the first password was written but must not contain the string 初始密码.
  EXPECT_EQ(banner.find("初始密码"), std::string::npos) << banner;
  EXPECT_NE(banner.find(std::string("Norvane 本地版 ") + kVersionText + "（schema 6）\n"), std::string::npos) << banner;
  EXPECT_NE(banner.find("配置文件: (未使用，exe 同目录无 norvane-server.json)\n"), std::string::npos);
  EXPECT_NE(banner.find("数据目录: " + data.string() + "（来源：命令行 --data-dir）\n"), std::string::npos);
  EXPECT_NE(banner.find("数据库:   " + (data / "devicedb.db").string() + "\n"), std::string::npos);
  EXPECT_NE(banner.find("监听地址: 127.0.0.1:" + p + "（来源：默认（本机窗口模式），端口来源：命令行 --port）\n"),
            std::string::npos);
  // With no setting given, the sign-in limit is 5 failures in 300 seconds, then a 60-second lock.
  EXPECT_NE(banner.find("登录限流: 5 次 / 300 秒 → 锁 60 秒（内存计数，重启清零）（来源：默认（开启，5 次 / 300 秒 → 锁 60 秒））\n"),
            std::string::npos);
  EXPECT_NE(banner.find("访问地址: http://127.0.0.1:" + p + "/\n"), std::string::npos);

  // The same directory, also through a link: exit code 3 and the holder.
  fs::create_directory_symlink(data, temp_ / "alias");
  // The same folder is tried by its own path and through a symlink; both are refused with code 3.
  // The message names the first instance's PID and the real path, not the link.
  for (const fs::path& dir : {data, temp_ / "alias"}) {
    // A fresh port, so that the refusal can only come from the data folder.
    auto second = run({"--data-dir", dir.string(), "--port", std::to_string(free_loopback_port())});
    EXPECT_EQ(second.code, 3);
    EXPECT_EQ(second.err.rfind("启动失败[instance_in_use]: 数据目录已被另一个 Norvane 进程占用：" + data.string() +
                                   "\n占用者: PID " + std::to_string(first.pid()) + "，启动于 ",
                               0),
              0u)
        << second.err;
    EXPECT_NE(second.err.find("，监听 127.0.0.1:" + p + "\n"), std::string::npos) << second.err;
  }

  // Another directory on the same port: exit code 1, "port_in_use".
  auto taken = run({"--data-dir", (temp_ / "other").string(), "--port", p});
  // A free folder on a taken port exits with code 1 and suggests the next port; for example, port
  // 40000 gives "--port 40001".
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err, "启动失败[port_in_use]: 无法监听 127.0.0.1:" + p + "（端口被占用）。请换端口：--port " +
                           std::to_string(port + 1) + "，或查看占用：" + testing::kPortHolderCommand + p + "\n");

  // A crash leaves the heartbeat row behind; the dead (still unreaped)
  // owner's row is taken over at once.
  kill(first.pid(), SIGKILL);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so its PID still exists as a zombie
  // when the third start checks the old owner.
  waitid(P_PID, static_cast<id_t>(first.pid()), &info, WEXITED | WNOWAIT);
  const int port2 = free_loopback_port();
  ChildProcess& third = spawn({"--data-dir", data.string(), "--port", std::to_string(port2)});
  EXPECT_TRUE(wait_healthy(third, port2)) << read_file(third.err());
  // No "首次启动" line: the existing account data is reused rather than generated again.
  EXPECT_EQ(read_file(third.out()).find("首次启动"), std::string::npos);
}

}  // namespace
}  // namespace norvane
