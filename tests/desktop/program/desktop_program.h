// The desktop program as a user runs it, for its tests: the test build of
// the program (norvane-test-shell, which has the control channel) copied into
// an installed program folder inside the test's own temporary folder, so its
// data directory, home, XDG folders and download folder all lie there too;
// a fake default browser and file manager that only record what they were
// asked to open; and the control channel, through which the test runs
// scripts in the page, reads and answers dialogs and closes the window.
//
// The program always serves on 127.0.0.1:18080, so these tests run one at a
// time (a CTest resource lock) under a virtual display (xvfb-run in
// scripts/test). Each test also holds the lock file kDesktopPortLock for its
// whole run, as the Windows program's test under Wine does
// (tests/windows/desktop_under_wine_test.sh), so the two may be started side
// by side and take the port in turn. A fixture fails at once, saying why,
// when there is no display or when another program holds the port.
#ifndef NORVANE_TESTS_DESKTOP_PROGRAM_DESKTOP_PROGRAM_H_
#define NORVANE_TESTS_DESKTOP_PROGRAM_DESKTOP_PROGRAM_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace norvane::testing {

inline constexpr int kDesktopPort = 18080;
// Whoever holds an exclusive flock on this file may use kDesktopPort.
inline constexpr char kDesktopPortLock[] = "/tmp/norvane-desktop-port-18080.lock";
// How often and how far apart a test looks for a window to open.
inline constexpr int kWindowPolls = 300;
inline constexpr auto kWindowPollInterval = std::chrono::milliseconds(100);

// One run of the program with its control channel.
class DesktopRun {
 public:
  DesktopRun(const std::filesystem::path& program, const std::filesystem::path& socket_path,
             std::vector<std::string> env, const std::filesystem::path& out, const std::filesystem::path& err);
  ~DesktopRun();
  DesktopRun(const DesktopRun&) = delete;
  DesktopRun& operator=(const DesktopRun&) = delete;

  // Waits until the program connected its control channel; false when it
  // ended first or never did.
  bool connect();
  // One command and its answer; an empty object when the channel broke.
  nlohmann::json command(const nlohmann::json& request);
  // Runs a script in the page; its value as JSON text, nullopt without one.
  std::optional<std::string> eval(const std::string& script);
  // Polls a script until its value, as JSON text, is one of `expected`; the
  // last value seen otherwise.
  std::string eval_until(const std::string& script, const std::vector<std::string>& expected);
  // Polls a script until `done` accepts its value; the last value seen.
  std::string eval_until(const std::string& script, const std::function<bool(const std::string&)>& done);
  // The open dialog: {"kind": "message" | "file" | "print" | "other" | null,
  // "title", "text"}; polls until one is open (kind null when none came).
  nlohmann::json wait_dialog();
  bool respond(const std::string& response, const std::string& file = "");

  ChildProcess& child() { return *child_; }
  std::string err() const;

 private:
  std::unique_ptr<ChildProcess> child_;
  int listener_ = -1;
  int channel_ = -1;
  std::string pending_;
};

// A script whose value is the page's toast: [text, shown as an error].
std::string toast_script();

class DesktopProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Releases the port lock, after the test's programs have ended.
  void TearDown() override;

  // Starts the program and, with `connect`, waits for its control channel;
  // `extra_env` replaces variables of the standard test environment.
  std::unique_ptr<DesktopRun> start(const std::vector<std::string>& extra_env = {}, bool connect = true);
  // Starts the program and waits until the page is signed in and shows the
  // ledger (after the forced password change of the local administrator on
  // a first start).
  std::unique_ptr<DesktopRun> start_signed_in();
  // Closes the window through the exit question and waits for exit code 0.
  void close_confirmed(DesktopRun& run);

  // What the fake browser and file manager were asked to open, in order.
  std::vector<std::string> opened() const;
  // The same once it holds `count` addresses (or the step's time is up).
  std::vector<std::string> wait_opened(std::size_t count) const;

  // A signed-in HTTP session of the test itself against the running server.
  struct ApiSession {
    std::string cookie;
  };
  ApiSession api_sign_in();
  void api_add_device(const ApiSession& session, int n);

  // Saves a screenshot of the whole virtual display, or a copy of a file the
  // program wrote, under the build tree (tests/desktop-output/) for a person
  // to look at.
  // The screenshot waits until the page has painted its latest state.
  void screenshot(DesktopRun& run, const std::string& name);
  void copy_for_viewing(const std::filesystem::path& file, const std::string& name);

  std::filesystem::path home() const { return temp_ / "home"; }
  std::filesystem::path downloads() const { return home() / "Downloads"; }
  std::filesystem::path data_dir() const { return temp_ / "local" / "Norvane" / "data"; }

  // The open kDesktopPortLock while this test holds the port; -1 otherwise.
  int port_lock_ = -1;
  TempDir temp_;
  std::filesystem::path program_;
  int runs_ = 0;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_DESKTOP_PROGRAM_DESKTOP_PROGRAM_H_
