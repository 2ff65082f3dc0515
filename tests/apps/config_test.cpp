// Settings resolution: the strict key table of the configuration file, the
// order of precedence with its source texts, and relative paths taken
// against the program's folder (here the folder of this test binary).
#include "apps/server/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/paths.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::expect_app_error;
using testing::ScopedEnv;
using testing::write_file;

// A command line that names only the configuration file, so every other setting is left to the
// environment, the file or the defaults.
CliOptions named(const fs::path& file) {
  CliOptions cli;
  cli.config = file;
  return cli;
}

class ConfigTest : public ::testing::Test {
 protected:
  // Every variable the resolution reads, unset unless a test sets it.
  ScopedEnv config_{"NORVANE_CONFIG", std::nullopt};
  ScopedEnv data_{"NORVANE_DATA_DIR", std::nullopt};
  ScopedEnv listen_{"NORVANE_LISTEN", std::nullopt};
  ScopedEnv port_{"NORVANE_PORT", std::nullopt};
  testing::TempDir temp_;

  // Writes the text byte for byte under the default file's name, so a case can hold broken JSON or
  // invalid UTF-8; each call replaces the previous file.
  fs::path config_file(const std::string& text) {
    const fs::path file = temp_ / "norvane-server.json";
    write_file(file, text);
    return file;
  }

  // A command line that names the file and a data directory, so nothing is
  // created beside the test binary.
  CliOptions cli_for(const fs::path& file) {
    CliOptions cli = named(file);
    cli.data_dir = (temp_ / "data").string();
    return cli;
  }
};

// Keys are checked in sorted order, and the first fault wins whether it is an unknown key or a
// wrong type: colour before port, listen before port, data_dir before zzz. A whole number written
// as 5.0 or 1e3 is still not an integer, and values that are too large, zero or negative all get
// the range message.
TEST_F(ConfigTest, TheFirstFaultInKeyOrderIsReported) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"port": 18081, "colour": "blue"})", "配置文件包含未知键: colour"},
      {R"({"port": "18081"})", "配置项 port 必须是整数"},
      {R"({"port": "x", "listen": 5})", "配置项 listen 必须是字符串"},
      {R"({"port": 5.0})", "配置项 port 必须是整数"},
      {R"({"port": 1e3})", "配置项 port 必须是整数"},
      {R"({"port": 4294967297})", "配置项 port 必须在 1–65535 之间"},
      {R"({"port": 123456789012345678901234567890})", "配置项 port 必须在 1–65535 之间"},
      {R"({"port": 0})", "配置项 port 必须在 1–65535 之间"},
      {R"({"port": -18080})", "配置项 port 必须在 1–65535 之间"},
      {R"({"rate_limit_max_failures": 1001})", "配置项 rate_limit_max_failures 必须在 1–1000 之间"},
      {R"({"rate_limit_window_seconds": 86401})", "配置项 rate_limit_window_seconds 必须在 1–86400 之间"},
      {R"({"rate_limit_lock_seconds": true})", "配置项 rate_limit_lock_seconds 必须是整数"},
      {R"({"rate_limit_enabled": 1})", "配置项 rate_limit_enabled 必须是布尔值"},
      {R"({"allowed_hosts": ["ledger", 7]})", "配置项 allowed_hosts 必须是字符串数组"},
      {R"({"allowed_hosts": "ledger"})", "配置项 allowed_hosts 必须是字符串数组"},
      {R"({"data_dir": null, "zzz": 1})", "配置项 data_dir 必须是字符串"},
  };
  for (const auto& c : cases) {
    const fs::path file = config_file(c.text);
    expect_app_error([&] { load_config_file(file); }, "bad_config", c.message);
  }
  // An array, a bare string, a trailing comment, an unclosed brace and an empty file all get one
  // message naming the file: a parse failure is not told apart from a value that is not an object.
  for (const char* not_an_object : {"[1, 2]", "\"port\"", "{\"port\": 1} // note", "{\"port\": 1", ""}) {
    const fs::path file = config_file(not_an_object);
    expect_app_error([&] { load_config_file(file); }, "bad_config", "配置文件必须是 JSON 对象: " + file.string());
  }
  // Saved in a legacy code page (GBK "账本"), or cut inside a character.
  for (const char* not_utf8 : {"{\"data_dir\": \"\xD5\xCB\xB1\xBE\"}", "{\"data_dir\": \"\xE8\xB4\"}"}) {
    // Both texts have valid JSON structure but are not valid UTF-8, and they get their own message
    // asking for a save in UTF-8.
    const fs::path file = config_file(not_utf8);
    expect_app_error([&] { load_config_file(file); }, "bad_config",
                     "配置文件不是 UTF-8 编码，请用 UTF-8 重新保存: " + file.string());
  }
  // A path that exists but cannot be read as a file is a fault, while a missing file only comes
  // back with loaded false; whether a missing file matters is left to resolve_config.
  fs::create_directories(temp_ / "folder.json");
  expect_app_error([&] { load_config_file(temp_ / "folder.json"); }, "bad_config",
                   "无法读取配置文件: " + (temp_ / "folder.json").string());
  EXPECT_FALSE(load_config_file(temp_ / "missing.json").loaded);
}

TEST_F(ConfigTest, AFileWithEveryKeyAndAByteOrderMark) {
  const fs::path file = config_file(
      "\xEF\xBB\xBF{\"data_dir\": \"账本\", \"listen\": \"192.168.1.20\", \"port\": 08081}");
  // The leading zero of 08081 is not valid JSON, so this whole text fails; the byte order mark by
  // itself is accepted, as the next text shows.
  expect_app_error([&] { load_config_file(file); }, "bad_config", "配置文件必须是 JSON 对象: " + file.string());

  // Rewrites the same path, so file now names this text.
  config_file(
      "\xEF\xBB\xBF{\"allowed_hosts\": [\"ledger.office\", \"LEDGER\"], \"data_dir\": \"账本\", \"listen\": "
      "\"192.168.1.20\", \"port\": 18081, \"rate_limit_enabled\": false, \"rate_limit_lock_seconds\": 86400, "
      "\"rate_limit_max_failures\": 1, \"rate_limit_window_seconds\": 30}");
  ConfigFile c = load_config_file(file);
  EXPECT_TRUE(c.loaded);
  EXPECT_EQ(c.data_dir, "账本");
  EXPECT_EQ(c.listen, "192.168.1.20");
  EXPECT_EQ(c.port, 18081);
  // Host names come back as written, with their case and order kept.
  EXPECT_EQ(c.allowed_hosts, (std::vector<std::string>{"ledger.office", "LEDGER"}));
  EXPECT_EQ(c.rate_limit_enabled, false);
  EXPECT_EQ(c.max_failures, 1);
  EXPECT_EQ(c.window_seconds, 30);
  EXPECT_EQ(c.lock_seconds, 86400);

  ResolvedConfig r = resolve_config(named(file));
  EXPECT_TRUE(r.config_used);
  EXPECT_EQ(r.config_source, "命令行 --config");
  // A relative data_dir from the file is taken against the program's folder.
  EXPECT_EQ(r.data_dir, exe_dir() / "账本");
  EXPECT_EQ(r.data_dir_source, "配置文件 data_dir");
  EXPECT_EQ(r.listen, "192.168.1.20");
  EXPECT_EQ(r.listen_source, "配置文件 listen");
  EXPECT_EQ(r.port, 18081);
  EXPECT_EQ(r.port_source, "配置文件 port");
  EXPECT_FALSE(r.rate_limit.enabled);
  EXPECT_EQ(r.rate_limit.max_failures, 1);
  EXPECT_EQ(r.rate_limit.window_seconds, 30);
  EXPECT_EQ(r.rate_limit.lock_seconds, 86400);
  EXPECT_EQ(r.rate_limit_source, "配置文件 rate_limit_*");
  EXPECT_EQ(r.allowed_hosts, c.allowed_hosts);
}

TEST_F(ConfigTest, CommandLineBeatsEnvironmentBeatsFile) {
  const fs::path file = config_file(R"({"data_dir": "/srv/file", "listen": "10.0.0.3", "port": 18083})");
  ScopedEnv config("NORVANE_CONFIG", file.string());
  ScopedEnv data("NORVANE_DATA_DIR", "/srv/env");
  ScopedEnv listen("NORVANE_LISTEN", "10.0.0.2");
  ScopedEnv port("NORVANE_PORT", "18082");

  CliOptions cli;
  // With an empty command line, every variable beats the value the file gives for the same
  // setting.
  ResolvedConfig env = resolve_config(cli);
  EXPECT_EQ(env.config_file, file);
  EXPECT_EQ(env.config_source, "环境变量 NORVANE_CONFIG");
  EXPECT_EQ(env.data_dir, "/srv/env");
  EXPECT_EQ(env.data_dir_source, "环境变量 NORVANE_DATA_DIR");
  EXPECT_EQ(env.listen, "10.0.0.2");
  EXPECT_EQ(env.listen_source, "环境变量 NORVANE_LISTEN");
  EXPECT_EQ(env.port, 18082);
  EXPECT_EQ(env.port_source, "环境变量 NORVANE_PORT");
  // No throttle key in the file: the defaults.
  EXPECT_EQ(env.rate_limit_source, "默认（开启，5 次 / 300 秒 → 锁 60 秒）");
  EXPECT_TRUE(env.rate_limit.enabled);
  EXPECT_EQ(env.rate_limit.lock_seconds, 60);

  // Each option given on the command line now beats its variable; a relative data directory is
  // again taken against the program's folder.
  cli.data_dir = "relative/data";
  cli.listen = "10.0.0.1";
  cli.port = 18081;
  cli.allow_any = true;
  ResolvedConfig line = resolve_config(cli);
  EXPECT_EQ(line.data_dir, exe_dir() / "relative/data");
  EXPECT_EQ(line.data_dir_source, "命令行 --data-dir");
  EXPECT_EQ(line.listen, "10.0.0.1");
  EXPECT_EQ(line.listen_source, "命令行 --listen");
  EXPECT_EQ(line.port, 18081);
  EXPECT_EQ(line.port_source, "命令行 --port");
  EXPECT_TRUE(line.allow_any);

  // A bad variable is not looked at when the command line names the port.
  ScopedEnv bad_port("NORVANE_PORT", "0");
  EXPECT_EQ(resolve_config(cli).port, 18081);
  // Without --port the variable is read, and its 0 is out of range, so resolution fails with
  // bad_config.
  cli.port.reset();
  expect_app_error([&] { resolve_config(cli); }, "bad_config", "环境变量 NORVANE_PORT 的端口不是 1–65535 的整数: 0");
}

TEST_F(ConfigTest, MissingFilesAndEmptyVariables) {
  // An empty variable counts as unset: the default file beside the program,
  // which does not exist there, is skipped.
  ScopedEnv empty("NORVANE_CONFIG", "");
  ScopedEnv empty_listen("NORVANE_LISTEN", "");
  // Puts the data directory in the test's folder, so it does not point beside the test binary.
  ScopedEnv data("NORVANE_DATA_DIR", (temp_ / "data").string());
  ResolvedConfig r = resolve_config(CliOptions{});
  // The default file is looked for beside the program; because it is missing there, it is reported
  // as unused rather than as a fault.
  EXPECT_EQ(r.config_file, exe_dir() / "norvane-server.json");
  EXPECT_EQ(r.config_source, "exe 同目录默认（不存在，未使用）");
  EXPECT_FALSE(r.config_used);
  // The empty NORVANE_LISTEN also counts as unset: no address is given, the source says a private
  // interface is chosen automatically, and the port falls back to 18080.
  EXPECT_EQ(r.listen, "");
  EXPECT_EQ(r.listen_source, "自动选择私有网卡");
  EXPECT_EQ(r.port, 18080);
  EXPECT_EQ(r.port_source, "默认");

  const fs::path missing = temp_ / "gone.json";
  ScopedEnv missing_file("NORVANE_CONFIG", missing.string());
  // A file named explicitly must exist, unlike the default one.
  expect_app_error([] { resolve_config(CliOptions{}); }, "bad_config", "配置文件不存在: " + missing.string());
  // A relative name is taken against the program's folder.
  expect_app_error([] { resolve_config(named("gone.json")); }, "bad_config",
                   "配置文件不存在: " + (exe_dir() / "gone.json").string());
}

TEST_F(ConfigTest, OneThrottleKeyKeepsTheOtherDefaults) {
  // Only the lock time is set; the throttle stays enabled with its default 5 failures in 300
  // seconds, and the source names the file.
  ResolvedConfig r = resolve_config(cli_for(config_file(R"({"rate_limit_lock_seconds": 600})")));
  EXPECT_TRUE(r.rate_limit.enabled);
  EXPECT_EQ(r.rate_limit.max_failures, 5);
  EXPECT_EQ(r.rate_limit.window_seconds, 300);
  EXPECT_EQ(r.rate_limit.lock_seconds, 600);
  EXPECT_EQ(r.rate_limit_source, "配置文件 rate_limit_*");
}

}  // namespace
}  // namespace norvane
