// norvane-server as a program: a fixture that runs the built binary as a
// child process of the test, with its output in files of the test's own
// temporary folder and its run-time folder (XDG_RUNTIME_DIR, where the
// in-use markers go) inside that folder as well. Children still running at
// the end of a test are killed.
#ifndef NORVANE_TESTS_APPS_SERVER_PROGRAM_H_
#define NORVANE_TESTS_APPS_SERVER_PROGRAM_H_

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace norvane::testing {

inline constexpr int kHealthPolls = 600;
inline constexpr auto kHealthPollInterval = std::chrono::milliseconds(100);

// The banner line that every start prints, in both modes.
inline constexpr char kBannerAddressLine[] = "访问地址: http://";

inline std::filesystem::path server_binary() { return build_dir() / "apps" / "server" / "norvane-server"; }

class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(server_binary())) << server_binary();
    std::filesystem::create_directories(temp_ / "run");
    std::filesystem::permissions(temp_ / "run", std::filesystem::perms::owner_all);
  }

  // Starts the program with `args` in the folder `cwd` (the test's own
  // working folder when empty), its output in fresh files and `input` (when
  // not empty) as its standard input.
  ChildProcess& spawn(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                      const std::string& input = {}) {
    const int n = next_++;
    ChildLaunch child;
    child.program = server_binary();
    child.args = args;
    child.out = temp_ / ("out" + std::to_string(n));
    child.err = temp_ / ("err" + std::to_string(n));
    child.env = {"XDG_RUNTIME_DIR=" + (temp_ / "run").string()};
    child.cwd = cwd;
    if (!input.empty()) {
      child.in = temp_ / ("in" + std::to_string(n));
      write_file(child.in, input);
    }
    children_.push_back(std::make_unique<ChildProcess>(std::move(child)));
    EXPECT_EQ(children_.back()->spawn_error(), 0);
    return *children_.back();
  }

  struct Result {
    int code;
    std::string out;
    std::string err;
  };
  // Runs the program to its end, with `input` as its standard input.
  Result run(const std::vector<std::string>& args, const std::string& input = {}) {
    ChildProcess& child = spawn(args, {}, input);
    const int code = child.wait_exit();
    return {code, read_file(child.out()), read_file(child.err())};
  }

  // The program's output once its start banner is there. The server answers
  // before main has printed the banner, which is written in one piece ending
  // with the access address (and, on a full disk, the warning after it).
  std::string banner(ChildProcess& child) {
    std::string out = read_file(child.out());
    for (int i = 0; i < kHealthPolls && out.find(kBannerAddressLine) == std::string::npos; ++i) {
      if (child.ended()) break;
      std::this_thread::sleep_for(kHealthPollInterval);
      out = read_file(child.out());
    }
    return out;
  }

  // Waits until the server answers its health probe on `port`; false when
  // the program ended first or never answered.
  bool wait_healthy(ChildProcess& child, int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    for (int i = 0; i < kHealthPolls; ++i) {
      auto res = c.Get("/api/health");
      if (res && res->status == 200) return true;
      if (child.ended()) return false;
      std::this_thread::sleep_for(kHealthPollInterval);
    }
    return false;
  }

  // Runs the bash script in a network namespace of its own (unshare -n)
  // with the arguments: the server program, then the test's data folder and
  // the files of the server's output and errors (data, server.out and
  // server.err in the test's folder), then `extra_args`. The script's own
  // output goes to script.out and script.err. Returns its exit code.
  int run_namespace_script(const std::filesystem::path& script, const std::vector<std::string>& extra_args = {}) {
    ChildLaunch launch;
    launch.program = "/usr/bin/unshare";
    launch.args = {"-n",
                   "bash",
                   script.string(),
                   server_binary().string(),
                   (temp_ / "data").string(),
                   (temp_ / "server.out").string(),
                   (temp_ / "server.err").string()};
    launch.args.insert(launch.args.end(), extra_args.begin(), extra_args.end());
    launch.out = temp_ / "script.out";
    launch.err = temp_ / "script.err";
    launch.env = {"XDG_RUNTIME_DIR=" + (temp_ / "run").string()};
    ChildProcess child(launch);
    return child.wait_exit();
  }

  // Why this machine cannot give a test a network namespace with a veth
  // pair (root and unshare are needed), or empty when it can.
  std::string namespace_unavailable() {
    ChildLaunch probe;
    probe.program = "/usr/bin/unshare";
    probe.args = {"-n", "ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"};
    probe.out = temp_ / "probe.out";
    probe.err = temp_ / "probe.err";
    ChildProcess child(probe);
    if (child.wait_exit() == 0) return {};
    return "cannot make a network namespace with a veth pair here (needs root and unshare): " +
           read_file(probe.err);
  }

  TempDir temp_;

 private:
  std::vector<std::unique_ptr<ChildProcess>> children_;
  int next_ = 0;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_APPS_SERVER_PROGRAM_H_
