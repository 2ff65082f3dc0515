// The whole update chain with the real programs: the assistant mode on its
// own, and an install in a temporary installed layout ($LOCALAPPDATA in the
// test's folder). A signed manifest lists a package, a fake curl serves it,
// the install request hands over, the server stops, the assistant runs a
// fake installer that replaces the installed program with a build carrying
// a newer version marker, and the program starts again and reports the
// install. No test here reaches outside this machine.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "norvane_version.h"
#include "tests/apps/server_program.h"
#include "tests/server/api_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_curl.h"
#include "tests/support/loopback_port.h"
#include "tests/support/signed_manifest.h"
#include "tests/support/temp_dir.h"
#include "update/assistant.h"

namespace norvane::testing {
namespace {

using nlohmann::json;

// A version newer than this build's and of the same length, since the
// newer build is this program with its version marker replaced in place: the
// last digit below 9 raised by one.
std::string newer_version() {
  std::string version = kVersionText;
  version[version.find_last_of("012345678")] += 1;
  return version;
}

const std::string kNewerVersion = newer_version();
const std::string kOldMarker = std::string(kProductVersionMarker) + kVersionText;
const std::string kNewMarker = std::string(kProductVersionMarker) + kNewerVersion;
constexpr int kPolls = 600;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr char kAdminPassword[] = "Update-test-2024";

std::filesystem::path test_key_program() { return build_dir() / "tests" / "norvane-server-testkey"; }
std::filesystem::path test_key_pem() { return build_dir() / "tests" / "update-test-key" / "private.pem"; }

void write_program(const std::filesystem::path& file, const std::string& text) {
  write_file(file, text);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// Waits for a condition, polling; false when it never held.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < kPolls; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

// A signed-in administrator of a server in local mode: the page's local
// token exchange, then the forced password change.
class Admin : public ApiClient {
 public:
  explicit Admin(int port) : ApiClient(port) {
    auto page = get("/");
    std::smatch m;
    const std::string html = page ? page->body : "";
    if (!std::regex_search(html, m, std::regex(R"re(norvane-local-token" content="([0-9a-f]+)")re"))) return;
    auto res = post("/api/session/local", json{{"token", m[1].str()}});
    if (!res || res->status != 200) return;
    set_sid(sid_of(res));
    post("/api/users/password", {{"new_password", kAdminPassword}});
  }
  bool signed_in() const { return !sid().empty(); }
  json get_json(const std::string& path) { return json_of(get(path)); }
};

class UpdateAssistantTest : public ServerProgramTest {};

TEST_F(UpdateAssistantTest, MissingPackageIsRecordedAndTheProgramStillRelaunched) {
  const auto updates = temp_ / "data" / "updates";
  std::filesystem::create_directories(updates);
  write_program(temp_ / "app" / "relaunch", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/relaunched\"\n");
  write_file(temp_ / "app" / "norvane-server", std::string("binary ") + kOldMarker + " end");
  const Result r = run({"--apply-update", (updates / "missing.run").string(), "--wait-pid", "0", "--result",
                        (updates / "install-result.json").string(), "--relaunch", (temp_ / "app" / "relaunch").string(),
                        "--relaunch-arg", "two words", "--relaunch-arg", "--port"});
  EXPECT_EQ(r.code, 1) << r.err;
  const json result = json::parse(read_file(updates / "install-result.json"));
  EXPECT_EQ(result["error"], "安装包不存在：" + (updates / "missing.run").string());
  EXPECT_EQ(result["exit_code"], -1);
  EXPECT_EQ(result["version_before"], kVersionText);
  EXPECT_EQ(result["version_after"], "");
  EXPECT_EQ(result["installed_server"], (temp_ / "app" / "norvane-server").string());
  EXPECT_EQ(result.size(), 7u);
  const json state = json::parse(read_file(updates / "apply-state.json"));
  EXPECT_EQ(state["state"], "failed");
  EXPECT_EQ(state["detail"], "安装器退出码 -1");
  ASSERT_TRUE(eventually([&] { return read_file(temp_ / "app" / "relaunched") == "two words\n--port\n"; }))
      << read_file(temp_ / "app" / "relaunched");
}

TEST_F(UpdateAssistantTest, InstallerExitCodeAndSwitches) {
  const auto updates = temp_ / "data" / "updates";
  // The package arrives without the executable bit; the assistant sets it.
  // It waits for a process that is still running first.
  const std::string package = "#!/bin/sh\n[ -e \"" + (temp_ / "waited").string() +
                              "\" ] && echo waited > \"$(dirname \"$0\")/order\"\n"
                              "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/switches\"\nexit 2\n";
  write_file(updates / "pkg.run", package);
  ChildLaunch sleeper{"/bin/sh", {"-c", "sleep 0.5; touch '" + (temp_ / "waited").string() + "'"}, temp_ / "s.out",
                    temp_ / "s.err", {}, {}, {}};
  ChildProcess waiting(sleeper);
  const Result r = run({"--apply-update", (updates / "pkg.run").string(), "--wait-pid",
                        std::to_string(waiting.pid()), "--result", (updates / "install-result.json").string(),
                        "--expect-size", std::to_string(package.size()), "--expect-sha256", sha256_hex(package)});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(read_file(updates / "order"), "waited\n");
  EXPECT_EQ(read_file(updates / "switches"), "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/CLOSEAPPLICATIONS\n/LOG=" +
                                                 (updates / "inno-install.log").string() + "\n");
  const json result = json::parse(read_file(updates / "install-result.json"));
  EXPECT_EQ(result["exit_code"], 2);
  EXPECT_EQ(result["error"], "");
  EXPECT_EQ(result["installed_server"], "norvane-server");
  EXPECT_TRUE(std::regex_match(result["finished_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const json state = json::parse(read_file(updates / "apply-state.json"));
  EXPECT_EQ(state["state"], "failed");
  EXPECT_EQ(state["detail"], "安装器退出码 2");
}

// The package lies in the updates folder for up to two minutes after the
// install route checked it: the assistant runs it only when it still has
// the size and digest the hand-off carries, and refuses a hand-off without
// them. A refused package is recorded like one that did not start, and the
// program is still started again.
TEST_F(UpdateAssistantTest, APackageChangedSinceTheCheckIsNotRun) {
  const auto updates = temp_ / "data" / "updates";
  const std::string checked = "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 0\n";
  const std::string replaced = "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 0\n# planted\n";
  write_program(temp_ / "app" / "relaunch", "#!/bin/sh\ntouch \"$(dirname \"$0\")/relaunched\"\n");
  const std::string size = std::to_string(checked.size());
  const std::string sha = sha256_hex(checked);
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> expectations;
    std::string error;
  };
  const Case cases[] = {
      {"same size, other bytes", std::string(checked).replace(checked.size() - 2, 1, "1"),
       {"--expect-size", size, "--expect-sha256", sha},
       "安装包在交给协助器后已改变，不运行安装包：SHA256 不符：清单 " + sha + "，实际 " +
           sha256_hex(std::string(checked).replace(checked.size() - 2, 1, "1"))},
      {"another size", replaced, {"--expect-size", size, "--expect-sha256", sha},
       "安装包在交给协助器后已改变，不运行安装包：字节数不符：清单 " + size + "，实际 " +
           std::to_string(replaced.size())},
      {"no size and digest", checked, {},
       "协助器未收到安装包的字节数与 SHA256（--expect-size、--expect-sha256），不运行安装包"},
      {"no digest", checked, {"--expect-size", size},
       "协助器未收到安装包的字节数与 SHA256（--expect-size、--expect-sha256），不运行安装包"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(updates / "ran");
    std::filesystem::remove(temp_ / "app" / "relaunched");
    write_file(updates / "pkg.run", c.content);
    std::vector<std::string> args = {"--apply-update", (updates / "pkg.run").string(), "--wait-pid", "0", "--result",
                                     (updates / "install-result.json").string()};
    args.insert(args.end(), c.expectations.begin(), c.expectations.end());
    args.insert(args.end(), {"--relaunch", (temp_ / "app" / "relaunch").string()});
    const Result r = run(args);
    EXPECT_EQ(r.code, 1) << r.err;
    const json result = json::parse(read_file(updates / "install-result.json"));
    EXPECT_EQ(result["error"], c.error);
    EXPECT_EQ(result["exit_code"], -1);
    EXPECT_EQ(json::parse(read_file(updates / "apply-state.json"))["state"], "failed");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(temp_ / "app" / "relaunched"); }));
    EXPECT_FALSE(std::filesystem::exists(updates / "ran"));
  }

  // The package as checked runs.
  write_file(updates / "pkg.run", checked);
  const Result r = run({"--apply-update", (updates / "pkg.run").string(), "--wait-pid", "0", "--result",
                        (updates / "install-result.json").string(), "--expect-size", size, "--expect-sha256", sha});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(updates / "ran"));
  EXPECT_EQ(json::parse(read_file(updates / "install-result.json"))["error"], "");
}

// An installed copy of the test-key program under $LOCALAPPDATA.
class UpdateEndToEndTest : public ServerProgramTest {
 protected:
  void SetUp() override {
    ServerProgramTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(test_key_program())) << test_key_program();
    std::filesystem::create_directories(app_);
    std::filesystem::copy_file(test_key_program(), app_ / "norvane-server");
    std::filesystem::copy(build_dir() / "apps" / "server" / "fonts", app_ / "fonts",
                          std::filesystem::copy_options::recursive);
    // The newer build: the same program with a newer version marker.
    std::string bytes = read_file(test_key_program());
    for (auto at = bytes.find(kOldMarker); at != std::string::npos; at = bytes.find(kOldMarker, at + 1)) {
      bytes.replace(at, kOldMarker.size(), kNewMarker);
    }
    write_program(temp_ / "newer" / "norvane-server", bytes);
    port_ = free_loopback_port();
  }

  void TearDown() override {
    // The relaunched program is not a child of this test: end it by the
    // process id its lock file names.
    const std::string lock = read_file(data_ / "norvane.lock");
    std::smatch m;
    if (!std::regex_search(lock, m, std::regex(R"(PID (\d+))"))) return;
    // Only when that id still names our program, not a process that took
    // the id over.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + m[1].str() + "/exe", ec);
    if (!ec && exe.parent_path() == app_) kill(std::stoi(m[1].str()), SIGKILL);
  }

  ChildProcess& start_installed() {
    ChildLaunch launch;
    launch.program = app_ / "norvane-server";
    launch.args = {"--port", std::to_string(port_)};
    launch.out = temp_ / "server.out";
    launch.err = temp_ / "server.err";
    launch.env = {"XDG_RUNTIME_DIR=" + (temp_ / "run").string(), "LOCALAPPDATA=" + lad_.string(),
                "NORVANE_CURL=" + curl_.program().string()};
    server_ = std::make_unique<ChildProcess>(launch);
    return *server_;
  }

  bool answers() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(1);
    auto res = c.Get("/api/health");
    return res && res->status == 200;
  }

  // A package whose installer puts `program` in place of the installed
  // console program (when given) and ends with `exit_code`.
  std::string installer(const std::filesystem::path& program, int exit_code) const {
    std::string script = "#!/bin/sh\n";
    if (!program.empty()) {
      script += "cp '" + program.string() + "' '" + (app_ / "norvane-server.new").string() + "'\n";
      script += "mv '" + (app_ / "norvane-server.new").string() + "' '" + (app_ / "norvane-server").string() + "'\n";
    }
    return script + "exit " + std::to_string(exit_code) + "\n";
  }

  // Lists the package in a manifest signed with the test program's key,
  // serves it through the fake curl, downloads and installs it; returns the
  // install result the restarted program reports.
  json install(const std::string& package, const std::string& name) {
    const std::string url = "https://github.com/norvane/norvane/releases/download/v1.3.0/" + name;
    write_file(temp_ / "package", package);
    curl_ = FakeCurl(temp_ / "curl", temp_ / "package");
    const SigningKey key(PemFile{test_key_pem()});
    write_file(data_ / "manifest.json",
               sign_manifest(linux_manifest("1.3.0", url, sha256_hex(package), package.size()), key).dump());

    Admin admin(port_);
    EXPECT_TRUE(admin.signed_in());
    const json version = admin.get_json("/api/version");
    EXPECT_EQ(version["update_available"], true) << version.dump();
    auto res = admin.post("/api/update/download", {{"version", "1.3.0"},
                                                   {"file_name", name},
                                                   {"url", url},
                                                   {"sha256", sha256_hex(package)},
                                                   {"size", package.size()}});
    EXPECT_TRUE(res && res->status == 202) << (res ? res->body : "no answer");
    EXPECT_TRUE(eventually([&] { return admin.get_json("/api/update/download")["state"] == "done"; }));

    res = admin.post("/api/update/install", json::object());
    EXPECT_TRUE(res && res->status == 202) << (res ? res->body : "no answer");
    EXPECT_EQ(json::parse(res ? res->body : "{}"),
              json({{"setup", (std::filesystem::canonical(data_ / "updates") / name).string()}, {"state", "installing"}}));
    // The server hands over and stops.
    EXPECT_TRUE(eventually([&] { return !answers(); }));
    // The assistant relaunches the program, which answers again.
    EXPECT_TRUE(eventually([&] { return answers(); })) << read_file(temp_ / "server.err");
    Admin again(port_);
    return again.get_json("/api/update/install-result");
  }

  std::filesystem::path lad_ = temp_ / "lad";
  std::filesystem::path app_ = lad_ / "Programs" / "Norvane" / "app";
  std::filesystem::path data_ = lad_ / "Norvane" / "data";
  FakeCurl curl_{temp_ / "curl", "/dev/null"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(UpdateEndToEndTest, InstallsANewerBuildAndThenReportsAFailedInstaller) {
  ChildProcess& first = start_installed();
  ASSERT_TRUE(eventually([&] { return answers(); })) << read_file(first.err());

  json result = install(installer(temp_ / "newer" / "norvane-server", 0), "norvane-1.3.0.run");
  // The first program ended normally after the hand-off.
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_NE(read_file(first.out()).find("服务已停止，交由安装程序重启"), std::string::npos);
  EXPECT_EQ(result["state"], "done") << result.dump();
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["error"], "");
  EXPECT_EQ(result["version_before"], kVersionText);
  EXPECT_EQ(result["version_after"], kNewerVersion);
  EXPECT_EQ(result["installed_server"], (app_ / "norvane-server").string());
  EXPECT_EQ(json::parse(read_file(data_ / "updates" / "apply-state.json"))["state"], "done");

  // An installer that fails: recorded, and the installed program (now the
  // newer build) runs again.
  result = install(installer({}, 2), "norvane-1.3.0-b.run");
  EXPECT_EQ(result["state"], "done") << result.dump();
  EXPECT_EQ(result["exit_code"], 2);
  EXPECT_EQ(result["version_before"], kNewerVersion);
  EXPECT_EQ(result["version_after"], kNewerVersion);
  EXPECT_EQ(json::parse(read_file(data_ / "updates" / "apply-state.json"))["state"], "failed");
}

// Without a signed manifest a package on an allowed host may still be
// downloaded, but the install route refuses to run it: the installer never
// runs, nothing of the hand-off is written and the server goes on serving.
TEST_F(UpdateEndToEndTest, APackageNoSignedManifestListsIsNeverRun) {
  ChildProcess& server = start_installed();
  ASSERT_TRUE(eventually([&] { return answers(); })) << read_file(server.err());
  const std::string name = "norvane-1.3.0.run";
  const std::string url = "https://github.com/someone/else/releases/download/v1.3.0/" + name;
  const std::string package = "#!/bin/sh\ntouch '" + (temp_ / "ran").string() + "'\n";
  write_file(temp_ / "package", package);
  curl_ = FakeCurl(temp_ / "curl", temp_ / "package");

  Admin admin(port_);
  ASSERT_TRUE(admin.signed_in());
  auto res = admin.post("/api/update/download", {{"version", "1.3.0"},
                                                 {"file_name", name},
                                                 {"url", url},
                                                 {"sha256", sha256_hex(package)},
                                                 {"size", package.size()}});
  ASSERT_TRUE(res && res->status == 202) << (res ? res->body : "no answer");
  ASSERT_TRUE(eventually([&] { return admin.get_json("/api/update/download")["state"] == "done"; }));

  res = admin.post("/api/update/install", json::object());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403) << res->body;
  EXPECT_EQ(json::parse(res->body),
            json({{"error", "unsigned_package"},
                  {"message", "没有经过签名验证的更新清单（manifest.json），不安装任何更新包"}}));
  // The hand-off writes both before it answers.
  EXPECT_FALSE(std::filesystem::exists(data_ / "updates" / "norvane-updater"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "updates" / "apply-state.json"));
  EXPECT_FALSE(std::filesystem::exists(temp_ / "ran"));
  EXPECT_EQ(admin.get_json("/api/update/install-result"), json({{"state", "none"}}));
  EXPECT_TRUE(answers());
  EXPECT_FALSE(server.ended());
}

}  // namespace
}  // namespace norvane::testing
