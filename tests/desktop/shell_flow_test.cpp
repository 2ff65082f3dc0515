// The desktop program's flow against a fake host: start-up and shutdown in
// their order, every start-up failure ending in the fatal box and then the
// exit, the window the flow describes (title, size, the help menu), the exit
// question and the quiet exit after an update hand-off, the about box, the
// developer-tools keys, the navigation policy, the page bridge's actions,
// every branch of PDF export and of the print dialog, and the naming of
// downloads. The flow is the one both programs run, so these tests hold for
// the Windows program too, whose WebView2 paths cannot run on the test
// machines. Runs on Linux and, under Wine, in the Windows build.
#include "apps/desktop/shell_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using norvane::testing::TempDir;
using norvane::testing::write_file;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Invoke;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Return;

// A watcher that has not acted within this has failed.
constexpr auto kWatcherBound = std::chrono::seconds(60);
constexpr char kNoticePrefix[] = "window.__norvaneNotify";
constexpr std::uint32_t kAccessDenied = 0x80070005u;

// Builds the exact script the flow is expected to send for an error notice. The text goes in
// unescaped, so callers pass text that may hold backslashes or quotes (paths) through json_escape
// first, as the flow is expected to.
std::string error_notice(const std::string& text) {
  return "window.__norvaneNotify && window.__norvaneNotify(\"error\",\"" + text + "\");";
}
// The same notice script as error_notice, but with null as its kind, which the tests use for
// plain, non-error notices.
std::string plain_notice(const std::string& text) {
  return "window.__norvaneNotify && window.__norvaneNotify(null,\"" + text + "\");";
}
// The page's message that opens a folder.
std::string open_dir(const std::string& path) {
  // Built with nlohmann::json so that a path holding backslashes or quotes, such as a Windows
  // path, still arrives as valid JSON.
  return nlohmann::json{{"action", "openDataDir"}, {"path", path}}.dump();
}
// Records only the caption and text of a prompt, so event checks ignore the icon and the two
// flags. EXPECT_CALL on ask with a whole Prompt compares every field.
std::string box(const Prompt& prompt) { return "box: " + prompt.caption + ": " + prompt.text; }
// The prompt every start-up failure is expected to raise: error icon, kFatalCaption, and both
// flags false.
Prompt fatal_box(const std::string& text) { return Prompt{Prompt::Icon::kError, kFatalCaption, text, false, false}; }

// The host of the tests. Work posted to the main loop waits until a test
// runs it (run_posted); scripts wait until a test completes them; notices
// are collected as the scripts that carry them; what happens in order
// (boxes, closing, stopping, the exit) goes to `events`.
class FakeHost : public ShellHost {
 public:
  // Defaults make every start-up step succeed and a printer exist. Tests override single steps
  // with ON_CALL or EXPECT_CALL.
  FakeHost() {
    ON_CALL(*this, open_toolkit()).WillByDefault(Return(ToolkitStart::kReady));
    ON_CALL(*this, runtime_available()).WillByDefault(Return(true));
    ON_CALL(*this, create_window(_)).WillByDefault(Return(WindowStart{}));
    ON_CALL(*this, close_web_view()).WillByDefault(Invoke([this] { events.push_back("web view closed"); }));
    ON_CALL(*this, close_toolkit()).WillByDefault(Invoke([this] { events.push_back("toolkit closed"); }));
    // Every question is recorded and answered yes, so a close question is accepted unless a test
    // says otherwise.
    ON_CALL(*this, ask(_)).WillByDefault(Invoke([this](const Prompt& prompt) {
      events.push_back(box(prompt));
      return true;
    }));
    // Notice scripts are collected at once and their callbacks dropped. Any other script waits in
    // `pending` until complete_script. Returning true reports the script as started.
    ON_CALL(*this, run_script(_, _)).WillByDefault(Invoke([this](const std::string& script, ScriptDone done) {
      // rfind with position 0 is a starts-with test against kNoticePrefix.
      if (script.rfind(kNoticePrefix, 0) == 0) {
        notices.push_back(script);
      } else {
        pending.emplace_back(script, std::move(done));
      }
      return true;
    }));
    ON_CALL(*this, has_printer()).WillByDefault(Return(true));
    ON_CALL(*this, print_dialog_offered()).WillByDefault(Return(true));
    ON_CALL(*this, show_print_dialog()).WillByDefault(Return(PrintStart{}));
  }

  MOCK_METHOD(ToolkitStart, open_toolkit, (), (override));
  MOCK_METHOD(bool, runtime_available, (), (override));
  MOCK_METHOD(WindowStart, create_window, (const WindowLayout& layout), (override));
  MOCK_METHOD(void, run_loop, (), (override));
  MOCK_METHOD(void, close_web_view, (), (override));
  MOCK_METHOD(void, close_toolkit, (), (override));
  MOCK_METHOD(bool, ask, (const Prompt& prompt), (override));
  MOCK_METHOD(void, request_close, (), (override));
  MOCK_METHOD(bool, run_script, (const std::string& script, ScriptDone done), (override));
  MOCK_METHOD(void, open_devtools, (), (override));
  MOCK_METHOD(PrintStart, print_to_pdf, (const fs::path& target, PdfDone done), (override));
  MOCK_METHOD(bool, has_printer, (), (override));
  MOCK_METHOD(bool, print_dialog_offered, (), (override));
  MOCK_METHOD(PrintStart, show_print_dialog, (), (override));
  MOCK_METHOD(SavePick, pick_save_path, (const SaveDialogRequest& request), (override));

  // Work is queued, not run, so a test can check that nothing happened inside a browser event
  // before it calls run_posted.
  void post(std::function<void()> work) override { posted.push_back(std::move(work)); }

  // Runs the posted work, and the work that work posts, in order.
  void run_posted() {
    // The emptiness check is repeated on each pass, so work that posts more work is drained in the
    // same call.
    while (!posted.empty()) {
      // Each item is moved out and popped before it runs, so work it posts lands behind it and it
      // is never run twice.
      std::function<void()> work = std::move(posted.front());
      posted.pop_front();
      work();
    }
  }

  // Completes the oldest script still running with `value` and lets the
  // main loop go on; returns the script's text.
  std::string complete_script(std::optional<std::string> value) {
    // Returns a marker instead of failing, so an EXPECT_EQ on the returned script text shows that
    // nothing was running.
    if (pending.empty()) return "<no script running>";
    auto [script, done] = std::move(pending.front());
    pending.pop_front();
    // The value is the script's result. The tests use nullopt for a script that gives back no
    // result, e.g. the "no count" export case.
    if (done) done(std::move(value));
    // The flow takes up script results through post, so the step finishes only once the posted
    // work has run.
    run_posted();
    return script;
  }

  // Ordered record of boxes, closing, the server stop and exit codes, compared with ElementsAre in
  // the tests.
  std::vector<std::string> events;
  std::vector<std::string> notices;
  // Scripts started but not yet completed, oldest first, each with the callback the flow gave.
  std::deque<std::pair<std::string, ScriptDone>> pending;
  std::deque<std::function<void()>> posted;
};

// A flow over the fake host whose outside calls are the test's: a server
// handle that serves nothing (its stop and the exit go to the host's
// events), the data directory and the Downloads folder in a temporary
// folder, folders and links recorded instead of opened.
class ShellFlowTest : public ::testing::Test {
 protected:
  // `on` receives the stop and exit events. It is passed separately from the fixture's host
  // because the start-failure test builds a new host for each case.
  FlowSeams seams(NiceMock<FakeHost>& on, std::optional<std::string> devtools = std::nullopt) {
    FlowSeams made;
    made.start_server = [this](const ServerOptions& options) {
      // Throwing stands in for a refused start. The exception's message is what the tests expect
      // as the fatal box text.
      if (server_refusal) throw std::runtime_error(*server_refusal);
      started_options = options;
      // The handle echoes the requested port. The flow owns it, and `server` keeps a raw pointer
      // so a test can call request_exit on it.
      auto handle = std::make_unique<ServerHandle>();
      handle->port = options.port;
      server = handle.get();
      return handle;
    };
    // The handle is destroyed as this lambda returns, and `server` is cleared, so tests can check
    // for nullptr after shutdown.
    made.stop_server = [this, &on](std::unique_ptr<ServerHandle>) {
      server = nullptr;
      on.events.push_back("server stopped");
    };
    // The flow's profile folder is made under this directory (temp/webview2 in the first test).
    made.data_dir = [this] { return temp.path(); };
    // Only the devtools variable is answered. Any value, e.g. "yes", counts as set.
    made.get_env = [devtools](const std::string& name) {
      return name == kDevtoolsVariable ? devtools : std::nullopt;
    };
    // Records the folder as UTF-8 instead of opening it, and returns opener_works so a test can
    // drive the "cannot open" notices.
    made.open_folder = [this](const fs::path& dir) {
      opened.push_back(platform::utf8_from_path(dir));
      return opener_works;
    };
    made.open_link = [this](const std::string& url) {
      opened.push_back(url);
      return opener_works;
    };
    // Reads the member on each call, so clearing `downloads` before start_flow changes what the
    // flow sees.
    made.downloads_folder = [this] { return downloads; };
    // Records the code instead of ending the process, so the test run survives every fatal path.
    made.exit_process = [&on](int code) { on.events.push_back("exit " + std::to_string(code)); };
    return made;
  }

  void start_flow(std::optional<std::string> devtools = std::nullopt) {
    flow = std::make_unique<ShellFlow>(host, "webview2", seams(host, std::move(devtools)));
    // start() returns true on success; the ASSERT stops only this helper, not the calling test.
    ASSERT_TRUE(flow->start());
  }

  // A page message, handled as the main loop handles it.
  void message(const std::string& json) {
    flow->web_message(json);
    // Posted work is run at once, so a message's effects are visible when this helper returns.
    host.run_posted();
  }

  TempDir temp;
  // Not created here; the download test shows the flow making it when missing.
  fs::path downloads = temp.path() / "Downloads";
  std::optional<std::string> server_refusal;
  ServerOptions started_options;
  ServerHandle* server = nullptr;
  // Return value of both openers; false drives the failure notices.
  bool opener_works = true;
  std::vector<std::string> opened;
  // Declared after `temp` and before `flow`, so the flow, which holds a reference to the host, is
  // destroyed first.
  NiceMock<FakeHost> host;
  std::unique_ptr<ShellFlow> flow;
};

TEST_F(ShellFlowTest, StartsTheWindowItDescribesAndShutsDownInOrder) {
  WindowLayout window;
  EXPECT_CALL(host, create_window(_)).WillOnce(Invoke([&](const WindowLayout& layout) {
    window = layout;
    return WindowStart{};
  }));
  // Marks where the main loop ended, so the shutdown steps can be checked as following it.
  EXPECT_CALL(host, run_loop()).WillOnce(Invoke([this] { host.events.push_back("loop ran"); }));
  ShellFlow run_flow(host, "webview2", seams(host));
  // run() returns 0 after a loop that ends normally, having done start-up and shutdown around it.
  EXPECT_EQ(run_flow.run(), 0);

  // Loopback only on port 18080, not network mode; the start URL below is made from this host and
  // port.
  EXPECT_EQ(started_options.host, "127.0.0.1");
  EXPECT_EQ(started_options.port, 18080);
  EXPECT_FALSE(started_options.network_mode);
  EXPECT_EQ(started_options.data_dir, temp.path());
  EXPECT_EQ(window.title, "设备管理卡");
  EXPECT_EQ(window.client_width, 1080);
  EXPECT_EQ(window.client_height, 720);
  EXPECT_EQ(window.menu_title, "帮助");
  // The two command ids (1001, 1002) are separated by a kMenuSeparator entry with empty text.
  EXPECT_EQ(window.menu,
            (std::vector<MenuItem>{{1001, "检查更新"}, {kMenuSeparator, ""}, {1002, "关于 Norvane"}}));
  EXPECT_EQ(window.profile, temp.path() / "webview2");
  // The profile folder must exist after run(), not just be named in the layout.
  EXPECT_TRUE(fs::is_directory(temp.path() / "webview2"));
  EXPECT_EQ(window.start_url, "http://127.0.0.1:18080/");
  EXPECT_FALSE(window.devtools);
  // The web view goes before the server it shows.
  EXPECT_THAT(host.events, ElementsAre("loop ran", "web view closed", "server stopped", "toolkit closed"));
}

// Each case fails exactly one start-up step, with all earlier steps succeeding, and expects the
// box text, the stderr line and exit code 1.
TEST_F(ShellFlowTest, StartFailuresShowTheFatalBoxThenExit) {
  struct Case {
    const char* name;
    ToolkitStart toolkit;
    bool runtime;
    std::optional<std::string> server_refusal;
    WindowStart window;
    std::string text;
  };
  // A default WindowStart is a window that was created with its browser control.
  const WindowStart shown{};
  const Case cases[] = {
      {"no COM apartment", ToolkitStart::kNoComApartment, true, std::nullopt, shown, kComInitFailed},
      {"no runtime", ToolkitStart::kReady, false, std::nullopt, shown, kRuntimeMissing},
      {"server refuses", ToolkitStart::kReady, true, "数据目录已被另一个 Norvane 进程占用：x", shown,
       "数据目录已被另一个 Norvane 进程占用：x"},
      {"no window class", ToolkitStart::kReady, true, std::nullopt,
       WindowStart{WindowStart::Result::kClassNotRegistered}, "窗口类注册失败。"},
      {"no window", ToolkitStart::kReady, true, std::nullopt, WindowStart{WindowStart::Result::kNotCreated},
       "主窗口创建失败。"},
      {"browser control refused", ToolkitStart::kReady, true, std::nullopt,
       WindowStart{WindowStart::Result::kWebViewRefused, kAccessDenied},
       "无法初始化 WebView2（0x80070005）。\n请确认已安装 Microsoft Edge WebView2 Runtime。"},
  };
  // A new host for each case keeps events and expectations apart. The fixture's server_refusal is
  // reset every pass, nullopt included, so one case's refusal never reaches the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<FakeHost> failing;
    ON_CALL(failing, open_toolkit()).WillByDefault(Return(c.toolkit));
    ON_CALL(failing, runtime_available()).WillByDefault(Return(c.runtime));
    ON_CALL(failing, create_window(_)).WillByDefault(Return(c.window));
    // Exactly one ask, and it must be the fatal box for this case's text; run_loop is never
    // reached.
    EXPECT_CALL(failing, ask(fatal_box(c.text)));
    EXPECT_CALL(failing, run_loop()).Times(0);
    server_refusal = c.server_refusal;
    ShellFlow failed(failing, "webview2", seams(failing));
    ::testing::internal::CaptureStderr();
    // Failure gives 1, and the same text is written to standard error with a trailing newline.
    EXPECT_EQ(failed.run(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text + "\n");
    // Only the first two events are checked: the box must come before the exit.
    ASSERT_GE(failing.events.size(), 2u);
    EXPECT_EQ(failing.events[0], box(fatal_box(c.text)));
    EXPECT_EQ(failing.events[1], "exit 1");
  }
}

// With no display, start-up stops at the toolkit: the runtime is never checked, and no box or exit
// event is recorded, only the stderr line.
TEST_F(ShellFlowTest, WithoutADisplayOnlyStandardErrorSaysSo) {
  ON_CALL(host, open_toolkit()).WillByDefault(Return(ToolkitStart::kNoDisplay));
  EXPECT_CALL(host, runtime_available()).Times(0);
  ShellFlow headless(host, "webview2", seams(host));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(headless.run(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "无法打开图形界面：未找到显示（DISPLAY / WAYLAND_DISPLAY）。\n");
  EXPECT_THAT(host.events, IsEmpty());
}

// A failure reported by the browser runtime is posted to the main loop and only then shows the
// fatal box and exits. The step chooses the text, and the code is printed as eight uppercase hex
// digits.
TEST_F(ShellFlowTest, BrowserControlFailuresEndOnTheMainLoop) {
  const struct {
    WebViewStep step;
    std::string text;
  } cases[] = {
      {WebViewStep::kEnvironment, "无法创建 WebView2 环境（0x80070005）。\n请确认已安装 Microsoft Edge WebView2 Runtime。"},
      {WebViewStep::kController, "无法创建 WebView2 控件（0x80070005）。\n请确认已安装 Microsoft Edge WebView2 Runtime。"},
  };
  start_flow();
  for (const auto& c : cases) {
    host.events.clear();
    flow->web_view_failed(c.step, kAccessDenied);
    // Not inside the runtime's handler, which allows no box.
    EXPECT_THAT(host.events, IsEmpty());
    ::testing::internal::CaptureStderr();
    host.run_posted();
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(host.events, ElementsAre(box(fatal_box(c.text)), "exit 1"));
  }
}

// The question has both flags set. A no keeps the window open (false) and a yes lets it close
// (true).
TEST_F(ShellFlowTest, ClosingAsksUnlessAnUpdateHandOffEndsTheProgram) {
  start_flow();
  const Prompt question{Prompt::Icon::kQuestion, "退出 Norvane",
                        "退出 Norvane 会同时停止本地服务，未保存的编辑将丢失。\n确定退出？", true, true};
  EXPECT_CALL(host, ask(question)).WillOnce(Return(false)).WillOnce(Return(true));
  EXPECT_FALSE(flow->close_requested());
  EXPECT_TRUE(flow->close_requested());
  ::testing::Mock::VerifyAndClearExpectations(&host);

  // The watcher sees the server's exit flag: the window closes without the
  // question.
  std::promise<void> closed;
  EXPECT_CALL(host, request_close()).WillOnce(Invoke([&closed] { closed.set_value(); }));
  EXPECT_CALL(host, ask(_)).Times(0);
  // Sets the server's exit flag from the test. The watcher notices it without a main-loop pass and
  // calls request_close, so the test waits on a promise.
  server->request_exit();
  // The bounded wait turns a watcher that never acts into a failure instead of a hang.
  ASSERT_EQ(closed.get_future().wait_for(kWatcherBound), std::future_status::ready);
  // After the hand-off, a close goes through with no question, since ask must not be called.
  EXPECT_TRUE(flow->close_requested());
  // shutdown stops the server and the watcher, which leaves `server` null through stop_server.
  flow->shutdown();
  EXPECT_EQ(server, nullptr);
}

// Without request_exit the watcher must never ask the window to close, from start to shutdown.
TEST_F(ShellFlowTest, WatcherStaysQuietWithoutAnExitRequest) {
  EXPECT_CALL(host, request_close()).Times(0);
  start_flow();
  flow->shutdown();
  EXPECT_EQ(server, nullptr);
}

// About raises one information box (flags false, true). Check-update only starts a page script
// guarded so it does nothing on a page without that function. An unknown id (kMenuCheckUpdate + 2)
// starts nothing.
TEST_F(ShellFlowTest, HelpMenuCommands) {
  start_flow();
  const Prompt about{Prompt::Icon::kInformation, "关于 Norvane",
                     "设备管理卡\n物业设备台账与设备管理卡打印工具\n\n菜单栏「帮助 → 检查更新」触发自动版本检测。", false,
                     true};
  EXPECT_CALL(host, ask(about)).WillOnce(Return(true));
  flow->menu_command(kMenuAbout);
  flow->menu_command(kMenuCheckUpdate);
  flow->menu_command(kMenuCheckUpdate + 2);
  EXPECT_EQ(host.complete_script(std::nullopt),
            "window.norvane && window.norvane.checkUpdate && window.norvane.checkUpdate();");
  EXPECT_THAT(host.pending, IsEmpty());
  EXPECT_THAT(host.notices, IsEmpty());
}

// F12 is always taken, so the browser never handles it. A key with both modifier flags set but no
// known key passes through. The tools open only when the variable is set, and only through posted
// work.
TEST_F(ShellFlowTest, DevtoolsKeysAreTakenAndOpenTheToolsOnlyWhenAskedFor) {
  using Key = KeyPress::Key;
  const struct {
    KeyPress key;
    bool taken;
  } keys[] = {{{Key::kF12, false, false}, true}, {{Key::kOther, true, true}, false}};
  for (const std::optional<std::string>& setting : {std::optional<std::string>("yes"), std::optional<std::string>()}) {
    SCOPED_TRACE(setting.value_or("(unset)"));
    NiceMock<FakeHost> keyed_host;
    WindowLayout window;
    ON_CALL(keyed_host, create_window(_)).WillByDefault(Invoke([&](const WindowLayout& layout) {
      window = layout;
      return WindowStart{};
    }));
    // Exactly one open with the variable set: F12 is the only key that opens them.
    EXPECT_CALL(keyed_host, open_devtools()).Times(setting ? 1 : 0);
    ShellFlow keyed(keyed_host, "webview2", seams(keyed_host, setting));
    ASSERT_TRUE(keyed.start());
    // The layout's devtools flag follows whether the variable is present at all.
    EXPECT_EQ(window.devtools, setting.has_value());
    for (const auto& k : keys) {
      EXPECT_EQ(keyed.key_down(k.key), k.taken) << static_cast<int>(k.key.key);
      keyed_host.run_posted();
    }
    keyed.shutdown();
  }
}

TEST_F(ShellFlowTest, NavigationsLeaveThroughTheLinkCheckAfterTheEvent) {
  start_flow();
  const struct {
    std::string uri;
    bool kept;
    std::vector<std::string> opened;
    std::vector<std::string> notices;
  } cases[] = {
      {"http://127.0.0.1:18080/?view=print", true, {}, {}},
      {"about:blank", true, {}, {}},
      {"", true, {}, {}},
      {"http://127.0.0.1:18081/", false, {"http://127.0.0.1:18081/"}, {}},
      {"http://localhost:18080/", false, {"http://localhost:18080/"}, {}},
      {"file:///etc/passwd", false, {}, {error_notice("链接地址无效")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    opened.clear();
    host.notices.clear();
    EXPECT_EQ(flow->navigation_starting(c.uri), c.kept);
    // Nothing starts inside the browser's event.
    EXPECT_THAT(opened, IsEmpty());
    EXPECT_THAT(host.notices, IsEmpty());
    host.run_posted();
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(host.notices, c.notices);
  }
  // A new window is never opened; its address leaves the same way.
  opened.clear();
  // The empty address is dropped without an open or a notice.
  flow->new_window_requested("https://example.org/a");
  flow->new_window_requested("");
  EXPECT_THAT(opened, IsEmpty());
  host.run_posted();
  EXPECT_THAT(opened, ElementsAre("https://example.org/a"));
}

// Export first runs kSheetCountScript. Only a count that is a JSON number above zero goes on ("0",
// a quoted "3" and no result all give the same notice). Then the save dialog runs, then
// print_to_pdf, and each outcome ends in exactly one notice with the flow no longer busy.
TEST_F(ShellFlowTest, ExportRunsEveryBranchToItsNotice) {
  const fs::path chosen = temp.path() / platform::path_from_utf8("卡片.pdf");
  struct Case {
    const char* name;
    std::optional<std::string> sheets;
    SavePick pick;
    PrintStart start;
    bool printed_ok;
    std::uint32_t printed_code;
    std::string notice;
  };
  // A chosen path; the default SavePick{} is a cancelled dialog.
  const SavePick picked{SavePick::Result::kChosen, chosen};
  const PrintStart started{};
  const auto failed = [](SaveDialogError error, std::uint32_t code) {
    return SavePick{SavePick::Result::kFailed, fs::path(), error, code};
  };
  const Case cases[] = {
      {"no count", std::nullopt, {}, started, true, 0, error_notice("没有可导出的卡片")},
      {"no sheets", "0", {}, started, true, 0, error_notice("没有可导出的卡片")},
      {"not a number", "\"3\"", {}, started, true, 0, error_notice("没有可导出的卡片")},
      {"cancelled", "2", SavePick{}, started, true, 0, plain_notice("已取消导出")},
      {"dialog not made", "2", failed(SaveDialogError::kCreateFailed, 0x80004005u), started, true, 0,
       error_notice("保存对话框创建失败（0x80004005）")},
      {"dialog failed", "2", failed(SaveDialogError::kShowFailed, 0x80004005u), started, true, 0,
       error_notice("保存对话框打不开（0x80004005）")},
      {"no path", "2", failed(SaveDialogError::kNoFileSystemPath, 0), started, true, 0,
       error_notice("保存路径无法解析为文件系统路径")},
      {"no PDF printing", "2", picked, PrintStart{PrintStart::Result::kUnsupported, 0}, true, 0,
       error_notice("当前 WebView2 运行时不支持导出 PDF")},
      {"refused", "2", picked, PrintStart{PrintStart::Result::kRefused, kAccessDenied}, true, 0,
       error_notice("导出 PDF 失败（0x80070005）")},
      {"failed without a code", "2", picked, started, false, 0, error_notice("导出 PDF 失败（0x00000000）")},
      {"written", "13", picked, started, true, 0, plain_notice("已导出 PDF：" + json_escape(platform::utf8_from_path(chosen)))},
  };
  start_flow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.notices.clear();
    // Holds the completion callback only when printing started, so only those cases go through the
    // asynchronous end.
    PdfDone printing;
    ON_CALL(host, pick_save_path(_)).WillByDefault(Return(c.pick));
    // Replaced for every case; it also checks that the PDF goes to the path the dialog gave.
    ON_CALL(host, print_to_pdf(_, _)).WillByDefault(Invoke([&](const fs::path& target, PdfDone done) {
      EXPECT_EQ(target, chosen);
      if (c.start.result == PrintStart::Result::kStarted) printing = std::move(done);
      return c.start;
    }));
    message(R"({"action":"exportPdf","filename":"设备管理卡.pdf"})");
    // Busy from the click on, since the count script is still pending after the posted work has
    // run.
    EXPECT_TRUE(flow->export_busy());
    EXPECT_EQ(host.complete_script(c.sheets), kSheetCountScript);
    if (printing) {
      // Busy until the runtime reports the end of its printing, and that
      // end is taken up on the main loop.
      EXPECT_TRUE(flow->export_busy());
      EXPECT_THAT(host.notices, IsEmpty());
      // The callback only posts its outcome. The flow stays busy until run_posted, and the
      // unset-code failure prints as (0x00000000).
      printing(c.printed_ok, c.printed_code);
      EXPECT_TRUE(flow->export_busy());
      host.run_posted();
    }
    EXPECT_FALSE(flow->export_busy());
    EXPECT_THAT(host.notices, ElementsAre(c.notice));
    EXPECT_THAT(host.pending, IsEmpty());
  }
}

// When the count script cannot start, the click ends with no notice, no dialog and no busy state.
// A second click must count again; its count of "0" then ends that attempt.
TEST_F(ShellFlowTest, ACountScriptThatCannotStartLeavesTheShellIdle) {
  start_flow();
  for (const char* action : {R"({"action":"exportPdf"})", R"({"action":"print"})"}) {
    SCOPED_TRACE(action);
    // Lets notice scripts through. The more specific expectation below, added later, takes
    // precedence for the count script.
    EXPECT_CALL(host, run_script(_, _)).Times(::testing::AnyNumber());
    EXPECT_CALL(host, run_script(std::string(kSheetCountScript), _))
        .WillOnce(Return(false))
        .WillOnce(Invoke([this](const std::string& script, ScriptDone done) {
          host.pending.emplace_back(script, std::move(done));
          return true;
        }));
    EXPECT_CALL(host, pick_save_path(_)).Times(0);
    EXPECT_CALL(host, show_print_dialog()).Times(0);
    message(action);
    EXPECT_FALSE(flow->export_busy());
    EXPECT_THAT(host.notices, IsEmpty());
    EXPECT_THAT(host.pending, IsEmpty());
    // The next click counts again.
    message(action);
    ASSERT_EQ(host.pending.size(), 1u);
    // "0" ends the attempt with the no-sheets notice, which is cleared before the next action.
    host.complete_script("0");
    host.notices.clear();
    ::testing::Mock::VerifyAndClearExpectations(&host);
  }
}

// While a count is pending, further exports and prints are dropped before any check: has_printer
// is never called and only one script runs. Count 1 then reaches the dialog, which cancels.
TEST_F(ShellFlowTest, BusyExportIgnoresExportsAndPrints) {
  start_flow();
  EXPECT_CALL(host, pick_save_path(_)).WillOnce(Return(SavePick{}));
  EXPECT_CALL(host, has_printer()).Times(0);
  message(R"({"action":"exportPdf"})");
  message(R"({"action":"exportPdf","filename":"x.pdf"})");
  message(R"({"action":"print"})");
  ASSERT_EQ(host.pending.size(), 1u);
  host.complete_script("1");
  EXPECT_THAT(host.notices, ElementsAre(plain_notice("已取消导出")));
}

// The dialog gets a folder only when the requested path's folder exists and is a directory. In the
// name, ':' and '?' become '_', and reserved device names (con, LPT1) get a leading '_'. A name
// with no extension gets ".pdf", while "con.txt" keeps its own. An empty request gives the default
// name.
TEST_F(ShellFlowTest, SaveDialogGetsItsTextsTheSanitizedNameAndOnlyAPlainFolder) {
  start_flow();
  const fs::path folder = temp.path() / "out";
  fs::create_directories(folder);
  write_file(temp.path() / "file", "x");
  struct Case {
    std::string requested;
    fs::path folder;
    std::string name;
  };
  const Case cases[] = {
      {"", fs::path(), "设备管理卡.pdf"},
      {platform::utf8_from_path(folder) + "/卡:1?.pdf", folder, "卡_1_.pdf"},
      {platform::utf8_from_path(temp.path() / "missing") + "/con.txt", fs::path(), "_con.txt"},
      {platform::utf8_from_path(temp.path() / "file") + "/LPT1", fs::path(), "_LPT1.pdf"},
  };
  ON_CALL(host, pick_save_path(_)).WillByDefault(Return(SavePick{}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Field order: title, filter label, filter pattern, default extension, starting folder,
    // suggested name.
    const SaveDialogRequest expected{"导出卡片 PDF", "PDF 文件", "*.pdf", "pdf", c.folder, c.name};
    EXPECT_CALL(host, pick_save_path(expected)).WillOnce(Return(SavePick{}));
    message(nlohmann::json{{"action", "exportPdf"}, {"filename", c.requested}}.dump());
    host.complete_script("1");
  }
}

// The printer check comes first, then whether the runtime offers the dialog; both fail before any
// count is asked for. With sheets, a refusal reports its code and a shown dialog adds no notice.
TEST_F(ShellFlowTest, PrintDialogBranches) {
  struct Case {
    const char* name;
    bool printer;
    bool offered;
    std::optional<std::string> sheets;  // nullopt: no count is asked for
    PrintStart shown;
    bool dialog;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"no printer", false, true, std::nullopt, {}, false,
       {error_notice("系统未添加打印机，请先在「设置 › 蓝牙和其他设备 › 打印机和扫描仪」中添加，或改用导出 PDF")}},
      {"runtime too old", true, false, std::nullopt, {}, false,
       {error_notice("当前 WebView2 Runtime 版本过低，不支持打印对话框；请更新 WebView2 Runtime，或改用「导出 PDF」")}},
      {"no sheets", true, true, "0", {}, false, {error_notice("没有可打印的卡片")}},
      {"refused", true, true, "3", PrintStart{PrintStart::Result::kRefused, 0x8000FFFFu}, true,
       {error_notice("无法打开打印对话框（0x8000FFFF）")}},
      {"shown", true, true, "3", PrintStart{}, true, {}},
  };
  start_flow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.notices.clear();
    ON_CALL(host, has_printer()).WillByDefault(Return(c.printer));
    ON_CALL(host, print_dialog_offered()).WillByDefault(Return(c.offered));
    // WillRepeatedly with Times(0) only supplies the result for cases where the dialog runs.
    EXPECT_CALL(host, show_print_dialog()).Times(c.dialog ? 1 : 0).WillRepeatedly(Return(c.shown));
    message(R"({"action":"print"})");
    if (c.sheets) {
      EXPECT_EQ(host.complete_script(c.sheets), kSheetCountScript);
    }
    EXPECT_THAT(host.pending, IsEmpty());
    EXPECT_EQ(host.notices, c.notices);
    ::testing::Mock::VerifyAndClearExpectations(&host);
  }
}

// Each bridge action ends in an open, a notice, or nothing. An empty or missing path and a path to
// a plain file give notices. openExternal accepts http and https in any letter case. Messages of
// the wrong shape, not JSON, or with an unknown action are dropped with no answer.
TEST_F(ShellFlowTest, BridgeOpensFoldersAndLinks) {
  start_flow();
  const fs::path data = temp.path() / platform::path_from_utf8("数据");
  fs::create_directories(data);
  write_file(temp.path() / "plain.txt", "x");
  const std::string data_text = platform::utf8_from_path(data);
  const std::string file_text = platform::utf8_from_path(temp.path() / "plain.txt");
  struct Case {
    std::string message;
    bool opener_works;
    std::vector<std::string> opened;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {R"({"action":"openDataDir","path":""})", true, {}, {error_notice("数据目录为空")}},
      {R"({"action":"openDataDir"})", true, {}, {error_notice("数据目录为空")}},
      {open_dir(file_text), true, {}, {error_notice("数据目录不存在：" + json_escape(file_text))}},
      {open_dir(data_text), true, {data_text}, {}},
      {open_dir(data_text), false, {data_text}, {error_notice("无法打开数据目录：" + json_escape(data_text))}},
      {R"({"action":"openExternal"})", true, {}, {error_notice("链接地址无效")}},
      {R"({"action":"openExternal","url":"mailto:a@b.c"})", true, {}, {error_notice("链接地址无效")}},
      {R"({"action":"openExternal","url":"HTTPS://example.org/"})", true, {"HTTPS://example.org/"}, {}},
      {R"({"action":"openExternal","url":"https://example.org/"})", false, {"https://example.org/"},
       {error_notice("无法打开链接：https://example.org/")}},
      // Dropped without an answer.
      {R"({"action":42})", true, {}, {}},
      {R"(["openExternal"])", true, {}, {}},
      {R"({"action":"openExternal","url":7})", true, {}, {}},
      {"not json", true, {}, {}},
      {R"({"action":"saveFile","filename":"a.xlsx"})", true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    host.notices.clear();
    opened.clear();
    opener_works = c.opener_works;
    // Called directly instead of through message(), so the check below can see that nothing ran
    // before the main loop.
    flow->web_message(c.message);
    // Handled on the main loop, not inside the browser's event.
    EXPECT_THAT(opened, IsEmpty());
    host.run_posted();
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(host.notices, c.notices);
    EXPECT_THAT(host.pending, IsEmpty());
  }
}

// Downloads go into the Downloads folder. A free name is kept, a taken name gets " (n)" before its
// extension, and an empty name becomes download.bin.
TEST_F(ShellFlowTest, DownloadsAreNumberedAndReported) {
  start_flow();
  const fs::path book = downloads / platform::path_from_utf8("设备台账.xlsx");
  // The folder is made when missing; a bare name goes into it; taken names
  // are numbered.
  EXPECT_EQ(flow->download_starting(platform::path_from_utf8("设备台账.xlsx")), book);
  // A path already inside the folder whose name is free comes back unchanged.
  EXPECT_EQ(flow->download_starting(book), book);
  write_file(book, "x");
  // Once the file exists, "设备台账.xlsx" becomes "设备台账 (1).xlsx", whether the request was the full
  // path or the bare name.
  EXPECT_EQ(flow->download_starting(book), downloads / platform::path_from_utf8("设备台账 (1).xlsx"));
  EXPECT_EQ(flow->download_starting(platform::path_from_utf8("设备台账.xlsx")), downloads / platform::path_from_utf8("设备台账 (1).xlsx"));
  EXPECT_EQ(flow->download_starting(fs::path()), downloads / "download.bin");
  EXPECT_THAT(host.notices, IsEmpty());

  // With every numbered name taken the download is refused, not replaced.
  const fs::path full = downloads / "full.bin";
  write_file(full, "x");
  // Takes " (1)" through " (999)" as well as the plain name. The flow then returns nullopt and
  // posts the interrupted-download notice rather than overwrite.
  for (int n = 1; n <= 999; ++n) write_file(downloads / ("full (" + std::to_string(n) + ").bin"), "");
  EXPECT_EQ(flow->download_starting(full), std::nullopt);
  EXPECT_THAT(host.notices, ElementsAre(error_notice("下载中断，请重试")));

  host.notices.clear();
  // Success with a path reports the escaped path; success without one gives a plain message;
  // failure gives the interrupted notice.
  flow->download_finished(true, book);
  flow->download_finished(true, fs::path());
  flow->download_finished(false, fs::path());
  EXPECT_THAT(host.notices, ElementsAre(plain_notice("已下载到：" + json_escape(platform::utf8_from_path(book))),
                                        plain_notice("下载完成"), error_notice("下载中断，请重试")));
}

TEST_F(ShellFlowTest, WithoutADownloadsFolderDownloadsGoToTheCurrentFolder) {
  // An empty Downloads path makes the flow fall back to the process's current folder.
  downloads.clear();
  start_flow();
  const fs::path current = fs::current_path();
  // The name only needs to be unlikely to exist there, so that no number is added; only the parent
  // folder is checked.
  const std::optional<fs::path> target = flow->download_starting(fs::path("norvane-flow-test-download.bin"));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->parent_path(), current);
}

}  // namespace
}  // namespace norvane::desktop
