// The desktop program run as a user runs it: under a virtual display, with
// its home, data and download folders in the test's folder, driven through
// the server's HTTP API, the page and the page's message channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/desktop/program/desktop_program.h"
#include "tests/support/port_in_use.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using norvane::testing::DesktopProgramTest;
using norvane::testing::read_file;
using norvane::testing::toast_script;
using norvane::testing::write_file;

// The output of a command line, "" when it cannot run.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

// The page's toast as DesktopProgramTest::toast_script reads it.
std::string toast(const std::string& text, bool error) {
  return "[\"" + text + "\"," + (error ? "true" : "false") + "]";
}

// Clears the toast, runs a page script and waits for the next toast.
std::string toast_after(norvane::testing::DesktopRun& run, const std::string& script) {
  run.eval("document.getElementById('toast').textContent = ''; 1");
  run.eval(script + "; 1");
  return run.eval_until("document.getElementById('toast').textContent === '' ? 'none' : " +
                            norvane::testing::toast_script(),
                        [](const std::string& value) { return value != "\"none\"" && value != "<no value>"; });
}

TEST_F(DesktopProgramTest, WithoutADisplayItSaysSoAndEnds) {
  auto run = start({"DISPLAY=", "WAYLAND_DISPLAY="}, false);
  EXPECT_EQ(run->child().wait_exit(), 1);
  EXPECT_EQ(run->err(), "无法打开图形界面：未找到显示（DISPLAY / WAYLAND_DISPLAY）。\n");
}

TEST_F(DesktopProgramTest, OpensSignedInAndKeepsItsSessionOverARestart) {
  auto first = start_signed_in();
  EXPECT_EQ(first->eval("document.getElementById('page-title').textContent"), "\"设备台账\"");
  EXPECT_EQ(first->eval("location.href"), "\"http://127.0.0.1:18080/\"");
  screenshot(*first, "ledger");
  close_confirmed(*first);

  // The cookie of the first run is still in the profile, so the page opens
  // with that session and does not sign in again.
  const std::string sessions = read_file(data_dir() / "sessions.json");
  auto second = start();
  EXPECT_EQ(second->eval_until("document.getElementById('status-mode').textContent", {"\"单机版\""}), "\"单机版\"");
  EXPECT_EQ(second->eval("document.getElementById('password-modal').hidden"), "true");
  EXPECT_EQ(read_file(data_dir() / "sessions.json"), sessions);
  close_confirmed(*second);
}

TEST_F(DesktopProgramTest, ASecondCopyOrATakenPortEndsInTheFatalBox) {
  auto first = start_signed_in();
  struct Case {
    std::string env;     // for the second copy
    std::string prefix;  // of the box's text
  } cases[] = {
      // The same data directory: refused by the first copy's lock.
      {"NORVANE_DEVTOOLS=", "数据目录已被另一个 Norvane 进程占用：" + data_dir().string() + "\n占用者: "},
      // Another data directory (the copy no longer counts as installed):
      // refused at the port.
      {"LOCALAPPDATA=" + (temp_ / "elsewhere").string(),
       std::string("无法监听 127.0.0.1:18080（端口被占用）。请换端口：--port 18081，或查看占用：") +
           testing::kPortHolderCommand + "18080"},
  };
  for (const Case& c : cases) {
    auto second = start({c.env});
    const auto box = second->wait_dialog();
    EXPECT_EQ(box.value("kind", ""), "message") << c.env;
    EXPECT_EQ(box.value("title", ""), "Norvane 启动失败");
    const std::string text = box.value("text", "");
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_EQ(second->err(), text + "\n");
    EXPECT_TRUE(second->respond("accept"));
    EXPECT_EQ(second->child().wait_exit(), 1);
  }
  // The first copy went on serving.
  EXPECT_EQ(first->eval("document.getElementById('status-mode').textContent"), "\"单机版\"");
  close_confirmed(*first);
}

TEST_F(DesktopProgramTest, LinksOpenOutsideAndTheWindowKeepsItsPage) {
  auto run = start_signed_in();
  const std::string click = "(function (href) { var a = document.createElement('a'); a.href = href; "
                            "document.body.appendChild(a); a.click(); a.remove(); })";
  // A link, a new window and the own server under another host name all go
  // to the default browser; the window stays on its page.
  run->eval(click + "('https://example.org/manual')");
  run->eval("window.open('http://example.net/new'); 1");
  run->eval(click + "('http://localhost:18080/')");
  run->eval("window.chrome.webview.postMessage({action: 'openExternal', url: 'HTTPS://EXAMPLE.ORG/CAPS'}); 1");
  EXPECT_EQ(wait_opened(4), (std::vector<std::string>{"https://example.org/manual", "http://example.net/new",
                                                      "http://localhost:18080/", "HTTPS://EXAMPLE.ORG/CAPS"}));
  EXPECT_EQ(run->eval("location.href"), "\"http://127.0.0.1:18080/\"");
  EXPECT_EQ(run->eval("document.getElementById('page-title').textContent"), "\"设备台账\"");
  EXPECT_EQ(run->command({{"cmd", "windows"}}).value("count", 0), 1);

  // Everything else ends in a notice; the data folder opens in the file
  // manager.
  const std::string post = "window.chrome.webview.postMessage";
  const fs::path file = temp_ / "opened.txt";
  const fs::path odd = temp_ / "a\"b'c\\d\ne";
  struct Case {
    std::string script;
    std::string toast;  // "" when the page gets no notice
  } cases[] = {
      {click + "('mailto:office@example.org')", toast("链接地址无效", true)},
      {post + "({action: 'openExternal', url: 'file:///etc/passwd'})", toast("链接地址无效", true)},
      {post + "({action: 'openExternal'})", toast("链接地址无效", true)},
      {post + "({action: 'openDataDir', path: ''})", toast("数据目录为空", true)},
      {post + "({action: 'openDataDir', path: '" + file.string() + "'})",
       toast("数据目录不存在：" + file.string(), true)},
      {post + "({action: 'openDataDir', path: '" + (temp_ / "missing").string() + "'})",
       toast("数据目录不存在：" + (temp_ / "missing").string(), true)},
      // Quotes, a backslash and a line break reach the page unchanged.
      {post + "({action: 'openDataDir', path: " + nlohmann::json(odd.string()).dump() + "})",
       "[" + nlohmann::json("数据目录不存在：" + odd.string()).dump() + ",true]"},
  };
  for (const Case& c : cases) EXPECT_EQ(toast_after(*run, c.script), c.toast) << c.script;

  run->eval("document.getElementById('status-datadir').click(); 1");
  const auto lines = wait_opened(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], data_dir().string());
  EXPECT_EQ(run->eval("location.href"), "\"http://127.0.0.1:18080/\"");
  close_confirmed(*run);
}

TEST_F(DesktopProgramTest, CardSheetsExportToAPdfAndPrintThroughTheDialog) {
  auto run = start_signed_in();
  const auto session = api_sign_in();
  constexpr int kCards = 13;
  for (int i = 1; i <= kCards; ++i) api_add_device(session, i);

  run->eval("document.getElementById('goto-print').click(); 1");
  EXPECT_EQ(run->eval_until("document.querySelectorAll('#print-stage .sheet').length", {"2"}), "2");
  EXPECT_EQ(run->eval_until("document.getElementById('print-export').disabled", {"false"}), "false");

  // A double click opens one save dialog, and "直接打印" does nothing while
  // the export runs.
  run->eval("document.getElementById('print-export').click(); document.getElementById('print-export').click(); 1");
  auto dialog = run->wait_dialog();
  EXPECT_EQ(dialog.value("kind", ""), "file");
  EXPECT_EQ(dialog.value("title", ""), "导出卡片 PDF");
  EXPECT_EQ(dialog.value("text", ""), "设备管理卡.pdf");
  run->eval("document.getElementById('print-print').click(); 1");
  screenshot(*run, "pdf-save-dialog");
  const fs::path folder = temp_ / "exports";
  fs::create_directories(folder);
  const fs::path pdf = folder / "设备管理卡.pdf";
  EXPECT_TRUE(run->respond("accept", pdf.string()));
  EXPECT_EQ(run->eval_until(toast_script(), {toast("已导出 PDF：" + pdf.string(), false)}),
            toast("已导出 PDF：" + pdf.string(), false));
  EXPECT_TRUE(run->command({{"cmd", "dialog"}}).value("kind", nlohmann::json()).is_null());

  const std::string info = command_output("pdfinfo '" + pdf.string() + "'");
  EXPECT_NE(info.find("Pages:           2\n"), std::string::npos) << info;
  const std::size_t size_line = info.find("Page size:");
  EXPECT_NE(info.find("pts (A4)\n", size_line), std::string::npos) << info;
  // Every embedded face is one of the page's own print fonts (the machine
  // has no other Chinese font, so a fallback would show up here).
  const std::string bytes = read_file(pdf);
  const std::string font_name = "/FontName /";
  std::set<std::string> faces;
  for (std::size_t at = bytes.find(font_name); at != std::string::npos; at = bytes.find(font_name, at + 1)) {
    const std::size_t from = at + font_name.size();
    const std::string name = bytes.substr(from, bytes.find_first_of(" /\n>", from) - from);
    faces.insert(name.substr(name.find('+') + 1));
  }
  EXPECT_EQ(faces, (std::set<std::string>{"NotoSansCJKsc-Bold", "NotoSansCJKsc-Regular"}));
  copy_for_viewing(pdf, "cards.pdf");
  // Only the finished PDF is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A name typed without extension gets ".pdf"; when that file exists the
  // dialog comes back with the full name, so that it asks before replacing.
  // Cancelling it then is a plain notice.
  run->eval("document.getElementById('print-export').click(); 1");
  EXPECT_EQ(run->wait_dialog().value("kind", ""), "file");
  EXPECT_TRUE(run->respond("accept", (folder / "设备管理卡").string()));
  dialog = run->wait_dialog();
  EXPECT_EQ(dialog.value("kind", ""), "file");
  EXPECT_EQ(dialog.value("text", ""), "设备管理卡.pdf");
  EXPECT_TRUE(run->respond("cancel"));
  EXPECT_EQ(run->eval_until(toast_script(), {toast("已取消导出", false)}), toast("已取消导出", false));

  // "直接打印" opens the system print dialog.
  run->eval("document.getElementById('print-print').click(); 1");
  EXPECT_EQ(run->wait_dialog().value("kind", ""), "print");
  screenshot(*run, "print-dialog");
  EXPECT_TRUE(run->respond("cancel"));
  close_confirmed(*run);
}

TEST_F(DesktopProgramTest, WorkbooksLandInTheDownloadFolderUnderFreeNames) {
  // Without a download folder in the user's folder settings: ~/Downloads.
  auto run = start_signed_in();
  for (const char* name : {"设备台账.xlsx", "设备台账 (1).xlsx"}) {
    const std::string notice = toast("已下载到：" + (downloads() / name).string(), false);
    run->eval("document.getElementById('export-btn').click(); 1");
    EXPECT_EQ(run->eval_until(toast_script(), {notice}), notice);
    EXPECT_EQ(read_file(downloads() / name).substr(0, 2), "PK") << name;
  }
  close_confirmed(*run);

  // The folder the settings name, here one that cannot be made: the
  // download is interrupted and the page says so.
  write_file(home() / "blocked", "a file where a folder would go");
  write_file(home() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/blocked/Downloads\"\n");
  auto second = start_signed_in();
  second->eval("document.getElementById('export-btn').click(); 1");
  EXPECT_EQ(second->eval_until(toast_script(), {toast("下载中断，请重试", true)}), toast("下载中断，请重试", true));
  close_confirmed(*second);
}

TEST_F(DesktopProgramTest, CancelKeepsItRunningAndAnUpdateHandOffClosesWithoutAsking) {
  auto run = start_signed_in();
  EXPECT_TRUE(run->command({{"cmd", "close"}}).value("ok", false));
  const auto question = run->wait_dialog();
  EXPECT_EQ(question.value("title", ""), "退出 Norvane");
  EXPECT_EQ(question.value("text", ""), "退出 Norvane 会同时停止本地服务，未保存的编辑将丢失。\n确定退出？");
  screenshot(*run, "exit-question");
  EXPECT_TRUE(run->respond("cancel"));
  EXPECT_EQ(run->eval("document.getElementById('status-mode').textContent"), "\"单机版\"");
  EXPECT_FALSE(run->child().ended());

  // The help menu: the about box, and the page's own update check.
  EXPECT_TRUE(run->command({{"cmd", "menu"}, {"label", "关于 Norvane"}}).value("ok", false));
  const auto about = run->wait_dialog();
  EXPECT_EQ(about.value("title", ""), "关于 Norvane");
  EXPECT_EQ(about.value("text", ""),
            "设备管理卡\n物业设备台账与设备管理卡打印工具\n\n菜单栏「帮助 → 检查更新」触发自动版本检测。");
  EXPECT_TRUE(run->respond("accept"));
  // Without NORVANE_DEVTOOLS the developer keys do nothing.
  EXPECT_TRUE(run->command({{"cmd", "key"}, {"key", "F12"}}).value("ok", false));
  EXPECT_TRUE(run->command({{"cmd", "key"}, {"key", "ctrl+shift+i"}}).value("ok", false));
  run->eval("window.norvane = {checks: 0, checkUpdate: function () { this.checks += 1; }}; 1");
  EXPECT_TRUE(run->command({{"cmd", "menu"}, {"label", "检查更新"}}).value("ok", false));
  EXPECT_EQ(run->eval_until("window.norvane.checks", {"1"}), "1");
  EXPECT_EQ(run->command({{"cmd", "windows"}}).value("count", 0), 1);

  // As the install route does after handing over to the update assistant.
  EXPECT_TRUE(run->command({{"cmd", "request_exit"}}).value("ok", false));
  EXPECT_EQ(run->child().wait_exit(), 0) << run->err();
}

TEST_F(DesktopProgramTest, DeveloperToolsOpenInTheirOwnWindowWhenAskedFor) {
  auto run = start({"NORVANE_DEVTOOLS=yes"});
  EXPECT_EQ(run->eval_until("document.getElementById('status-mode').textContent", {"\"单机版\""}), "\"单机版\"");
  EXPECT_TRUE(run->command({{"cmd", "key"}, {"key", "F12"}}).value("ok", false));
  int windows = 0;
  for (int poll = 0; poll < norvane::testing::kWindowPolls && windows != 2; ++poll) {
    windows = run->command({{"cmd", "windows"}}).value("count", 0);
    if (windows != 2) std::this_thread::sleep_for(norvane::testing::kWindowPollInterval);
  }
  EXPECT_EQ(windows, 2);
  EXPECT_TRUE(run->command({{"cmd", "request_exit"}}).value("ok", false));
  EXPECT_EQ(run->child().wait_exit(), 0) << run->err();
}

}  // namespace
}  // namespace norvane
