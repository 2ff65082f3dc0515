// The desktop program's flow against a fake host: start-up order and its
// failures, the watcher's quiet exit, the page bridge's actions, every branch
// of PDF export and of the print dialog, and the naming of downloads. The
// flow is the one both programs run, so these tests hold for the Windows
// program too, whose WebView2 paths cannot run on the test machines. Runs on
// Linux and, under Wine, in the Windows build.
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
#include "tests/support/temp_dir.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using norvane::testing::TempDir;
using norvane::testing::write_file;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Return;

// A watcher that has not acted within this has failed.
constexpr auto kWatcherBound = std::chrono::seconds(60);
constexpr char kNoticePrefix[] = "window.__norvaneNotify";

std::string error_notice(const std::string& text) {
  return "window.__norvaneNotify && window.__norvaneNotify(\"error\",\"" + text + "\");";
}
std::string plain_notice(const std::string& text) {
  return "window.__norvaneNotify && window.__norvaneNotify(null,\"" + text + "\");";
}
// The page's message that opens a folder.
std::string open_dir(const std::string& path) {
  return nlohmann::json{{"action", "openDataDir"}, {"path", path}}.dump();
}

// The host of the tests: scripts are kept until a test completes them; the
// notices are collected as the scripts that carry them.
class FakeHost : public ShellHost {
 public:
  FakeHost() {
    ON_CALL(*this, runtime_available()).WillByDefault(Return(true));
    ON_CALL(*this, run_script(_, _)).WillByDefault(Invoke([this](const std::string& script, ScriptDone done) {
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
    ON_CALL(*this, is_plain_directory(_)).WillByDefault(Invoke([](const fs::path& path) {
      std::error_code ec;
      return fs::symlink_status(path, ec).type() == fs::file_type::directory;
    }));
    ON_CALL(*this, open_folder(_)).WillByDefault(Return(true));
    ON_CALL(*this, open_link(_)).WillByDefault(Return(true));
  }

  MOCK_METHOD(bool, runtime_available, (), (override));
  MOCK_METHOD(void, create_window, (const fs::path& profile_parent, const std::string& start_url), (override));
  MOCK_METHOD(void, run_loop, (), (override));
  MOCK_METHOD(void, close_web_view, (), (override));
  MOCK_METHOD(void, fatal, (const std::string& text), (override));
  MOCK_METHOD(void, close_quietly, (), (override));
  MOCK_METHOD(bool, run_script, (const std::string& script, ScriptDone done), (override));
  MOCK_METHOD(void, open_devtools, (), (override));
  MOCK_METHOD(PrintStart, print_to_pdf, (const fs::path& target, PdfDone done), (override));
  MOCK_METHOD(bool, print_dialog_offered, (), (override));
  MOCK_METHOD(PrintStart, show_print_dialog, (), (override));
  MOCK_METHOD(SavePick, pick_pdf_save_path, (const fs::path& folder, const std::string& file_name), (override));
  MOCK_METHOD(bool, has_printer, (), (override));
  MOCK_METHOD(bool, is_plain_directory, (const fs::path& path), (override));
  MOCK_METHOD(bool, open_folder, (const fs::path& folder), (override));
  MOCK_METHOD(bool, open_link, (const std::string& url), (override));
  MOCK_METHOD(fs::path, downloads_folder, (), (override));

  // Completes the oldest script still running with `value`; returns its text.
  std::string complete_script(std::optional<std::string> value) {
    if (pending.empty()) return "<no script running>";
    auto [script, done] = std::move(pending.front());
    pending.pop_front();
    if (done) done(std::move(value));
    return script;
  }

  std::vector<std::string> notices;
  std::deque<std::pair<std::string, ScriptDone>> pending;
};

// A started flow over the fake host, with a server handle that serves
// nothing, the data directory in a temporary folder and the developer tools
// switched on or off.
class ShellFlowTest : public ::testing::Test {
 protected:
  void start_flow(std::optional<std::string> devtools = std::nullopt) {
    FlowSeams seams;
    seams.start_server = [](const ServerOptions& options) {
      auto handle = std::make_unique<ServerHandle>();
      handle->port = options.port;
      return handle;
    };
    seams.data_dir = [this] { return temp.path(); };
    seams.get_env = [devtools](const std::string& name) {
      return name == kDevtoolsVariable ? devtools : std::nullopt;
    };
    ON_CALL(host, downloads_folder()).WillByDefault(Return(temp.path() / "Downloads"));
    flow = std::make_unique<ShellFlow>(host, "webview2", std::move(seams));
    ASSERT_TRUE(flow->start());
  }

  TempDir temp;
  NiceMock<FakeHost> host;
  std::unique_ptr<ShellFlow> flow;
};

TEST_F(ShellFlowTest, StartsInOrderAndShutsDownInOrder) {
  {
    InSequence order;
    EXPECT_CALL(host, runtime_available());
    EXPECT_CALL(host, create_window(temp.path() / "webview2", "http://127.0.0.1:18080/"));
    EXPECT_CALL(host, run_loop());
    EXPECT_CALL(host, close_web_view());
  }
  EXPECT_CALL(host, fatal(_)).Times(0);
  ServerOptions seen;
  FlowSeams seams;
  seams.start_server = [&seen](const ServerOptions& options) {
    seen = options;
    auto handle = std::make_unique<ServerHandle>();
    handle->port = options.port;
    return handle;
  };
  seams.data_dir = [this] { return temp.path(); };
  seams.get_env = [](const std::string&) { return std::nullopt; };
  ShellFlow run_flow(host, "webview2", std::move(seams));
  EXPECT_EQ(run_flow.run(), 0);
  EXPECT_EQ(seen.host, "127.0.0.1");
  EXPECT_EQ(seen.port, 18080);
  EXPECT_FALSE(seen.network_mode);
  EXPECT_EQ(seen.data_dir, temp.path());
  EXPECT_TRUE(fs::is_directory(temp.path() / "webview2"));
  EXPECT_EQ(run_flow.server(), nullptr);
}

TEST_F(ShellFlowTest, StartFailuresEndInTheFatalBox) {
  struct Case {
    const char* name;
    bool runtime;
    bool server_throws;
    std::string fatal_text;
  };
  const Case cases[] = {
      {"no runtime", false, false, kRuntimeMissing},
      {"server refuses", true, true, "数据目录已被另一个 Norvane 进程占用：x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<FakeHost> failing;
    ON_CALL(failing, runtime_available()).WillByDefault(Return(c.runtime));
    EXPECT_CALL(failing, fatal(c.fatal_text));
    EXPECT_CALL(failing, create_window(_, _)).Times(0);
    EXPECT_CALL(failing, run_loop()).Times(0);
    EXPECT_CALL(failing, close_web_view()).Times(0);
    int server_starts = 0;
    FlowSeams seams;
    seams.start_server = [&](const ServerOptions&) -> std::unique_ptr<ServerHandle> {
      ++server_starts;
      if (c.server_throws) throw std::runtime_error("数据目录已被另一个 Norvane 进程占用：x");
      return std::make_unique<ServerHandle>();
    };
    seams.data_dir = [this] { return temp.path(); };
    seams.get_env = [](const std::string&) { return std::nullopt; };
    ShellFlow failed(failing, "webview2", std::move(seams));
    EXPECT_EQ(failed.run(), 1);
    // The runtime is checked before any server starts.
    EXPECT_EQ(server_starts, c.runtime ? 1 : 0);
  }
}

TEST_F(ShellFlowTest, WatcherClosesQuietlyOnceTheServerAsksToEnd) {
  std::promise<void> closed;
  EXPECT_CALL(host, close_quietly()).WillOnce(Invoke([&closed] { closed.set_value(); }));
  start_flow();
  flow->server()->request_exit();
  EXPECT_EQ(closed.get_future().wait_for(kWatcherBound), std::future_status::ready);
  flow->shutdown();
}

TEST_F(ShellFlowTest, WatcherStaysQuietWithoutAnExitRequest) {
  EXPECT_CALL(host, close_quietly()).Times(0);
  start_flow();
  flow->shutdown();
  EXPECT_EQ(flow->server(), nullptr);
}

TEST_F(ShellFlowTest, ExportRunsEveryBranchToItsNotice) {
  const fs::path chosen = temp.path() / utf8_to_path("卡片.pdf");
  struct Case {
    const char* name;
    std::optional<std::string> sheets;
    SavePick pick;
    PrintStart start;
    bool printed_ok;
    std::uint32_t printed_code;
    std::string notice;
  };
  const SavePick picked{true, chosen, ""};
  const PrintStart started{};
  const Case cases[] = {
      {"no count", std::nullopt, {}, started, true, 0, error_notice("没有可导出的卡片")},
      {"no sheets", "0", {}, started, true, 0, error_notice("没有可导出的卡片")},
      {"not a number", "\"3\"", {}, started, true, 0, error_notice("没有可导出的卡片")},
      {"cancelled", "2", SavePick{}, started, true, 0, plain_notice("已取消导出")},
      {"dialog failed", "2", SavePick{false, {}, "保存对话框打不开（0x80004005）"}, started, true, 0,
       error_notice("保存对话框打不开（0x80004005）")},
      {"no PDF printing", "2", picked, PrintStart{PrintStart::Result::kUnsupported, 0}, true, 0,
       error_notice("当前 WebView2 运行时不支持导出 PDF")},
      {"refused", "2", picked, PrintStart{PrintStart::Result::kRefused, 0x80070005u}, true, 0,
       error_notice("导出 PDF 失败（0x80070005）")},
      {"failed without a code", "2", picked, started, false, 0, error_notice("导出 PDF 失败（0x00000000）")},
      {"written", "13", picked, started, true, 0, plain_notice("已导出 PDF：" + json_escape(path_to_utf8(chosen)))},
  };
  start_flow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.notices.clear();
    PdfDone printing;
    ON_CALL(host, pick_pdf_save_path(_, _)).WillByDefault(Return(c.pick));
    ON_CALL(host, print_to_pdf(_, _)).WillByDefault(Invoke([&](const fs::path& target, PdfDone done) {
      EXPECT_EQ(target, chosen);
      if (c.start.result == PrintStart::Result::kStarted) printing = std::move(done);
      return c.start;
    }));
    flow->handle_web_message(R"({"action":"exportPdf","filename":"设备管理卡.pdf"})");
    EXPECT_TRUE(flow->export_busy());
    EXPECT_EQ(host.complete_script(c.sheets), kSheetCountScript);
    if (printing) {
      // Busy until the runtime reports the end of its printing.
      EXPECT_TRUE(flow->export_busy());
      EXPECT_THAT(host.notices, IsEmpty());
      printing(c.printed_ok, c.printed_code);
    }
    EXPECT_FALSE(flow->export_busy());
    EXPECT_THAT(host.notices, ElementsAre(c.notice));
    EXPECT_THAT(host.pending, IsEmpty());
  }
}

TEST_F(ShellFlowTest, ExportWhoseCountCannotStartLeavesTheShellIdle) {
  start_flow();
  EXPECT_CALL(host, run_script(std::string(kSheetCountScript), _))
      .WillOnce(Return(false))
      .WillOnce(Invoke([this](const std::string& script, ScriptDone done) {
        host.pending.emplace_back(script, std::move(done));
        return true;
      }));
  flow->export_pdf("设备管理卡.pdf");
  EXPECT_FALSE(flow->export_busy());
  EXPECT_THAT(host.notices, IsEmpty());
  // The next click exports again.
  flow->export_pdf("设备管理卡.pdf");
  EXPECT_TRUE(flow->export_busy());
  EXPECT_EQ(host.pending.size(), 1u);
}

TEST_F(ShellFlowTest, BusyExportIgnoresExportsAndPrints) {
  start_flow();
  EXPECT_CALL(host, pick_pdf_save_path(fs::path(), "设备管理卡.pdf")).WillOnce(Return(SavePick{}));
  EXPECT_CALL(host, has_printer()).Times(0);
  flow->handle_web_message(R"({"action":"exportPdf"})");
  flow->handle_web_message(R"({"action":"exportPdf","filename":"x.pdf"})");
  flow->handle_web_message(R"({"action":"print"})");
  ASSERT_EQ(host.pending.size(), 1u);
  host.complete_script("1");
  EXPECT_THAT(host.notices, ElementsAre(plain_notice("已取消导出")));
}

TEST_F(ShellFlowTest, SaveDialogGetsTheSanitizedNameAndOnlyAPlainFolder) {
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
      {path_to_utf8(folder) + "/卡:1?.pdf", folder, "卡_1_.pdf"},
      {path_to_utf8(temp.path() / "missing") + "/con.txt", fs::path(), "_con.txt"},
      {path_to_utf8(temp.path() / "file") + "/LPT1", fs::path(), "_LPT1.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_CALL(host, pick_pdf_save_path(c.folder, c.name)).WillOnce(Return(SavePick{}));
    flow->export_pdf(c.requested);
    host.complete_script("1");
  }
}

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
    EXPECT_CALL(host, show_print_dialog()).Times(c.dialog ? 1 : 0).WillRepeatedly(Return(c.shown));
    flow->handle_web_message(R"({"action":"print"})");
    if (c.sheets) {
      EXPECT_EQ(host.complete_script(c.sheets), kSheetCountScript);
    }
    EXPECT_THAT(host.pending, IsEmpty());
    EXPECT_EQ(host.notices, c.notices);
    ::testing::Mock::VerifyAndClearExpectations(&host);
  }
}

TEST_F(ShellFlowTest, BridgeOpensFoldersAndLinks) {
  start_flow();
  const fs::path data = temp.path() / utf8_to_path("数据");
  fs::create_directories(data);
  write_file(temp.path() / "plain.txt", "x");
  const std::string data_text = path_to_utf8(data);
  const std::string file_text = path_to_utf8(temp.path() / "plain.txt");
  struct Case {
    std::string message;
    bool opener_works;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {R"({"action":"openDataDir","path":""})", true, {error_notice("数据目录为空")}},
      {R"({"action":"openDataDir"})", true, {error_notice("数据目录为空")}},
      {open_dir(file_text), true, {error_notice("数据目录不存在：" + json_escape(file_text))}},
      {open_dir(data_text), true, {}},
      {open_dir(data_text), false, {error_notice("无法打开数据目录：" + json_escape(data_text))}},
      {R"({"action":"openExternal"})", true, {error_notice("链接地址无效")}},
      {R"({"action":"openExternal","url":"mailto:a@b.c"})", true, {error_notice("链接地址无效")}},
      {R"({"action":"openExternal","url":"HTTPS://example.org/"})", true, {}},
      {R"({"action":"openExternal","url":"https://example.org/"})", false,
       {error_notice("无法打开链接：https://example.org/")}},
      // Dropped without an answer.
      {R"({"action":42})", true, {}},
      {R"(["openExternal"])", true, {}},
      {R"({"action":"openExternal","url":7})", true, {}},
      {"not json", true, {}},
      {R"({"action":"saveFile","filename":"a.xlsx"})", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    host.notices.clear();
    ON_CALL(host, open_folder(_)).WillByDefault(Return(c.opener_works));
    ON_CALL(host, open_link(_)).WillByDefault(Return(c.opener_works));
    flow->handle_web_message(c.message);
    EXPECT_EQ(host.notices, c.notices);
    EXPECT_THAT(host.pending, IsEmpty());
  }
}

TEST_F(ShellFlowTest, BridgeHandsOnlyCheckedTargetsToTheSystem) {
  start_flow();
  const fs::path data = temp.path() / "data";
  fs::create_directories(data);
  EXPECT_CALL(host, open_folder(data)).WillOnce(Return(true));
  EXPECT_CALL(host, open_link("https://example.org/a")).WillOnce(Return(true));
  EXPECT_CALL(host, open_link("http://localhost:18080/")).WillOnce(Return(true));
  flow->open_data_directory(path_to_utf8(data));
  flow->new_window_requested("https://example.org/a");
  flow->new_window_requested("");
  // The navigation policy: the own pages (at the server's port) stay,
  // everything else leaves through the link check.
  EXPECT_TRUE(flow->keeps_navigation("http://127.0.0.1:18080/?view=print"));
  EXPECT_TRUE(flow->keeps_navigation("about:blank"));
  EXPECT_FALSE(flow->keeps_navigation("http://127.0.0.1:18081/"));
  for (const char* leaving : {"http://localhost:18080/", "file:///etc/passwd"}) {
    EXPECT_FALSE(flow->keeps_navigation(leaving));
    flow->open_external_link(leaving);
  }
  EXPECT_THAT(host.notices, ElementsAre(error_notice("链接地址无效")));
}

TEST_F(ShellFlowTest, DevtoolsKeyAndUpdateCheck) {
  for (const std::optional<std::string>& setting : {std::optional<std::string>("yes"), std::optional<std::string>()}) {
    SCOPED_TRACE(setting.value_or("(unset)"));
    NiceMock<FakeHost> other;
    EXPECT_CALL(other, open_devtools()).Times(setting ? 1 : 0);
    FlowSeams seams;
    seams.start_server = [](const ServerOptions&) { return std::make_unique<ServerHandle>(); };
    seams.data_dir = [this] { return temp.path(); };
    seams.get_env = [setting](const std::string& name) {
      return name == kDevtoolsVariable ? setting : std::nullopt;
    };
    ShellFlow keyed(other, "webview2", std::move(seams));
    ASSERT_TRUE(keyed.start());
    keyed.devtools_key();
    keyed.check_update();
    EXPECT_EQ(other.complete_script(std::nullopt), kCheckUpdateScript);
    keyed.shutdown();
  }
}

TEST_F(ShellFlowTest, DownloadsAreNumberedAndReported) {
  start_flow();
  const fs::path downloads = temp.path() / "Downloads";
  const fs::path book = downloads / utf8_to_path("设备台账.xlsx");
  // The folder is made when missing; taken names are numbered.
  EXPECT_EQ(flow->download_destination(book), book);
  write_file(book, "x");
  EXPECT_EQ(flow->download_destination(book), downloads / utf8_to_path("设备台账 (1).xlsx"));
  EXPECT_EQ(flow->download_destination(fs::path()), downloads / "download.bin");
  EXPECT_THAT(host.notices, IsEmpty());

  // With every numbered name taken the download is refused, not replaced.
  const fs::path full = downloads / "full.bin";
  write_file(full, "x");
  for (int n = 1; n <= 999; ++n) write_file(downloads / ("full (" + std::to_string(n) + ").bin"), "");
  EXPECT_EQ(flow->download_destination(full), std::nullopt);
  EXPECT_THAT(host.notices, ElementsAre(error_notice("下载中断，请重试")));

  host.notices.clear();
  flow->download_finished(true, book);
  flow->download_finished(true, fs::path());
  flow->download_finished(false, fs::path());
  EXPECT_THAT(host.notices, ElementsAre(plain_notice("已下载到：" + json_escape(path_to_utf8(book))), plain_notice("下载完成"),
                                        error_notice("下载中断，请重试")));
}

}  // namespace
}  // namespace norvane::desktop
