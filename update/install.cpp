// The checks of an install request and the hand-off to the update assistant.
#include "update/install.h"

#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"
#include "update/handoff.h"
#include "update/manifest.h"
#include "update/start_marker.h"
#include "update/version.h"

namespace norvane {

namespace {

// The installer package: a self-contained executable, ".exe" on Windows.
#ifdef _WIN32
constexpr char kPackageExtension[] = ".exe";
#else
constexpr char kPackageExtension[] = ".run";
#endif

// The weakly canonical form; empty on failure.
std::filesystem::path weakly_canonical_or_empty(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(p, ec);
  return ec ? std::filesystem::path() : out;
}

// Whether `path` lies inside `folder`: its relative form must be non-empty
// and its first component must not be "..". A text test of the prefix ".."
// would also refuse a package named "..update.run".
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Sets the install flag; clears it again unless keep() is called, so a
// request that fails after taking it leaves the next one free.
class InstallClaim {
 public:
  explicit InstallClaim(UpdateDownload& download) : download_(&download) {
    if (!download_->claim_install()) throw AppError(err::kInstallBusy, "已在安装中，请稍候");
  }
  ~InstallClaim() {
    if (download_) download_->release_install();
  }
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;
  // The hand-off succeeded: the flag stays set until the process ends.
  void keep() { download_ = nullptr; }

 private:
  UpdateDownload* download_;
};

// The verified manifest's view; refuses without one.
UpdateView signed_view(const InstallPlace& place) {
  UpdateView view = load_update_view(place.data_dir, place.public_key);
  if (!view.manifest_loaded) {
    throw AppError(err::kUnsignedPackage, "没有经过签名验证的更新清单（manifest.json），不安装任何更新包");
  }
  if (!view.check_enabled) throw AppError(err::kUnsignedPackage, "更新清单未通过校验，不安装任何更新包：" + view.error);
  return view;
}

}  // namespace

void require_installed_copy() {
  if (!is_installed_form_here()) {
    throw AppError(err::kInstallUnsupported, "绿色版不提供自动安装：请退出后手动替换程序目录。");
  }
}

std::filesystem::path hand_off_install(const InstallPlace& place, const InstallRequest& request) {
  // Only a package that a verified manifest lists is ever run: a download
  // without a manifest is checked against nothing but the allowed hosts.
  const UpdateView view = signed_view(place);
  const auto folder = place.data_dir / kUpdatesFolderName;

  std::filesystem::path package;
  std::string expected_sha256;
  int64_t expected_size = 0;
  if (!request.path.empty()) {
    package = platform::path_from_utf8(request.path);
    expected_sha256 = request.sha256;
    expected_size = request.size;
    if (!is_hex64(expected_sha256) || expected_size == 0) {
      throw AppError(err::kManifestInvalid, "指定安装包时必须同时给出 sha256 与字节数");
    }
  } else {
    const auto finished = place.download->finished();
    if (!finished) throw AppError(err::kUpdatePackageMissing, "还没有已下载并校验的更新包");
    package = finished->path;
    expected_sha256 = finished->sha256;
    expected_size = finished->size;
  }

  const auto canonical_updates = weakly_canonical_or_empty(folder);
  if (canonical_updates.empty()) throw AppError(err::kInstallFailed, "数据目录 updates/ 路径不可用");
  const auto canonical_package = weakly_canonical_or_empty(package);
  if (canonical_package.empty()) {
    throw AppError(err::kUpdatePackageMissing, "安装包路径不可用：" + platform::utf8_from_path(package));
  }
  if (!lies_inside(canonical_package, canonical_updates)) {
    throw AppError(err::kInstallPackageInvalid, "安装包必须位于数据目录 updates/ 下");
  }
  if (canonical_package.extension() != kPackageExtension) {
    throw AppError(err::kInstallPackageInvalid, std::string("只接受 ") + kPackageExtension + " 安装包");
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(canonical_package, ec))) {
    throw AppError(err::kUpdatePackageMissing, "安装包不存在：" + platform::utf8_from_path(canonical_package));
  }
  const UpdateVerifyResult check = verify_update_file(canonical_package, expected_size, expected_sha256);
  if (!check.ok) throw AppError(check.code, check.message);
  if (!manifest_lists_package(view, platform::utf8_from_path(canonical_package.filename()), check.size, check.sha256)) {
    throw AppError(err::kUnsignedPackage, "安装包不在已签名的更新清单中（文件名、字节数与 SHA256 须与清单一致），不安装");
  }

  InstallClaim claim(*place.download);
  const auto assistant = folder / kAssistantFileName;
  std::filesystem::copy_file(exe_dir() / kConsoleProgramName, assistant,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) throw AppError(err::kInstallFailed, "无法准备更新协助程序：" + ec.message());
  std::filesystem::remove(folder / kInstallResultFileName, ec);
  std::string error;
  if (!write_apply_state(place.data_dir, ApplyStep::kInstalling, "安装接口已受理，等待协助器接管", &error)) {
    throw AppError(err::kInstallFailed, "无法写入安装状态：" + error);
  }
  UpdateAssistantRequest assistant_request;
  assistant_request.setup = canonical_package;
  assistant_request.wait_pid = static_cast<uint32_t>(current_process_id());
  assistant_request.result = folder / kInstallResultFileName;
  assistant_request.expect_size = check.size;
  assistant_request.expect_sha256 = check.sha256;
  assistant_request.relaunch = module_file_path();
  assistant_request.relaunch_args = own_args_utf8();
  try {
    launch_update_assistant(assistant, assistant_request);
  } catch (const AppError& e) {
    // No assistant runs: the recorded step must not go on saying
    // "installing" for the next reader.
    write_apply_state(place.data_dir, ApplyStep::kFailed, e.what(), nullptr);
    throw;
  }
  claim.keep();
  std::thread(stop_after_install, place.exit_flag).detach();
  return canonical_package;
}

}  // namespace norvane
