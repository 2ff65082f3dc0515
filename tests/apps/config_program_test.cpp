// The configuration file as the running program uses it: the banner names
// every source, the throttle settings change when sign-ins are refused, the
// extra Host names are accepted in network mode, and a bad file stops the
// start with exit code 2.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>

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

// Adds to the server-program fixture a way to write the configuration file and to make one failing
// sign-in; temp_, spawn, run, wait_healthy and banner come from the base fixture.
class ConfigProgramTest : public norvane::testing::ServerProgramTest {
 protected:
  // Writes the JSON, indented by two, to office.json in the test's folder, replacing any earlier
  // file, and returns the path to pass to --config.
  fs::path write_config(const nlohmann::json& config) {
    const fs::path file = temp_ / "office.json";
    write_file(file, config.dump(2));
    return file;
  }

  static int login_status(httplib::Client& client) {
    httplib::Headers headers{{"X-Requested-With", "Norvane"}};
    auto res = client.Post("/api/session/login", headers, R"({"username":"root","password":"wrong-password"})",
                           "application/json");
    // Zero when no answer came, so a refused connection fails the comparison instead of
    // dereferencing an empty result.
    return res ? res->status : 0;
  }
};

TEST_F(ConfigProgramTest, ThrottleFromTheFileRefusesEarlier) {
  const int port = free_loopback_port();
  const fs::path data = temp_ / "data";
  const fs::path file = write_config(
      {{"data_dir", data.string()}, {"port", port}, {"rate_limit_max_failures", 2}, {"rate_limit_lock_seconds", 600}});
  ChildProcess& server = spawn({"--config", file.string()});
  ASSERT_TRUE(wait_healthy(server, port)) << read_file(server.err());

  const std::string out = banner(server);
  const std::string p = std::to_string(port);
  EXPECT_NE(out.find("配置文件: " + file.string() + "（来源：命令行 --config）\n"), std::string::npos) << out;
  EXPECT_NE(out.find("数据目录: " + data.string() + "（来源：配置文件 data_dir）\n"), std::string::npos) << out;
  EXPECT_NE(out.find("监听地址: 127.0.0.1:" + p + "（来源：默认（本机窗口模式），端口来源：配置文件 port）\n"),
            std::string::npos)
      << out;
  // The window of 300 seconds is not in the file and stays the default, yet the source still names
  // the file, since one rate_limit_ key is enough for that.
  EXPECT_NE(out.find("登录限流: 2 次 / 300 秒 → 锁 600 秒（内存计数，重启清零）（来源：配置文件 rate_limit_*）\n"),
            std::string::npos)
      << out;

  // 127.0.0.20 is not the loopback address the throttle spares.
  httplib::Client far("127.0.0.1", port);
  far.set_interface("127.0.0.20");
  EXPECT_EQ(login_status(far), 401);
  EXPECT_EQ(login_status(far), 401);
  httplib::Headers headers{{"X-Requested-With", "Norvane"}};
  // Two failures reach rate_limit_max_failures of 2, so the third attempt is answered 429 rather
  // than 401.
  auto blocked = far.Post("/api/session/login", headers, R"({"username":"root","password":"x"})", "application/json");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 429);
  // The lock is 600 seconds; 590 allows ten seconds between the second failure and this answer.
  EXPECT_GE(std::stoi(blocked->get_header_value("Retry-After")), 590);
}

TEST_F(ConfigProgramTest, AllowedHostsReachTheGateInNetworkMode) {
  const int port = free_loopback_port();
  const fs::path file =
      write_config({{"data_dir", (temp_ / "data").string()}, {"allowed_hosts", {"Ledger.Office"}}, {"port", port}});
  // --server selects network mode, where the Host check applies; --listen keeps the server on the
  // loopback address.
  ChildProcess& server = spawn({"--server", "--listen", "127.0.0.1", "--config", file.string()});
  ASSERT_TRUE(wait_healthy(server, port)) << read_file(server.err());

  httplib::Client c("127.0.0.1", port);
  // The file names Ledger.Office, yet the lower-case name passes with or without a port after it,
  // while a name not in the list gets 421.
  for (const auto& [host, status] : {std::pair<std::string, int>{"ledger.office", 200}, {"ledger.office:8", 200},
                                     {"other.office", 421}}) {
    auto res = c.Get("/api/health", httplib::Headers{{"Host", host}});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, status) << host;
  }
}

TEST_F(ConfigProgramTest, ABadFileEndsWithExitCodeTwo) {
  // A port written as a JSON string is a type fault, even when its text is a valid number.
  const fs::path file = write_config({{"port", "18081"}, {"data_dir", (temp_ / "data").string()}});
  auto r = run({"--config", file.string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "启动失败[bad_config]: 配置项 port 必须是整数\n");
  EXPECT_EQ(r.out, "");
  // The data directory named in the file is never created: the bad file stops the start before
  // that.
  EXPECT_FALSE(fs::exists(temp_ / "data"));
}

}  // namespace
}  // namespace norvane
