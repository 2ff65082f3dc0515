// The desktop program's test harness (see desktop_program.h).
#include "tests/desktop/program/desktop_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How long a step may take before the test gives up on it. Generous: the
// web engine starts slowly on a loaded two-core machine.
constexpr auto kStepDeadline = std::chrono::seconds(90);
// Pause between two polls in eval_until, wait_dialog and wait_opened.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Each poll() call waits at most this long, so connect and command check their deadline and
// whether the child has ended about ten times a second.
constexpr int kPollSliceMs = 100;
constexpr char kTestPassword[] = "Desk-test-2024";

bool port_free(int port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  const int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(sock);
  return free;
}

// owner_all replaces the permissions with read, write and execute for the owner alone, which is
// what lets the shell script run.
void write_executable(const fs::path& file, const std::string& text) {
  write_file(file, text);
  fs::permissions(file, fs::perms::owner_all);
}

}  // namespace

// ---- DesktopRun ----

DesktopRun::DesktopRun(const fs::path& program, const fs::path& socket_path, std::vector<std::string> env,
                       const fs::path& out, const fs::path& err) {
  // The listener is bound before the child is spawned, so the program finds the socket when it
  // connects. The old socket file is removed first because bind fails on an existing path. strncpy
  // stops one byte short so sun_path stays terminated, and a longer path is cut. Failures are
  // EXPECTs, so construction goes on and later commands answer with empty objects.
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  fs::remove(socket_path);
  EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket_path;
  EXPECT_EQ(listen(listener_, 1), 0);
  // The program learns the socket's path from this variable.
  env.push_back("NORVANE_TEST_CONTROL=" + socket_path.string());
  ChildLaunch launch;
  launch.program = program;
  launch.out = out;
  launch.err = err;
  launch.env = std::move(env);
  child_ = std::make_unique<ChildProcess>(std::move(launch));
  EXPECT_EQ(child_->spawn_error(), 0);
}

// Closes only the two descriptors; child_ is destroyed after this body runs.
DesktopRun::~DesktopRun() {
  if (channel_ >= 0) close(channel_);
  if (listener_ >= 0) close(listener_);
}

// Waits in 100 ms slices until the deadline and accepts the first connection only. Checking
// child_->ended() after each slice makes a program that died at start fail within a slice, not
// after 90 seconds.
bool DesktopRun::connect() {
  const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, kPollSliceMs) > 0) {
      channel_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      return channel_ >= 0;
    }
    if (child_->ended()) return false;
  }
  return false;
}

// The protocol sends one JSON object per line. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE, and a short send counts as failure. Bytes after the first newline stay in
// pending_ for the next call. Parsing with exceptions off means a malformed line does not throw.
json DesktopRun::command(const json& request) {
  if (channel_ < 0) return json::object();
  const std::string line = request.dump() + "\n";
  if (send(channel_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return json::object();
  }
  const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
  while (pending_.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return json::object();
    pollfd p{channel_, POLLIN, 0};
    if (poll(&p, 1, kPollSliceMs) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(channel_, buf, sizeof buf, 0);
    if (n <= 0) return json::object();
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = pending_.find('\n');
  const std::string answer = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return json::parse(answer, nullptr, false);
}

// The answer's "value" is a string holding JSON text. The page title comes back as "\"设备台账\"" with
// its quotes, and a boolean as "true".
std::optional<std::string> DesktopRun::eval(const std::string& script) {
  const json answer = command({{"cmd", "eval"}, {"script", script}});
  const auto value = answer.find("value");
  if (value == answer.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Compares exact JSON text, so expected strings carry their quotes, as in {"\"ledger\""}.
std::string DesktopRun::eval_until(const std::string& script, const std::vector<std::string>& expected) {
  return eval_until(script, [&](const std::string& value) {
    return std::find(expected.begin(), expected.end(), value) != expected.end();
  });
}

// A missing value becomes "<no value>", so `done` sees it and can reject it, as toast_after does.
// The loop returns at once once the child has ended, handing back the last value for the caller's
// EXPECT to report.
std::string DesktopRun::eval_until(const std::string& script, const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = eval(script).value_or("<no value>");
    if (done(last) || child_->ended()) return last;
    std::this_thread::sleep_for(kPollInterval);
  }
  return last;
}

// An open dialog has a string kind. A broken channel answers {}, whose default kind is null, so
// polling goes on until the deadline unless the child has ended.
json DesktopRun::wait_dialog() {
  const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
  json answer;
  while (std::chrono::steady_clock::now() < deadline) {
    answer = command({{"cmd", "dialog"}});
    if (answer.value("kind", json()).is_string() || child_->ended()) return answer;
    std::this_thread::sleep_for(kPollInterval);
  }
  return answer;
}

// An empty answer from a broken channel has no "ok", so this returns false.
bool DesktopRun::respond(const std::string& response, const std::string& file) {
  return command({{"cmd", "respond"}, {"response", response}, {"file", file}}).value("ok", false);
}

// Reads the child's stderr file as it stands at the time of the call.
std::string DesktopRun::err() const { return read_file(child_->err()); }

// ---- DesktopProgramTest ----

void DesktopProgramTest::SetUp() {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "the desktop program's tests need a display: run them under xvfb-run "
                                      "(bash scripts/test does)";
  // O_CREAT with mode 0666 lets whichever test starts first create the lock file.
  port_lock_ = ::open(kDesktopPortLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(port_lock_, 0) << kDesktopPortLock << ": " << std::strerror(errno);
  // Blocks while the test under Wine uses the port.
  ASSERT_EQ(::flock(port_lock_, LOCK_EX), 0) << kDesktopPortLock << ": " << std::strerror(errno);
  // Checked only after the lock is held, so a Wine run that held the port has finished with it by
  // now.
  ASSERT_TRUE(port_free(kDesktopPort)) << "port " << kDesktopPort
                                       << " on 127.0.0.1 is taken by another program; the desktop program always "
                                          "serves there, so its tests need it free";
  const fs::path built = build_dir() / "apps" / "desktop" / "norvane-test-shell";
  ASSERT_TRUE(fs::exists(built)) << built;
  // Inside <LOCALAPPDATA>/Programs/Norvane the program counts as installed and
  // keeps its data in <LOCALAPPDATA>/Norvane/data, inside this test's folder.
  program_ = temp_ / "local" / "Programs" / "Norvane" / "bin" / "norvane-test-shell";
  fs::create_directories(program_.parent_path());
  // Copying to this path, rather than running the built file, is what places the data directory
  // under temp_.
  fs::copy_file(built, program_);
  for (const char* dir : {"home/.config", "home/.local/share/applications", "home/.cache", "run"}) {
    fs::create_directories(temp_ / dir);
  }
  // The runtime directory has to be private to its user.
  fs::permissions(temp_ / "run", fs::perms::owner_all);

  // The fake browser and file manager: the user's default application for
  // web links and folders, recording each address on a line of its own.
  const fs::path recorder = temp_ / "fake-opener";
  write_executable(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (temp_ / "opened.txt").string() + "'\n");
  // A desktop entry for the recorder that claims http, https and folders; %u passes the address as
  // its argument.
  write_file(home() / ".local/share/applications/norvane-fake-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=" + recorder.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n");
  // mimeapps.list makes that entry the default for all three types.
  write_file(home() / ".config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=norvane-fake-opener.desktop\n"
             "x-scheme-handler/https=norvane-fake-opener.desktop\ninode/directory=norvane-fake-opener.desktop\n");
  // Anything that would still ask xdg-open gets the same recorder.
  fs::create_directories(temp_ / "bin");
  // start() puts temp_/bin first on PATH, so this link shadows the system xdg-open.
  fs::create_symlink(recorder, temp_ / "bin" / "xdg-open");
}

void DesktopProgramTest::TearDown() {
  if (port_lock_ >= 0) ::close(port_lock_);
  port_lock_ = -1;
}

std::unique_ptr<DesktopRun> DesktopProgramTest::start(const std::vector<std::string>& extra_env, bool connect) {
  // The run number gives each run its own socket and its own out and err files.
  const int n = runs_++;
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      "HOME=" + home().string(),
      "XDG_CONFIG_HOME=" + (home() / ".config").string(),
      "XDG_DATA_HOME=" + (home() / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home() / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (temp_ / "run").string(),
      "LOCALAPPDATA=" + (temp_ / "local").string(),
      "NORVANE_FONT_DIR=" + (build_dir() / "apps" / "desktop" / "fonts").string(),
      "PATH=" + (temp_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
      "NORVANE_DEVTOOLS=",
  };
  for (const std::string& own : extra_env) {
    // The name keeps its '=', so "DISPLAY=" removes only DISPLAY entries before pushing the empty
    // value. An entry without '=' gives npos + 1 == 0, an empty name, which matches every variable
    // and removes them all.
    const std::string name = own.substr(0, own.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(own);
  }
  auto run = std::make_unique<DesktopRun>(program_, temp_ / ("control" + std::to_string(n) + ".sock"), env,
                                          temp_ / ("out" + std::to_string(n)), temp_ / ("err" + std::to_string(n)));
  if (connect) {
    EXPECT_TRUE(run->connect()) << run->err();
  }
  return run;
}

std::unique_ptr<DesktopRun> DesktopProgramTest::start_signed_in() {
  auto run = start();
  // The page opens signed in as the local administrator; on a first start
  // it asks for a new password before anything else.
  const std::string state = run->eval_until(
      "!document.getElementById('app').hidden && document.getElementById('status-mode').textContent === '单机版' "
      "? (document.getElementById('password-modal').hidden ? 'ledger' : 'forced') : 'loading'",
      {"\"ledger\"", "\"forced\""});
  if (state == "\"forced\"") {
    // Both password fields get the same value, then the form is submitted. The trailing "1" gives
    // eval a value to return.
    run->eval(std::string("document.getElementById('new-password').value = '") + kTestPassword +
              "'; document.getElementById('new-password-2').value = '" + kTestPassword +
              "'; document.getElementById('password-form').requestSubmit(); 1");
    EXPECT_EQ(run->eval_until("document.getElementById('password-modal').hidden", {"true"}), "true");
  } else {
    EXPECT_EQ(state, "\"ledger\"");
  }
  return run;
}

void DesktopProgramTest::close_confirmed(DesktopRun& run) {
  // The close command raises the exit question instead of closing at once; accepting it must end
  // the program with code 0.
  EXPECT_TRUE(run.command({{"cmd", "close"}}).value("ok", false));
  const json question = run.wait_dialog();
  EXPECT_EQ(question.value("title", ""), "退出 Norvane");
  EXPECT_TRUE(run.respond("accept"));
  EXPECT_EQ(run.child().wait_exit(), 0) << run.err();
}

// Re-reads the file at each interval. At the deadline it returns whatever lines it has, which may
// be fewer than `count`; it can also return more.
std::vector<std::string> DesktopProgramTest::wait_opened(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
  std::vector<std::string> lines = opened();
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
    lines = opened();
  }
  return lines;
}

std::vector<std::string> DesktopProgramTest::opened() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(temp_ / "opened.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One array holds both parts, so they come back as one JSON text such as ["已取消导出",false], the form
// that toast() builds in the tests.
std::string toast_script() {
  return "[document.getElementById('toast').textContent, "
         "document.getElementById('toast').classList.contains('is-error')]";
}

DesktopProgramTest::ApiSession DesktopProgramTest::api_sign_in() {
  httplib::Client client("127.0.0.1", kDesktopPort);
  const auto page = client.Get("/");
  EXPECT_TRUE(page && page->status == 200);
  // The token lies between this marker and the next double quote in the served page.
  const std::string marker = "name=\"norvane-local-token\" content=\"";
  const std::size_t at = page ? page->body.find(marker) : std::string::npos;
  EXPECT_NE(at, std::string::npos);
  // Returns an empty cookie when there is no page or no marker, so later requests go out
  // unauthenticated.
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  const std::string token = page->body.substr(from, page->body.find('"', from) - from);
  const auto signed_in = client.Post("/api/session/local", {{"X-Requested-With", "Norvane"}},
                                     json{{"token", token}}.dump(), "application/json");
  EXPECT_TRUE(signed_in && signed_in->status == 200);
  if (!signed_in) return {};
  const std::string cookie = signed_in->get_header_value("Set-Cookie");
  // Keeps only the "name=value" part of Set-Cookie, which is what the Cookie header takes.
  return {cookie.substr(0, cookie.find(';'))};
}

void DesktopProgramTest::api_add_device(const ApiSession& session, int n) {
  httplib::Client client("127.0.0.1", kDesktopPort);
  const json device = {{"dev_name", "水泵" + std::to_string(n)},
                       {"location", "地下一层泵房"},
                       {"control_range", "1-3 号楼生活用水"},
                       {"phone", "13800138000"}};
  // The same X-Requested-With header as the sign-in, together with the session cookie.
  const auto res = client.Post("/api/devices", {{"X-Requested-With", "Norvane"}, {"Cookie", session.cookie}},
                               device.dump(), "application/json");
  ASSERT_TRUE(res);
  // ASSERT in a void function only leaves this function; the calling test keeps running.
  ASSERT_EQ(res->status, 201) << res->body;
}

namespace {

fs::path output_folder() {
  // Created on each call, so the first screenshot or copy needs no setup.
  const fs::path folder = build_dir() / "tests" / "desktop-output";
  fs::create_directories(folder);
  return folder;
}

}  // namespace

void DesktopProgramTest::copy_for_viewing(const fs::path& file, const std::string& name) {
  // overwrite_existing makes each run replace the previous run's copy.
  fs::copy_file(file, output_folder() / name, fs::copy_options::overwrite_existing);
}

void DesktopProgramTest::screenshot(DesktopRun& run, const std::string& name) {
  // The inner callback runs only after a frame has been produced with the page's current state, so
  // the flag waits for that paint.
  run.eval("window.__painted = false; requestAnimationFrame(function () { requestAnimationFrame(function () { "
           "window.__painted = true; }); }); 1");
  EXPECT_EQ(run.eval_until("window.__painted", {"true"}), "true");
  const fs::path file = output_folder() / (name + ".png");
  // Removing the file first means the exists check below proves this call wrote it.
  fs::remove(file);
  // ImageMagick's import grabs the root window of the virtual display, which shows the dialogs
  // too.
  const std::string command = "import -window root '" + file.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace norvane::testing
