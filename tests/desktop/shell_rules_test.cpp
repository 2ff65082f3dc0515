// The desktop shell's display-free rules: developer-tools switch, link and
// navigation checks, page messages, notice script, sheet counts, PDF names,
// numbered download names and the window's place.
#include "apps/desktop/shell_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using norvane::testing::TempDir;
using norvane::testing::write_file;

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
  EXPECT_EQ(with_pdf_extension("/tmp/卡片"), fs::path("/tmp/卡片.pdf"));
  EXPECT_EQ(with_pdf_extension("/tmp/卡片.pdf"), fs::path("/tmp/卡片.pdf"));
  EXPECT_EQ(with_pdf_extension("/tmp.d/卡片"), fs::path("/tmp.d/卡片.pdf"));
}

TEST(ShellRulesTest, DownloadNamesAreNumberedWhenTaken) {
  TempDir temp;
  const fs::path book = temp / "设备台账.xlsx";
  EXPECT_EQ(unique_file_path(book), book);
  write_file(book, "x");
  EXPECT_EQ(unique_file_path(book), temp / "设备台账 (1).xlsx");
  write_file(temp / "设备台账 (1).xlsx", "x");
  // A dangling symbolic link still takes its name.
  fs::create_symlink(temp / "nowhere", temp / "设备台账 (2).xlsx");
  EXPECT_EQ(unique_file_path(book), temp / "设备台账 (3).xlsx");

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

TEST(ShellRulesTest, WindowIsCentredAndNeverBeforeTheScreen) {
  EXPECT_EQ(centred_origin(1920, kClientWidth), 420);
  EXPECT_EQ(centred_origin(1080, kClientHeight), 180);
  EXPECT_EQ(centred_origin(800, kClientWidth), 0);
  EXPECT_EQ(centred_origin(kClientWidth, kClientWidth), 0);
}

}  // namespace
}  // namespace norvane::desktop
