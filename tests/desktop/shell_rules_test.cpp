// The desktop shells' display-free rules: developer-tools switch, link and
// navigation checks, page messages, notices and their script, the fatal and
// save-dialog texts, sheet counts, PDF names, download targets with their
// numbered names and the window's place. Runs on Linux and, under Wine, in
// the Windows build.
#include "apps/desktop/shell_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using norvane::testing::TempDir;
using norvane::testing::write_file;

TEST(ShellRulesTest, DevtoolsKeys) {
  using Key = KeyPress::Key;
  const struct {
    KeyPress key;
    bool taken;
  } cases[] = {
      {{Key::kF12, false, false}, true},   {{Key::kF12, true, true}, true},    {{Key::kI, true, true}, true},
      {{Key::kI, true, false}, false},     {{Key::kI, false, true}, false},    {{Key::kI, false, false}, false},
      {{Key::kOther, true, true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_devtools_key(c.key), c.taken)
        << static_cast<int>(c.key.key) << " ctrl " << c.key.ctrl << " shift " << c.key.shift;
  }
}

TEST(ShellRulesTest, DevtoolsSwitchReadsTheFirstCharacter) {
  for (const char* on : {"yes", "true", "1", "Y", "T", "y"}) EXPECT_TRUE(devtools_requested(std::string(on))) << on;
  for (const char* off : {"0", "no", "false", "", " yes"}) EXPECT_FALSE(devtools_requested(std::string(off))) << off;
  EXPECT_FALSE(devtools_requested(std::nullopt));
}

TEST(ShellRulesTest, LinksAndNavigations) {
  EXPECT_TRUE(is_http_url("https://example.org/"));
  EXPECT_TRUE(is_http_url("HTTPS://EXAMPLE.ORG/"));
  EXPECT_TRUE(is_http_url("Http://x"));
  for (const char* other : {"mailto:a@b.c", "file:///etc/passwd", "javascript:alert(1)", "", "https:/x", "ftp://x"}) {
    EXPECT_FALSE(is_http_url(other)) << other;
  }

  const std::string base = "http://127.0.0.1:18080";
  for (const char* stay : {"http://127.0.0.1:18080/", "http://127.0.0.1:18080/?view=print", "http://127.0.0.1:18080",
                           "http://127.0.0.1:18080#top", "about:blank",
                           "data:text/plain,x", "blob:http://127.0.0.1:18080/abc", "devtools://x"}) {
    EXPECT_TRUE(navigation_allowed(stay, base)) << stay;
  }
  for (const char* leave : {"http://localhost:18080/", "https://127.0.0.1:18080/", "HTTP://127.0.0.1:18080/",
                            "http://127.0.0.1:18081/", "ABOUT:blank", "mailto:x@y.z", "https://example.org/",
                            "http://127.0.0.1:18080@example.org/", "http://127.0.0.1:180800/",
                            "http://127.0.0.1:18080.example.org/"}) {
    EXPECT_FALSE(navigation_allowed(leave, base)) << leave;
  }
}

TEST(ShellRulesTest, PageMessages) {
  using Action = PageMessage::Action;
  struct Case {
    std::string json;
    Action action;
    std::string text;
  } cases[] = {
      {R"({"action":"exportPdf","filename":"卡片.pdf"})", Action::kExportPdf, "卡片.pdf"},
      {R"({"action":"exportPdf"})", Action::kExportPdf, "设备管理卡.pdf"},
      {R"({"action":"print"})", Action::kPrint, ""},
      {R"({"action":"openDataDir","path":"/data"})", Action::kOpenDataDir, "/data"},
      {R"({"action":"openDataDir"})", Action::kOpenDataDir, ""},
      {R"({"action":"openExternal","url":"https://x"})", Action::kOpenExternal, "https://x"},
      {R"({"action":"openExternal"})", Action::kOpenExternal, ""},
      // Ignored: the other platform's messages, wrong case, wrong types,
      // anything that is not an object, text that is not JSON.
      {R"({"action":"saveFile","filename":"a","title":"b","contentBase64":""})", Action::kIgnore, ""},
      {R"({"action":"pickSavePath"})", Action::kIgnore, ""},
      {R"({"action":"checkForUpdates"})", Action::kIgnore, ""},
      {R"({"action":"Print"})", Action::kIgnore, ""},
      {R"({"action":7})", Action::kIgnore, ""},
      {R"({"action":"openExternal","url":7})", Action::kIgnore, ""},
      {R"({})", Action::kIgnore, ""},
      {R"(["print"])", Action::kIgnore, ""},
      {R"("print")", Action::kIgnore, ""},
      {R"({"action":"print"} // comment)", Action::kIgnore, ""},
      {"not json", Action::kIgnore, ""},
  };
  for (const Case& c : cases) {
    const PageMessage message = read_page_message(c.json);
    EXPECT_EQ(message.action, c.action) << c.json;
    EXPECT_EQ(message.text, c.text) << c.json;
  }
}

// Each message reaches exactly the one action it names, with its text;
// an ignored message reaches none.
TEST(ShellRulesTest, PageMessagesReachTheirOneAction) {
  std::string calls;
  const PageActions actions{
      [&](const std::string& file_name) { calls += "export:" + file_name + ";"; },
      [&] { calls += "print;"; },
      [&](const std::string& path) { calls += "data:" + path + ";"; },
      [&](const std::string& url) { calls += "open:" + url + ";"; },
  };
  const struct {
    const char* json;
    const char* calls;
  } dispatch_cases[] = {
      {R"({"action":"exportPdf","filename":"卡片.pdf"})", "export:卡片.pdf;"},
      {R"({"action":"print"})", "print;"},
      {R"({"action":"openDataDir","path":"/data"})", "data:/data;"},
      {R"({"action":"openExternal","url":"https://x"})", "open:https://x;"},
      {R"({"action":"Print"})", ""},
      {"not json", ""},
  };
  for (const auto& c : dispatch_cases) {
    calls.clear();
    dispatch_page_message(c.json, actions);
    EXPECT_EQ(calls, c.calls) << c.json;
  }
}

TEST(ShellRulesTest, NoticeScriptCarriesAnyTextUnchanged) {
  EXPECT_EQ(notice_script(std::string("error"), "链接地址无效"),
            "window.__norvaneNotify && window.__norvaneNotify(\"error\",\"链接地址无效\");");
  EXPECT_EQ(notice_script(std::nullopt, "已取消导出"),
            "window.__norvaneNotify && window.__norvaneNotify(null,\"已取消导出\");");
  EXPECT_EQ(notice_script(std::nullopt, "a\"b\\c\nd</script>"),
            "window.__norvaneNotify && window.__norvaneNotify(null,\"a\\\"b\\\\c\\nd</script>\");");
  EXPECT_EQ(format_code(0), "0x00000000");
  EXPECT_EQ(format_code(0x8007000Eu), "0x8007000E");
}

TEST(ShellRulesTest, SheetCounts) {
  EXPECT_EQ(read_sheet_count(std::string("2")), 2);
  EXPECT_EQ(read_sheet_count(std::string("84")), 84);
  for (const char* bad : {"0", "-1", "", "null", "\"2\"", "2.5", "1e3", "99999999999", " 2"}) {
    EXPECT_EQ(read_sheet_count(std::string(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(read_sheet_count(std::nullopt), std::nullopt);
}

TEST(ShellRulesTest, PdfFileNames) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"设备管理卡.pdf", "设备管理卡.pdf"},
      {"a:b?c.pdf", "a_b_c.pdf"},
      {"x\ty|z\"<>*.pdf", "x_y_z____.pdf"},
      {"con.pdf", "_con.pdf"},
      {"Con", "_Con.pdf"},
      {"nul.tar.pdf", "_nul.tar.pdf"},
      {"LPT1", "_LPT1.pdf"},
      {"com9.pdf", "_com9.pdf"},
      {"COM0", "COM0.pdf"},
      {"console.pdf", "console.pdf"},
      {"LPT10.pdf", "LPT10.pdf"},
      {"卡片.", "卡片.pdf"},
      {"卡片. . ", "卡片.pdf"},
      {"   ", "设备管理卡.pdf"},
      {"", "设备管理卡.pdf"},
      {"cards.txt", "cards.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_pdf_file_name(c.in), c.out) << c.in;

  // Long names are cut to 255 characters, keeping a short extension.
  const std::string long_stem(296, 'a');
  EXPECT_EQ(sanitize_pdf_file_name(long_stem + ".pdf"), std::string(251, 'a') + ".pdf");
  std::string hanzi;
  for (int i = 0; i < 296; ++i) hanzi += "卡";
  std::string cut_hanzi;
  for (int i = 0; i < 251; ++i) cut_hanzi += "卡";
  EXPECT_EQ(sanitize_pdf_file_name(hanzi + ".pdf"), cut_hanzi + ".pdf");
  EXPECT_EQ(sanitize_pdf_file_name(long_stem + ".abcdefghijk"), (long_stem + ".abcdefghijk").substr(0, 255));

  EXPECT_EQ(split_requested_name("设备管理卡.pdf").folder, "");
  EXPECT_EQ(split_requested_name("/tmp/out//卡.pdf").folder, "/tmp/out");
  EXPECT_EQ(split_requested_name("/tmp/out//卡.pdf").file, "卡.pdf");
  EXPECT_EQ(split_requested_name("C:\\导出\\卡.pdf").folder, "C:\\导出");
  EXPECT_EQ(with_extension(platform::path_from_utf8("/tmp/卡片"), "pdf"), platform::path_from_utf8("/tmp/卡片.pdf"));
  EXPECT_EQ(with_extension(platform::path_from_utf8("/tmp/卡片.pdf"), "pdf"), platform::path_from_utf8("/tmp/卡片.pdf"));
  EXPECT_EQ(with_extension(platform::path_from_utf8("/tmp.d/卡片"), "pdf"), platform::path_from_utf8("/tmp.d/卡片.pdf"));
}

TEST(ShellRulesTest, DownloadNamesAreNumberedWhenTaken) {
  TempDir temp;
  const fs::path book = temp.path() / platform::path_from_utf8("设备台账.xlsx");
  EXPECT_EQ(unique_file_path(book), book);
  write_file(book, "x");
  EXPECT_EQ(unique_file_path(book), temp.path() / platform::path_from_utf8("设备台账 (1).xlsx"));
  write_file(temp.path() / platform::path_from_utf8("设备台账 (1).xlsx"), "x");
  const fs::path second = temp.path() / platform::path_from_utf8("设备台账 (2).xlsx");
#ifdef _WIN32
  write_file(second, "x");
#else
  // A dangling symbolic link still takes its name.
  fs::create_symlink(temp / "nowhere", second);
#endif
  EXPECT_EQ(unique_file_path(book), temp.path() / platform::path_from_utf8("设备台账 (3).xlsx"));

  const fs::path plain = temp / "README";
  write_file(plain, "x");
  EXPECT_EQ(unique_file_path(plain), temp / "README (1)");
  const fs::path dotted = temp / "a.b.c";
  write_file(dotted, "x");
  EXPECT_EQ(unique_file_path(dotted), temp / "a.b (1).c");

  // With every numbered name taken the path stays as it was.
  const fs::path full = temp / "full.bin";
  write_file(full, "x");
  for (int n = 1; n <= 999; ++n) write_file(temp / ("full (" + std::to_string(n) + ").bin"), "");
  EXPECT_EQ(unique_file_path(full), full);
}

TEST(ShellRulesTest, DownloadTargets) {
  TempDir temp;
  const fs::path folder = temp.path();
  // Three exports of the ledger: each finds the names before it taken.
  const fs::path book = folder / platform::path_from_utf8("设备台账.xlsx");
  for (const char* expected : {"设备台账.xlsx", "设备台账 (1).xlsx", "设备台账 (2).xlsx"}) {
    const fs::path target = download_target(book, folder);
    EXPECT_EQ(target, folder / platform::path_from_utf8(expected));
    write_file(target, "x");
  }
  // Nothing proposed, or no file name in it: download.bin in the folder.
  for (const fs::path& unnamed : {fs::path(), folder / "", folder / ".."}) {
    EXPECT_EQ(download_target(unnamed, folder), folder / "download.bin") << unnamed;
  }
  write_file(folder / "download.bin", "x");
  EXPECT_EQ(download_target(fs::path(), folder), folder / "download (1).bin");
  // A bare name the page gave lands in the folder, never where its own
  // folder parts point.
  const fs::path elsewhere = folder / "elsewhere";
  for (const char* proposed : {"report.xlsx", "../report.xlsx", "sub/report.xlsx"}) {
    EXPECT_EQ(download_target(platform::path_from_utf8(proposed), elsewhere), elsewhere / "report.xlsx") << proposed;
  }
}

TEST(ShellRulesTest, NoticesCarryTheirExactTexts) {
  const std::optional<std::string> error = std::string("error");
  const std::optional<std::string> plain;
  struct Case {
    NoticeId id;
    std::string detail;
    std::optional<std::string> kind;
    std::string message;
  } cases[] = {
      {NoticeId::kDataDirEmpty, "", error, "数据目录为空"},
      {NoticeId::kDataDirMissing, "D:\\数据", error, "数据目录不存在：D:\\数据"},
      {NoticeId::kDataDirOpenFailed, "/data", error, "无法打开数据目录：/data"},
      {NoticeId::kLinkInvalid, "", error, "链接地址无效"},
      {NoticeId::kLinkOpenFailed, "https://x/", error, "无法打开链接：https://x/"},
      {NoticeId::kNoSheetsToExport, "", error, "没有可导出的卡片"},
      {NoticeId::kExportCancelled, "", plain, "已取消导出"},
      {NoticeId::kSaveDialogFailed, "保存对话框没有返回路径", error, "保存对话框没有返回路径"},
      {NoticeId::kPdfUnsupported, "", error, "当前 WebView2 运行时不支持导出 PDF"},
      {NoticeId::kPdfFailed, "0x00000000", error, "导出 PDF 失败（0x00000000）"},
      {NoticeId::kPdfWritten, "C:\\卡.pdf", plain, "已导出 PDF：C:\\卡.pdf"},
      {NoticeId::kNoPrinter, "", error,
       "系统未添加打印机，请先在「设置 › 蓝牙和其他设备 › 打印机和扫描仪」中添加，或改用导出 PDF"},
      {NoticeId::kPrintDialogUnsupported, "", error,
       "当前 WebView2 Runtime 版本过低，不支持打印对话框；请更新 WebView2 Runtime，或改用「导出 PDF」"},
      {NoticeId::kNoSheetsToPrint, "", error, "没有可打印的卡片"},
      {NoticeId::kPrintDialogRefused, "0x80004005", error, "无法打开打印对话框（0x80004005）"},
      {NoticeId::kDownloaded, "/home/u/Downloads/设备台账.xlsx", plain, "已下载到：/home/u/Downloads/设备台账.xlsx"},
      {NoticeId::kDownloadDone, "", plain, "下载完成"},
      {NoticeId::kDownloadInterrupted, "", error, "下载中断，请重试"},
  };
  for (const Case& c : cases) {
    const Notice notice = make_notice(c.id, c.detail);
    EXPECT_EQ(notice.kind, c.kind) << c.message;
    EXPECT_EQ(notice.message, c.message);
  }
  EXPECT_EQ(notice_script(make_notice(NoticeId::kExportCancelled)),
            "window.__norvaneNotify && window.__norvaneNotify(null,\"已取消导出\");");
}

TEST(ShellRulesTest, FatalAndSaveDialogTexts) {
  const std::string tail = "）。\n请确认已安装 Microsoft Edge WebView2 Runtime。";
  EXPECT_EQ(webview_failure_text(WebViewStep::kRequest, 0x80070002u), "无法初始化 WebView2（0x80070002" + tail);
  EXPECT_EQ(webview_failure_text(WebViewStep::kEnvironment, 0x8007007Eu), "无法创建 WebView2 环境（0x8007007E" + tail);
  EXPECT_EQ(webview_failure_text(WebViewStep::kController, 0), "无法创建 WebView2 控件（0x00000000" + tail);
  EXPECT_EQ(save_dialog_error_text(SaveDialogError::kCreateFailed, 0x80040154u), "保存对话框创建失败（0x80040154）");
  EXPECT_EQ(save_dialog_error_text(SaveDialogError::kShowFailed, 0x80070057u), "保存对话框打不开（0x80070057）");
  EXPECT_EQ(save_dialog_error_text(SaveDialogError::kNoItem), "保存对话框没有返回路径");
  EXPECT_EQ(save_dialog_error_text(SaveDialogError::kNoFileSystemPath), "保存路径无法解析为文件系统路径");
}

TEST(ShellRulesTest, WindowIsCentredAndNeverBeforeTheScreen) {
  EXPECT_EQ(centred_origin(1920, kClientWidth), 420);
  EXPECT_EQ(centred_origin(1080, kClientHeight), 180);
  EXPECT_EQ(centred_origin(800, kClientWidth), 0);
  EXPECT_EQ(centred_origin(kClientWidth, kClientWidth), 0);
}

}  // namespace
}  // namespace norvane::desktop
