// The update service's own refusals, without HTTP: which rule answers an
// order, in which order, and that a refused order starts nothing. The
// downloads and hand-offs themselves are exercised over HTTP by the update
// route tests.
#include "update/update_service.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/expect_app_error.h"
#include "tests/support/temp_dir.h"
#include "update/version.h"

namespace norvane {
namespace {

using testing::expect_app_error;

constexpr char kKey[] = "2a6b67102be85438ded1a1446c7639de8dbdbc33f520500a5c33996d9790c09b";
constexpr char kProgramVersion[] = "1.2.6";

DownloadOrder newer_package() {
  DownloadOrder order;
  order.package.version = "1.3.0";
  order.package.file_name = "norvane-1.3.0.run";
  order.package.url = "https://github.com/norvane/norvane/releases/download/v1.3.0/norvane-1.3.0.run";
  order.package.sha256 = std::string(64, 'a');
  order.package.size = 1000;
  return order;
}

TEST(UpdateServiceTest, AnOrderIsRefusedByTheFirstRuleItBreaksAndStartsNothing) {
  struct Case {
    const char* what;
    const char* version;
    const char* save_path;
    bool from_this_computer;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"not newer", kProgramVersion, "", true, "no_update", "没有可用的新版本"},
      {"no version text", "v1.3.0", "", true, "no_update", "没有可用的新版本"},
      {"relative save path", "1.3.0", "norvane.run", true, "invalid_path", "保存位置必须是绝对路径"},
      {"save path asked from elsewhere", "1.3.0", "/tmp/norvane.run", false, "invalid_path",
       "只有在本机上才能指定保存位置"},
      {"save path outside the downloads", "1.3.0", "/etc/norvane.run", true, "invalid_path",
       "保存位置必须在下载文件夹内"},
  };
  testing::TempDir data;
  UpdateService service(data.path(), kKey, kProgramVersion);
  for (const auto& c : cases) {
    DownloadOrder order = newer_package();
    order.package.version = c.version;
    order.save_path = c.save_path;
    order.from_this_computer = c.from_this_computer;
    expect_app_error([&] { service.start_download([&] { return order; }); }, c.code, c.message);
    EXPECT_EQ(service.download_status().state, "idle") << c.what;
  }
}

// A manifest that fails its checks closes downloads before the order is
// read, and a portable copy installs nothing before the request is read.
TEST(UpdateServiceTest, RefusalsThatComeBeforeTheRequestIsRead) {
  testing::TempDir data;
  testing::write_file(data.path() / kManifestFileName, "{}");
  UpdateService service(data.path(), kKey, kProgramVersion);
  bool read = false;
  expect_app_error(
      [&] {
        service.start_download([&] {
          read = true;
          return newer_package();
        });
      },
      "update_disabled", "更新检查已关闭，不提供下载");
  expect_app_error(
      [&] {
        service.install([&] {
          read = true;
          return InstallRequest{};
        });
      },
      "install_unsupported", "绿色版不提供自动安装：请退出后手动替换程序目录。");
  EXPECT_FALSE(read);
  EXPECT_EQ(service.download_status().state, "idle");
  EXPECT_FALSE(service.exit_requested());
}

}  // namespace
}  // namespace norvane
