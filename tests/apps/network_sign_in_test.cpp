// Sign-in of the program in network mode from two addresses of a network
// namespace that the test makes itself (a veth pair holding the server's and
// the clients' addresses): the account's lock-out and a block on a user name
// hold for every address, and the console's password reset lifts the lock
// while the server runs. All traffic stays inside the namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/apps/server_program.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

class NetworkSignInTest : public testing::ServerProgramTest {
 protected:
  void SetUp() override {
    testing::ServerProgramTest::SetUp();
    const std::string unavailable = namespace_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  }

  // Starts the program in network mode on 10.1.2.3 inside a new namespace,
  // waits until it answers, runs `steps` (a shell text that may call
  // `login ADDRESS PASSWORD`, which prints the answer's status; $pw is
  // root's first password) and stops it. The exit code is 100 when all of
  // it ran.
  testing::ServerProgramTest::Result run_steps(const std::string& config, const std::string& steps) {
    const std::string port = std::to_string(testing::free_loopback_port());
    testing::write_file(temp_ / "config.json", config);
    const auto script = temp_ / "sign_in.sh";
    testing::write_file(script,
                        "set -u\n"
                        "ip link set lo up\n"
                        "ip link add v0 type veth peer name v1\n"
                        "ip addr add 10.1.2.3/24 dev v0\n"
                        "ip addr add 10.1.2.4/24 dev v1\n"
                        "ip addr add 10.1.2.5/24 dev v1\n"
                        "ip link set v0 up\nip link set v1 up\n"
                        "\"$1\" --server --listen 10.1.2.3 --port " + port +
                            " --data-dir \"$2\" --config \"$5\" >\"$3\" 2>\"$4\" &\n"
                            "pid=$!\n"
                            "url=http://10.1.2.3:" + port + "\n"
                            "up=\n"
                            "for i in $(seq 1 600); do\n"
                            "  kill -0 $pid 2>/dev/null || exit 101\n"
                            "  if curl -sf \"$url/api/health\" >/dev/null; then up=1; break; fi\n"
                            "  sleep 0.1\n"
                            "done\n"
                            "[ -n \"$up\" ] || { kill $pid; exit 102; }\n"
                            "pw=$(sed -n 's/^root：//p' \"$2/初始账号密码.txt\")\n"
                            "login() {\n"
                            "  curl -s -o /dev/null -w '%{http_code}\\n' --interface \"$1\" -H 'X-Requested-With: Norvane'"
                            " -H 'Content-Type: application/json'"
                            " --data \"{\\\"username\\\":\\\"root\\\",\\\"password\\\":\\\"$2\\\"}\" \"$url/api/session/login\"\n"
                            "}\n" +
                            steps +
                            "kill $pid; wait $pid\n"
                            "exit 100\n");
    const int code = run_namespace_script(script, {(temp_ / "config.json").string()});
    return {code, testing::read_file(temp_ / "script.out"),
            testing::read_file(temp_ / "server.err") + testing::read_file(temp_ / "script.err")};
  }
};

// Five wrong passwords from 10.1.2.4 (below its address limit of ten) lock
// root for 10.1.2.5 as well, until the console sets a new password; a block
// on the name "root" from three wrong passwords from 10.1.2.4 refuses even
// the right password from 10.1.2.5.
TEST_F(NetworkSignInTest, TheLockAndTheNameBlockHoldForEveryAddress) {
  struct Case {
    const char* name;
    const char* config;
    const char* steps;
    const char* out;
  };
  const Case cases[] = {
      {"account lock",
       R"({"rate_limit_max_failures": 10})",
       "for i in 1 2 3 4 5; do login 10.1.2.4 wrong-password; done\n"
       "login 10.1.2.5 \"$pw\"\n"
       "login 10.1.2.4 \"$pw\"\n"
       "printf 'Root-pass-2026\\nRoot-pass-2026\\n' | \"$1\" --set-password root --data-dir \"$2\" --config \"$5\""
       " >/dev/null 2>&1; echo \"set $?\"\n"
       "login 10.1.2.5 Root-pass-2026\n"
       "login 10.1.2.4 Root-pass-2026\n",
       "401\n401\n401\n401\n401\n423\n423\nset 0\n200\n200\n"},
      {"name block",
       R"({"rate_limit_max_failures": 3})",
       "for i in 1 2 3; do login 10.1.2.4 wrong-password; done\n"
       "login 10.1.2.5 \"$pw\"\n",
       "401\n401\n401\n429\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(temp_ / "data");
    const Result r = run_steps(c.config, c.steps);
    EXPECT_EQ(r.code, 100) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
  }
}

}  // namespace
}  // namespace norvane
