// The company name and logo routes over HTTP: the name's limits and
// trimming, the refused bodies, the logo's checks and warnings on images
// drawn by ImageMagick, one format replacing the other, the way back to the
// built-in logo, a logo file changed on disk, the modes of what is written,
// and uploads that fail while writing or renaming without touching the old
// logo or the settings.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/company.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tests/server/api_fixture.h"
#include "tests/support/temp_dir.h"
#include "webclient/assets.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::json_of;

constexpr char kSixteenHanzi[] = "深圳市青岚物业管理有限公司南山分";
constexpr char kThirteenHanzi[] = "深圳市青岚物业管理有限公司";
constexpr char kNotAnObject[] = R"({"error":"bad_json","message":"请求体必须是 JSON 对象"})";
constexpr char kNotPngOrJpeg[] = "只接受 PNG 或 JPEG 图片（不支持 SVG）";

std::string fixture(const std::string& name) {
  return testing::read_file(testing::source_dir() / "tests" / "fixtures" / "logos" / name);
}

// A PNG header of the given size padded with zero bytes to `bytes` in all.
std::string padded_png(std::size_t bytes) {
  std::string png = fixture("logo-200x200.png");
  png.resize(bytes, '\0');
  return png;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class CompanyRoutesTest : public testing::ApiTest {
 protected:
  httplib::Result put_name(const nlohmann::json& body) { return admin().put("/api/system/company", body); }
  httplib::Result upload(const std::string& bytes) {
    return admin().post_text("/api/system/company-logo", bytes, "image/png");
  }
  std::string setting(const char* key) const { return get_setting(*state_->db, key); }
  fs::path assets() const { return data_dir() / "assets"; }
  std::vector<std::string> asset_files() const {
    std::vector<std::string> names;
    if (!fs::exists(assets())) return names;
    for (const auto& entry : fs::directory_iterator(assets())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CompanyRoutesTest, TheNameIsTrimmedCheckedAndAnsweredAsPrinted) {
  auto sixteen = put_name({{"company_name", std::string(" ") + kSixteenHanzi + "\t\r\n"}});
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->status, 200);
  EXPECT_EQ(sixteen->body, std::string(R"({"company_name":")") + kSixteenHanzi + R"(","company_name_max_width":13.0,)" +
                               R"("company_name_print":")" + kThirteenHanzi +
                               R"(","company_name_width":16.0,"is_default":false})");
  EXPECT_EQ(setting(kSettingCompanyName), kSixteenHanzi);

  struct Case {
    std::string name;
    int status;
    std::string company_name;  // answered, or the error message
    double width;
    bool is_default;
  } cases[] = {
      {std::string(kSixteenHanzi) + "司", 400, "公司名称最多 16 个字符（卡面按 13 字宽打印）", 0, false},
      {std::string("物业") + '\0' + "公司", 400, "公司名称含有无法保存的字符（控制字符或 U+FFFE、U+FFFF），请删除后重试", 0, false},
      {"物业\xEF\xBF\xBE", 400, "公司名称含有无法保存的字符（控制字符或 U+FFFE、U+FFFF），请删除后重试", 0, false},
      {"ABC", 200, "ABC", 1.5, false},
      {" \t\r\n ", 200, kDefaultCompanyName, 13.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = setting(kSettingCompanyName);
    auto res = put_name({{"company_name", c.name}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const auto answer = json_of(res);
    if (c.status != 200) {
      EXPECT_EQ(answer["error"], "bad_company_name");
      EXPECT_EQ(answer["message"], c.company_name);
      EXPECT_EQ(setting(kSettingCompanyName), before);
      continue;
    }
    EXPECT_EQ(answer["company_name"], c.company_name);
    EXPECT_EQ(answer["company_name_width"], c.width);
    EXPECT_EQ(answer["is_default"], c.is_default);
  }
  EXPECT_EQ(setting(kSettingCompanyName), "");
}

TEST_F(CompanyRoutesTest, OnlyAJsonObjectSetsTheName) {
  for (const char* body : {"[]", "", "{", "\"名称\"", "null"}) {
    SCOPED_TRACE(body);
    auto res = admin().put_text("/api/system/company", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, kNotAnObject);
  }
  auto not_text = put_name({{"company_name", 5}});
  ASSERT_TRUE(not_text);
  EXPECT_EQ(not_text->status, 400);
  EXPECT_EQ(not_text->body, R"({"error":"bad_json","message":"字段 company_name 必须是文本"})");
  EXPECT_EQ(setting(kSettingCompanyName), "");
}

TEST_F(CompanyRoutesTest, OnlyAdministratorsChangeNameAndLogo) {
  const std::string png = fixture("logo-200x200.png");
  std::vector<httplib::Result> answers;
  answers.push_back(user().put("/api/system/company", {{"company_name", "别家"}}));
  answers.push_back(user().post_text("/api/system/company-logo", png));
  answers.push_back(user().del("/api/system/company-logo"));
  for (const auto& res : answers) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, R"({"error":"forbidden","message":"需要管理员权限"})");
  }
  EXPECT_EQ(setting(kSettingCompanyName), "");
  EXPECT_EQ(setting(kSettingCompanyLogoPath), "");
  EXPECT_FALSE(fs::exists(assets()));
}

TEST_F(CompanyRoutesTest, UploadsAreCheckedAndWarnedAbout) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string message;
    std::string format;
    bool low_resolution;
    bool aspect_warning;
  } cases[] = {
      {"100x100 png", fixture("logo-100x100.png"), 200, "图标已更新；分辨率低于 104×104 像素，300 dpi 打印可能发虚",
       "png", true, false},
      {"300x100 jpeg", fixture("logo-300x100.jpg"), 200,
       "图标已更新；分辨率低于 104×104 像素，300 dpi 打印可能发虚；图片偏扁或偏窄，缩放后会显得很小，建议换成接近方形的图",
       "jpeg", true, true},
      {"300x500 png, ratio 0.6", fixture("logo-300x500.png"), 200, "图标已更新", "png", false, false},
      {"167x100 png, ratio 1.67", fixture("logo-167x100.png"), 200, "图标已更新；分辨率低于 104×104 像素，300 dpi 打印可能发虚",
       "png", true, false},
      {"jpeg with fill bytes", fixture("logo-200x200-fill.jpg"), 200, "图标已更新", "jpeg", false, false},
      {"2,097,152 bytes", padded_png(kLogoMaxBytes), 200, "图标已更新", "png", false, false},
      {"svg", fixture("logo.svg"), 400, kNotPngOrJpeg, "", false, false},
      {"gif", "GIF89a\x01\x00\x01\x00", 400, kNotPngOrJpeg, "", false, false},
      {"2,097,153 bytes", padded_png(kLogoMaxBytes + 1), 400, "图标不能超过 2 MB", "", false, false},
      {"empty", "", 400, "请选择要上传的图片", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path_before = setting(kSettingCompanyLogoPath);
    const std::string time_before = setting(kSettingCompanyLogoUpdatedAt);
    auto res = upload(c.bytes);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    const auto answer = json_of(res);
    EXPECT_EQ(answer["message"], c.message);
    if (c.status != 200) {
      EXPECT_EQ(setting(kSettingCompanyLogoPath), path_before);
      EXPECT_EQ(setting(kSettingCompanyLogoUpdatedAt), time_before);
      continue;
    }
    EXPECT_EQ(answer["logo_url"], "/company-logo");
    EXPECT_EQ(answer["format"], c.format);
    EXPECT_EQ(answer["low_resolution"], c.low_resolution);
    EXPECT_EQ(answer["aspect_warning"], c.aspect_warning);
    EXPECT_EQ(answer["updated_at"], setting(kSettingCompanyLogoUpdatedAt));
    EXPECT_EQ(answer["updated_at"].get<std::string>().size(), 19u);
    auto served = admin().get("/company-logo?t=1");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, c.bytes);
  }
  const auto sizes = json_of(upload(fixture("logo-300x100.jpg")));
  EXPECT_EQ(sizes["width"], 300);
  EXPECT_EQ(sizes["height"], 100);
}

// Each upload is what the logo route serves next, also when it replaces a
// logo of the same format (the route keeps the bytes it read until then).
TEST_F(CompanyRoutesTest, EachFormatReplacesTheOtherAndDeleteBringsBackTheBuiltInLogo) {
  const std::string jpeg = fixture("logo-300x100.jpg");
  const std::string other_jpeg = fixture("logo-200x200.jpg");
  const std::string png = fixture("logo-200x200.png");
  const std::string other_png = fixture("logo-100x100.png");
  struct Step {
    std::string bytes;
    const char* stored;
    const char* content_type;
  } steps[] = {
      {jpeg, kLogoJpegPath, "image/jpeg"},
      {other_jpeg, kLogoJpegPath, "image/jpeg"},
      {png, kLogoPngPath, "image/png"},
      {other_png, kLogoPngPath, "image/png"},
      {jpeg, kLogoJpegPath, "image/jpeg"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.stored);
    ASSERT_EQ(upload(step.bytes)->status, 200);
    EXPECT_EQ(setting(kSettingCompanyLogoPath), step.stored);
    EXPECT_EQ(asset_files(), std::vector<std::string>{fs::path(step.stored).filename().string()});
    EXPECT_EQ(testing::read_file(data_dir() / step.stored), step.bytes);
    auto served = admin().get("/company-logo");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->get_header_value("Content-Type"), step.content_type);
    EXPECT_EQ(served->body, step.bytes);
  }
  EXPECT_EQ(mode_of(assets()), 0700u);
  EXPECT_EQ(mode_of(data_dir() / kLogoJpegPath), 0600u);

  auto removed = admin().del("/api/system/company-logo");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200);
  EXPECT_EQ(removed->body, R"({"is_default":true,"logo_url":"/company-logo","updated_at":""})");
  EXPECT_EQ(setting(kSettingCompanyLogoPath), "");
  EXPECT_EQ(setting(kSettingCompanyLogoUpdatedAt), "");
  EXPECT_TRUE(asset_files().empty());
  auto served = admin().get("/company-logo");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(served->body, *builtin_logo_body());
  EXPECT_EQ(json_of(admin().get("/api/bootstrap"))["company_logo_updated_at"], "");
}

// The route keeps the bytes it read, but reads the file again once it has
// changed outside an upload, as when a restore or a hand edit puts another
// file in its place: a later modification time alone is enough, and so is
// another size alone.
TEST_F(CompanyRoutesTest, ALogoFileChangedOnDiskIsReadAgain) {
  const std::string png = fixture("logo-200x200.png");
  ASSERT_EQ(upload(png)->status, 200);
  ASSERT_EQ(admin().get("/company-logo")->body, png);
  const fs::path file = data_dir() / kLogoPngPath;
  std::string same_size = fixture("logo-100x100.png");
  same_size.resize(png.size(), '\0');
  constexpr auto kLater = std::chrono::seconds(2);
  const struct Edit {
    const char* name;
    std::string bytes;
    bool later;  // a later modification time; else the one the kept bytes were read at
  } edits[] = {
      {"same size, later time", same_size, true},
      {"another size, same time", fixture("logo-167x100.png"), false},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    const fs::file_time_type kept_time = fs::last_write_time(file);
    // Each edit changes the one of size and time that the other leaves.
    ASSERT_EQ(edit.bytes.size() == fs::file_size(file), edit.later);
    testing::write_file(file, edit.bytes);
    fs::last_write_time(file, edit.later ? kept_time + kLater : kept_time);
    auto served = admin().get("/company-logo");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");
    EXPECT_TRUE(served->body == edit.bytes) << served->body.size() << " bytes served";
  }
}

// The logo route needs no sign-in, so the setting that names the file must
// never lead it to another file of the data directory, however the setting
// came to hold it (an edited database, an older program's restore).
TEST_F(CompanyRoutesTest, TheLogoRouteServesOnlyTheFilesAnUploadWrites) {
  const std::string png = fixture("logo-200x200.png");
  ASSERT_EQ(upload(png)->status, 200);
  testing::write_file(assets() / "other.png", png);
  testing::write_file(data_dir() / "company-logo.png", png);
  const std::string database = "devicedb.db";
  for (const std::string& named :
       {database, std::string("./devicedb.db"), std::string("assets/../devicedb.db"), std::string("sessions.json"),
        std::string("assets/other.png"), std::string("company-logo.png"), std::string("assets//company-logo.png"),
        platform::utf8_from_path(data_dir() / kLogoPngPath), std::string("ASSETS/company-logo.png")}) {
    SCOPED_TRACE(named);
    state_->db->write([&](Tx& conn) { set_setting(conn, kSettingCompanyLogoPath, named); });
    auto served = httplib::Client("127.0.0.1", port_).Get("/company-logo");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(served->body, *builtin_logo_body());
  }
  state_->db->write([&](Tx& conn) { set_setting(conn, kSettingCompanyLogoPath, kLogoPngPath); });
  EXPECT_EQ(httplib::Client("127.0.0.1", port_).Get("/company-logo")->body, png);
}

// A failed write or rename leaves the logo that was there and its settings;
// the file is never written in place, so even a failure halfway through the
// bytes cannot leave half a logo behind.
TEST_F(CompanyRoutesTest, AFailedWriteKeepsTheOldLogoAndSettings) {
  const std::string old_png = fixture("logo-200x200.png");
  ASSERT_EQ(upload(old_png)->status, 200);
  const std::string old_time = setting(kSettingCompanyLogoUpdatedAt);

  auto expect_unchanged = [&](const httplib::Result& res) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"error":"logo_write","message":"图标写入失败，请检查数据目录权限"})");
    EXPECT_EQ(setting(kSettingCompanyLogoPath), kLogoPngPath);
    EXPECT_EQ(setting(kSettingCompanyLogoUpdatedAt), old_time);
    EXPECT_EQ(testing::read_file(data_dir() / kLogoPngPath), old_png);
    EXPECT_EQ(admin().get("/company-logo")->body, old_png);
  };

  {
    SCOPED_TRACE("write cut short by the file size limit");
    // The process may write files of at most 1 MiB while the upload runs
    // (well above the database's own files), so the write of a 2 MiB logo
    // fails (EFBIG) halfway.
    constexpr rlim_t kLimit = 1024 * 1024;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto res = upload(padded_png(kLogoMaxBytes));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    expect_unchanged(res);
    EXPECT_EQ(asset_files(), std::vector<std::string>{"company-logo.png"});
  }
  {
    SCOPED_TRACE("rename refused: a folder holds the target's name");
    testing::write_file(assets() / "company-logo.jpg" / "keep", "x");
    auto res = upload(fixture("logo-300x100.jpg"));
    expect_unchanged(res);
    EXPECT_EQ(asset_files(), (std::vector<std::string>{"company-logo.jpg", "company-logo.png"}));
    fs::remove_all(assets() / "company-logo.jpg");
  }
  {
    SCOPED_TRACE("temporary file cannot be opened");
    fs::create_directories(assets() / "company-logo.png.tmp");
    expect_unchanged(upload(fixture("logo-100x100.png")));
  }
}

}  // namespace
}  // namespace norvane
