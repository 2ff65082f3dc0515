// The checks of a download order, the start of the download thread, the
// install hand-off and the report of the last install.
#include "update/update_service.h"

#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"
#include "platform/platform.h"
#include "update/handoff.h"
#include "update/start_marker.h"
#include "update/version.h"

namespace norvane {

namespace {

using Json = nlohmann::json;

// All four fields must be equal byte for byte; a missing field compares as empty or 0, and the
// digest's "sha256:" prefix and letter case must match as load_update_view builds them.
bool asset_matches(const Json& asset, const UpdateDownloadRequest& request) {
  return asset.value("browser_download_url", std::string()) == request.url &&
         asset.value("digest", std::string()) == "sha256:" + request.sha256 &&
         asset.value("size", int64_t{0}) == request.size && asset.value("version", std::string()) == request.version;
}

// The place a finished package moves to; empty for none.
std::filesystem::path checked_save_path(const DownloadOrder& order) {
  // The path is converted before the empty check; an empty save_path gives an empty path, meaning
  // no move.
  const std::filesystem::path save_path = platform::path_from_utf8(order.save_path);
  if (order.save_path.empty()) return save_path;
  // The checks run in order: absolute, asked from this computer, then inside the user's download
  // folder, each refused as kInvalidPath.
  if (!save_path.is_absolute()) throw AppError(err::kInvalidPath, "保存位置必须是绝对路径");
  if (!order.from_this_computer) throw AppError(err::kInvalidPath, "只有在本机上才能指定保存位置");
  if (!lies_within_folder(save_path, platform::user_download_dir())) {
    throw AppError(err::kInvalidPath, "保存位置必须在下载文件夹内");
  }
  return save_path;
}

}  // namespace

// Each service creates its own download record and a flag starting at false; both are shared with
// any jobs it starts.
UpdateService::UpdateService(std::filesystem::path data_dir, std::string public_key, std::string program_version)
    : data_dir_(std::move(data_dir)),
      public_key_(std::move(public_key)),
      program_version_(std::move(program_version)),
      download_(std::make_shared<UpdateDownload>()),
      exit_flag_(std::make_shared<std::atomic<bool>>(false)) {}

Json UpdateService::version_answer(int64_t schema_version) const {
  // The manifest is read from disk anew on every call, so a replaced file shows up at once.
  const UpdateView view = load_update_view(data_dir_, public_key_);
  return norvane::version_answer(view, data_dir_, program_version_, schema_version);
}

int64_t UpdateService::start_download(const std::function<DownloadOrder()>& read_order) {
  const UpdateView view = load_update_view(data_dir_, public_key_);
  // The refusal comes before read_order is called, so a disabled check wins over any error from
  // reading the order.
  if (!view.check_enabled) throw AppError(err::kUpdateDisabled, "更新检查已关闭，不提供下载");

  const DownloadOrder order = read_order();
  const UpdateDownloadRequest& request = order.package;
  const std::string rule_message = update_request_error_message(request);
  // A non-empty message means the request broke a rule; its code comes from
  // validate_update_request.
  if (!rule_message.empty()) throw AppError(*validate_update_request(request), rule_message);

  // Without a manifest file the listing check is skipped; only the version rule below applies.
  if (view.manifest_loaded) {
    // The version must match as well: a listed old package cannot be passed
    // off as a newer version.
    bool listed = false;
    for (const auto& asset : view.assets) listed = listed || asset_matches(asset, request);
    if (!listed) throw AppError(err::kNotInManifest, "下载信息与更新清单不一致（清单可能已更新，请重新检查更新）");
  }
  // Equal, older and unparsable versions are refused, because compare_versions gives 0 when either
  // text fails to parse; for example "1.2" against "1.2.0" is 0.
  if (compare_versions(request.version, program_version_) != 1) throw AppError(err::kNoUpdate, "没有可用的新版本");

  // The save path is checked before begin, so a refusal leaves the download record untouched.
  const std::filesystem::path save_path = checked_save_path(order);
  const std::filesystem::path folder = data_dir_ / kUpdatesFolderName;
  // begin marks the record as running and may throw "update_busy" or "install_busy"; after this,
  // any failure must finish the record.
  download_->begin(request.size, update_part_path(folder, request.file_name));
  auto job = std::make_unique<DownloadJob>(DownloadJob{download_, folder, request, save_path});
  try {
    // The detached thread takes over the job, and through it a shared pointer to the record, which
    // keeps the record alive.
    std::thread(download_thread_entry, std::move(job)).detach();
  } catch (const std::system_error& e) {
    // Without its thread the download never ends by itself: the state must
    // not stay "running" and refuse every later request.
    UpdateDownloadResult failed;
    failed.code = err::kDownloadFailed;
    failed.message = std::string("无法启动下载：") + e.what();
    download_->finish(failed);
    throw AppError(failed.code, failed.message);
  }
  return request.size;
}

UpdateDownloadStatus UpdateService::download_status() const { return download_->status(); }

std::filesystem::path UpdateService::install(const std::function<InstallRequest()>& read_request) {
  // The installed-copy check comes before the request is read, so "install_unsupported" wins over
  // any error from reading it.
  require_installed_copy();
  return hand_off_install(InstallPlace{data_dir_, public_key_, download_, exit_flag_}, read_request());
}

Json UpdateService::last_install() const {
  const auto file = data_dir_ / kUpdatesFolderName / kInstallResultFileName;
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    std::string text;
    // A true return from read_file_chunks is treated as a read failure.
    if (platform::read_file_chunks(file, [&](const char* data, std::size_t size) { text.append(data, size); })) {
      throw AppError(err::kIoError, "无法读取安装结果文件");
    }
    Json result = Json::parse(text, nullptr, false);
    if (!result.is_object()) throw AppError(err::kIoError, "安装结果文件不是合法 JSON");
    // "state" is overwritten with "done", whatever the file may say.
    result["state"] = "done";
    return result;
  }
  const ApplyState apply = read_apply_state(data_dir_);
  // The stale check runs before the plain "installing" case, so an old "installing" state is
  // reported as interrupted.
  if (is_stale_installing(apply, kStaleInstallSeconds)) {
    return Json{{"state", "interrupted"},
                {"detail", "升级被中断：协助器未完成安装"},
                {"updated_at", apply.updated_at},
                {"age_seconds", apply.age_seconds}};
  }
  if (apply.exists && apply.state == "installing") return Json{{"state", "installing"}, {"updated_at", apply.updated_at}};
  return Json{{"state", "none"}};
}

}  // namespace norvane
