// The listen-address policy on address lists handed to it, and on the real
// interfaces of network namespaces this test makes itself.
#include "apps/server/listen_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "norvane_version.h"
#include "tests/apps/server_program.h"
#include "tests/support/child_process.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::expect_app_error;

// The refusal text for "no private address", expected both from settle_listen_address in-process
// and, after the program's error prefix, on the real program's stderr in
// NoPrivateAddressIsRefused.
const char kNoneFound[] =
    "未找到可用的私有 IPv4 地址（10/172.16–31/192.168 网段）。请用 --listen <ip> 显式指定监听地址。";

// The lambda captures its own copy of the list, so the lister stays valid after the caller's
// temporary vector is gone and returns the same list on every call.
AddressLister fixed(std::vector<std::string> addresses) {
  return [addresses] { return addresses; };
}

// Only listen, listen_source and allow_any are set; an empty listen gets the automatic-choice
// label and any named one the command-line label, which is what settle_listen_address hands back
// as the source in the tests below.
ResolvedConfig settings(const std::string& listen, bool allow_any = false) {
  ResolvedConfig c;
  c.listen = listen;
  c.listen_source = listen.empty() ? "自动选择私有网卡" : "命令行 --listen";
  c.allow_any = allow_any;
  return c;
}

// The cases drop public, link-local (169.254), loopback (127) and 172.32 addresses, which lie
// outside 172.16–31; the second case shows a duplicate collapsing to its first place, with
// first-seen order kept.
TEST(ListenPolicyTest, PrivateAddressesAmongWhatTheInterfacesHold) {
  struct Case {
    std::vector<std::string> interfaces;
    std::vector<std::string> privates;
  } cases[] = {
      {{"8.8.4.4", "169.254.10.2", "192.168.1.20", "127.0.0.2", "203.0.113.9"}, {"192.168.1.20"}},
      {{"192.168.1.20", "10.0.0.5", "192.168.1.20", "172.16.0.1", "172.32.0.1"},
       {"192.168.1.20", "10.0.0.5", "172.16.0.1"}},
      {{"169.254.1.1", "169.254.7.7"}, {}},
      {{}, {}},
  };
  // Each result is compared as a whole vector, so order and duplicates both count.
  for (const auto& c : cases) EXPECT_EQ(list_private_ipv4(fixed(c.interfaces)), c.privates);
}

TEST(ListenPolicyTest, NetworkModeChoosesTheOnePrivateAddressOrRefuses) {
  std::ostringstream err;
  ListenChoice one = settle_listen_address(settings(""), true, fixed({"203.0.113.9", "10.8.0.4", "169.254.0.9"}), err);
  EXPECT_EQ(one.address, "10.8.0.4");
  EXPECT_EQ(one.source, "自动选择私有网卡");

  // A link-local address alone leaves no candidate: bad_listen with kNoneFound.
  expect_app_error([&] { settle_listen_address(settings(""), true, fixed({"169.254.3.3"}), err); }, "bad_listen",
                   kNoneFound);
  expect_app_error(
      [&] { settle_listen_address(settings(""), true, fixed({"192.168.1.20", "10.0.0.7", "192.168.1.20"}), err); },
      "bad_listen",
      "检测到多块私有 IPv4 网卡，无法自动选择：\n  - 192.168.1.20\n  - 10.0.0.7\n请用 --listen <ip> 显式指定监听地址。");

  // A named address is used as it is, whatever the interfaces hold.
  bool asked = false;
  // Records whether the lister is called at all; naming an address must skip the interface lookup
  // and write nothing to err.
  AddressLister counting = [&asked] {
    asked = true;
    return std::vector<std::string>{};
  };
  ListenChoice named = settle_listen_address(settings("ledger-pc"), true, counting, err);
  EXPECT_EQ(named.address, "ledger-pc");
  EXPECT_EQ(named.source, "命令行 --listen");
  EXPECT_FALSE(asked);
  EXPECT_EQ(err.str(), "");
}

TEST(ListenPolicyTest, LocalModeStaysOnLoopback) {
  std::ostringstream err;
  AddressLister none = fixed({});
  ListenChoice by_default = settle_listen_address(settings(""), false, none, err);
  EXPECT_EQ(by_default.address, "127.0.0.1");
  EXPECT_EQ(by_default.source, "默认（本机窗口模式）");
  EXPECT_EQ(settle_listen_address(settings("localhost"), false, none, err).address, "127.0.0.1");
  EXPECT_EQ(settle_listen_address(settings("127.0.0.1"), false, none, err).source, "命令行 --listen");
  expect_app_error([&] { settle_listen_address(settings("192.168.1.20"), false, none, err); }, "bad_config",
                   "监听地址 192.168.1.20 需要配合 --server 使用；本地模式只监听回环。");
  expect_app_error([&] { settle_listen_address(settings("0.0.0.0", true), false, none, err); }, "bad_config",
                   "监听地址 0.0.0.0 需要配合 --server 使用；本地模式只监听回环。");
}

// In network mode a wildcard without allow_any is refused; with it the wildcard is kept as written
// and one warning line goes to err, which is fresh on each pass so the warning is its only text.
TEST(ListenPolicyTest, WildcardsNeedAllowAnyAndWarn) {
  AddressLister none = fixed({});
  for (const std::string wildcard : {"0.0.0.0", "::", "[::]"}) {
    std::ostringstream err;
    expect_app_error([&] { settle_listen_address(settings(wildcard), true, none, err); }, "bad_listen",
                     "拒绝监听 " + wildcard + "：这会对所有网卡开放。确认要这样做时，请同时显式加 --allow-any。");
    EXPECT_EQ(settle_listen_address(settings(wildcard, true), true, none, err).address, wildcard);
    EXPECT_EQ(err.str(), "警告：监听 " + wildcard + " 将对所有网卡开放，请确保处在可信内网。\n");
  }
  // Only the bare wildcard forms count: loopback "::1" and a wildcard with a port attached are not
  // wildcards. bind_address strips brackets, and url_host adds them to a bare "::" only.
  EXPECT_FALSE(is_wildcard_listen("::1"));
  EXPECT_FALSE(is_wildcard_listen("0.0.0.0:80"));
  EXPECT_EQ(bind_address("[::]"), "::");
  EXPECT_EQ(url_host("::"), "[::]");
  EXPECT_EQ(url_host("[::]"), "[::]");
  EXPECT_EQ(url_host("10.0.0.1"), "10.0.0.1");
}

// The real program in a network namespace of its own, with a veth pair whose
// addresses the script assigns: what getifaddrs lists there decides.
class NamespaceProgramTest : public testing::ServerProgramTest {
 protected:
  // code is the script's exit status; err joins the server's stderr with the script's.
  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };

  // Runs `setup` (ip commands) and then the server in network mode inside a
  // new network namespace; when it starts, asks its health over the chosen
  // address from inside the namespace and stops it.
  Outcome run_in_namespace(const std::string& setup, int port) {
    // The script exits 100 once health answers over the printed access address, 101 after 1,200
    // polls of 0.1 s, or with the server's own status if it stops by itself, such as 2 on a
    // refusal.
    const fs::path script = temp_ / "netns.sh";
    const std::string p = std::to_string(port);
    testing::write_file(script, "set -u\nip link set lo up\n" + setup +
                                    // The output file exists before the server
                                    // starts: the loop may read it first.
                                    ": >\"$3\"\n"
                                    "\"$1\" --server --data-dir \"$2\" --port " + p +
                                    " >\"$3\" 2>\"$4\" &\n"
                                    "pid=$!\n"
                                    // Up to two minutes for the start, on a
                                    // machine whose every core is busy.
                                    "for i in $(seq 1 1200); do\n"
                                    "  kill -0 $pid 2>/dev/null || { wait $pid; exit $?; }\n"
                                    "  addr=$(sed -n 's/^访问地址: http:\\/\\/\\(.*\\)\\/$/\\1/p' \"$3\")\n"
                                    "  if [ -n \"$addr\" ] && curl -sf \"http://$addr/api/health\" >/dev/null; then\n"
                                    "    kill $pid; wait $pid; exit 100\n"
                                    "  fi\n"
                                    "  sleep 0.1\n"
                                    "done\n"
                                    "kill $pid; exit 101\n");
    // The script reads the server, data directory, output and error paths from $1 to $4.
    const int code = run_namespace_script(script);
    return {code, testing::read_file(temp_ / "server.out"),
            testing::read_file(temp_ / "server.err") + testing::read_file(temp_ / "script.err")};
  }

  // Every test here is skipped when namespace_unavailable gives a reason.
  void SetUp() override {
    testing::ServerProgramTest::SetUp();
    const std::string unavailable = namespace_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  }
};

// The pair gives the namespace two interfaces besides loopback for addresses to sit on.
constexpr char kVethPair[] = "ip link add v0 type veth peer name v1\n";

TEST_F(NamespaceProgramTest, OnePrivateAddressIsChosen) {
  const int port = testing::free_loopback_port();
  Outcome r = run_in_namespace(std::string(kVethPair) +
                                   "ip addr add 169.254.3.3/16 dev v1\n"
                                   "ip addr add 203.0.113.7/24 dev v1\n"
                                   "ip addr add 10.1.2.3/24 dev v0\n"
                                   "ip link set v0 up\nip link set v1 up\n",
                               port);
  EXPECT_EQ(r.code, 100) << r.out << r.err;
  const std::string p = std::to_string(port);
  EXPECT_NE(r.out.find(std::string("Norvane 网络版 ") + kVersionText), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("监听地址: 10.1.2.3:" + p + "（来源：自动选择私有网卡，端口来源：命令行 --port）\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("访问地址: http://10.1.2.3:" + p + "/\n"), std::string::npos) << r.out;
}

// The refusal ends the program with code 2 before anything reaches stdout.
TEST_F(NamespaceProgramTest, TwoPrivateAddressesAreRefusedAndListed) {
  // Interfaces down count as well; v1 is listed before v0 here.
  Outcome r = run_in_namespace(std::string(kVethPair) +
                                   "ip addr add 10.1.2.3/24 dev v0\n"
                                   "ip addr add 192.168.7.9/24 dev v1\n",
                               testing::free_loopback_port());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "启动失败[bad_listen]: 检测到多块私有 IPv4 网卡，无法自动选择：\n  - 192.168.7.9\n  - 10.1.2.3\n"
            "请用 --listen <ip> 显式指定监听地址。\n");
}

TEST_F(NamespaceProgramTest, NoPrivateAddressIsRefused) {
  Outcome r = run_in_namespace(std::string(kVethPair) + "ip addr add 169.254.3.3/16 dev v0\n",
                               testing::free_loopback_port());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, std::string("启动失败[bad_listen]: ") + kNoneFound + "\n");
  // The refusal comes before the data directory is created.
  EXPECT_FALSE(fs::exists(temp_ / "data"));
}

}  // namespace
}  // namespace norvane
