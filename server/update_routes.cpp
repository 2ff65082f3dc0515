// The version and update routes.
#include "server/update_routes.h"

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_status.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/server.h"
#include "server/server_state.h"
#include "server/sessions.h"
#include "update/download.h"
#include "update/handoff.h"
#include "update/manifest.h"
#include "update/start_marker.h"
#include "update/version.h"

namespace norvane {

namespace {

using Json = nlohmann::json;

// The installer package: a self-contained executable, ".exe" on Windows.
#ifdef _WIN32
constexpr char kPackageExtension[] = ".exe";
#else
constexpr char kPackageExtension[] = ".run";
#endif

std::filesystem::path updates_dir(const ServerState& state) { return state.data_dir / kUpdatesFolderName; }

bool asset_matches(const Json& asset, const UpdateDownloadRequest& request) {
  return asset.value("browser_download_url", std::string()) == request.url &&
         asset.value("digest", std::string()) == "sha256:" + request.sha256 &&
         asset.value("size", int64_t{0}) == request.size && asset.value("version", std::string()) == request.version;
}

// The package's folder, weakly canonical; empty on failure.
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

// Sets the install flag; clears it again unless release() is called, so a
// request that fails after taking it leaves the next one free.
class InstallClaim {
 public:
  explicit InstallClaim(std::shared_ptr<UpdateDownload> download) : download_(std::move(download)) {
    std::lock_guard<std::mutex> lock(download_->mutex);
    if (download_->installing) throw AppError(err::kInstallBusy, "已在安装中，请稍候");
    download_->installing = true;
  }
  ~InstallClaim() {
    if (!download_) return;
    std::lock_guard<std::mutex> lock(download_->mutex);
    download_->installing = false;
  }
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;
  // The hand-off succeeded: the flag stays set until the process ends.
  void keep() { download_.reset(); }

 private:
  std::shared_ptr<UpdateDownload> download_;
};

}  // namespace

void handle_version(const ServerState& state, int64_t schema_version, const HttpRequest&,
                    HttpResponse& res) {
  const UpdateView view = load_update_view(state.data_dir, state.update_public_key);
  send_json(res, version_answer(view, state.data_dir, kVersionText, schema_version), kStatusOk);
}

void handle_update_download(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const UpdateView view = load_update_view(state.data_dir, state.update_public_key);
  if (!view.check_enabled) throw AppError(err::kUpdateDisabled, "更新检查已关闭，不提供下载");

  const JsonBody body = JsonBody::parse(req.body);
  UpdateDownloadRequest request;
  request.version = body.text("version");
  request.file_name = body.text("file_name");
  request.url = body.text("url");
  request.sha256 = body.text("sha256");
  request.size = body.integer("size");

  const std::string rule_message = update_request_error_message(request);
  if (!rule_message.empty()) throw AppError(*validate_update_request(request), rule_message);

  if (view.manifest_loaded) {
    // The version must match as well: a listed old package cannot be passed
    // off as a newer version.
    bool listed = false;
    for (const auto& asset : view.assets) listed = listed || asset_matches(asset, request);
    if (!listed) throw AppError(err::kNotInManifest, "下载信息与更新清单不一致（清单可能已更新，请重新检查更新）");
  }
  if (compare_versions(request.version, kVersionText) != 1) throw AppError(err::kNoUpdate, "没有可用的新版本");

  const std::string save_text = body.text("save_path");
  const std::filesystem::path save_path = utf8_to_path(save_text);
  if (!save_text.empty()) {
    if (!save_path.is_absolute()) throw AppError(err::kInvalidPath, "保存位置必须是绝对路径");
    if (!is_loopback_address(unmap_ipv4_address(req.remote_addr))) {
      throw AppError(err::kInvalidPath, "只有在本机上才能指定保存位置");
    }
    // Any account of this computer can reach a loopback server: a save
    // anywhere the server's user may write (an autostart entry, say) would
    // let it plant a program there.
    if (!lies_within_folder(save_path, platform::user_download_dir())) {
      throw AppError(err::kInvalidPath, "保存位置必须在下载文件夹内");
    }
  }

  const auto folder = updates_dir(state);
  const auto part_path = update_part_path(folder, request.file_name);
  {
    UpdateDownload& d = *state.update.download();
    std::lock_guard<std::mutex> lock(d.mutex);
    // The assistant runs the package up to two minutes after the install
    // route checked it; a download of the same name must not replace it.
    if (d.installing) throw AppError(err::kInstallBusy, "已在安装中，请稍候");
    if (d.state == "running") throw AppError(err::kUpdateBusy, "已有更新包正在下载，请稍候");
    d.state = "running";
    d.total = request.size;
    d.received = 0;
    d.part_path = part_path;
    d.path.clear();
    d.sha256.clear();
    d.code.clear();
    d.error.clear();
  }
  auto job = std::make_unique<DownloadJob>(DownloadJob{state.update.download(), folder, request, save_path});
  try {
    std::thread(download_thread_entry, std::move(job)).detach();
  } catch (const std::system_error& e) {
    // Without its thread the download never ends by itself: the state must
    // not stay "running" and refuse every later request.
    UpdateDownload& d = *state.update.download();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.state = "failed";
    d.code = err::kDownloadFailed.text;
    d.error = std::string("无法启动下载：") + e.what();
    throw AppError(err::kDownloadFailed, d.error);
  }
  send_json(res, Json{{"state", "running"}, {"total", request.size}}, kStatusAccepted);
}

void handle_update_download_status(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  UpdateDownload& d = *state.update.download();
  std::lock_guard<std::mutex> lock(d.mutex);
  int64_t received = d.received;
  if (d.state == "running" && !d.part_path.empty()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(d.part_path, ec);
    if (!ec) received = static_cast<int64_t>(size);
  }
  send_json(res,
            Json{{"state", d.state},
                 {"received", received},
                 {"total", d.total},
                 {"path", d.path},
                 {"sha256", d.sha256},
                 {"code", d.code},
                 {"error", d.error}},
            kStatusOk);
}

void handle_update_install(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  if (!is_installed_form_here()) {
    throw AppError(err::kInstallUnsupported, "绿色版不提供自动安装：请退出后手动替换程序目录。");
  }
  const JsonBody body = JsonBody::parse(req.body);
  const auto folder = updates_dir(state);
  // Only a package that a verified manifest lists is ever run: a download
  // without a manifest is checked against nothing but the allowed hosts.
  const UpdateView view = load_update_view(state.data_dir, state.update_public_key);
  if (!view.manifest_loaded) {
    throw AppError(err::kUnsignedPackage, "没有经过签名验证的更新清单（manifest.json），不安装任何更新包");
  }
  if (!view.check_enabled) throw AppError(err::kUnsignedPackage, "更新清单未通过校验，不安装任何更新包：" + view.error);

  std::filesystem::path package;
  std::string expected_sha256;
  int64_t expected_size = 0;
  const std::string given_path = body.text("path");
  if (!given_path.empty()) {
    package = utf8_to_path(given_path);
    expected_sha256 = body.text("sha256");
    expected_size = body.integer("size");
    if (!is_hex64(expected_sha256) || expected_size == 0) {
      throw AppError(err::kManifestInvalid, "指定安装包时必须同时给出 sha256 与字节数");
    }
  } else {
    UpdateDownload& d = *state.update.download();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.state != "done") throw AppError(err::kUpdatePackageMissing, "还没有已下载并校验的更新包");
    package = utf8_to_path(d.path);
    expected_sha256 = d.sha256;
    expected_size = d.total;
  }

  const auto canonical_updates = weakly_canonical_or_empty(folder);
  if (canonical_updates.empty()) throw AppError(err::kInstallFailed, "数据目录 updates/ 路径不可用");
  const auto canonical_package = weakly_canonical_or_empty(package);
  if (canonical_package.empty()) {
    throw AppError(err::kUpdatePackageMissing, "安装包路径不可用：" + path_to_utf8(package));
  }
  if (!lies_inside(canonical_package, canonical_updates)) {
    throw AppError(err::kInstallPackageInvalid, "安装包必须位于数据目录 updates/ 下");
  }
  if (canonical_package.extension() != kPackageExtension) {
    throw AppError(err::kInstallPackageInvalid, std::string("只接受 ") + kPackageExtension + " 安装包");
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(canonical_package, ec))) {
    throw AppError(err::kUpdatePackageMissing, "安装包不存在：" + path_to_utf8(canonical_package));
  }
  const UpdateVerifyResult check = verify_update_file(canonical_package, expected_size, expected_sha256);
  if (!check.ok) throw AppError(check.code, check.message);
  if (!manifest_lists_package(view, path_to_utf8(canonical_package.filename()), check.size, check.sha256)) {
    throw AppError(err::kUnsignedPackage, "安装包不在已签名的更新清单中（文件名、字节数与 SHA256 须与清单一致），不安装");
  }

  InstallClaim claim(state.update.download());
  const auto assistant = folder / kAssistantFileName;
  std::filesystem::copy_file(exe_dir() / kConsoleProgramName, assistant,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) throw AppError(err::kInstallFailed, "无法准备更新协助程序：" + ec.message());
  std::filesystem::remove(folder / kInstallResultFileName, ec);
  std::string error;
  if (!write_apply_state(state.data_dir, ApplyStep::kInstalling, "安装接口已受理，等待协助器接管", &error)) {
    throw AppError(err::kInstallFailed, "无法写入安装状态：" + error);
  }
  UpdateAssistantRequest request;
  request.setup = canonical_package;
  request.wait_pid = static_cast<uint32_t>(current_process_id());
  request.result = folder / kInstallResultFileName;
  request.expect_size = check.size;
  request.expect_sha256 = check.sha256;
  request.relaunch = module_file_path();
  request.relaunch_args = own_args_utf8();
  try {
    launch_update_assistant(assistant, request);
  } catch (const AppError& e) {
    // No assistant runs: the recorded step must not go on saying
    // "installing" for the next reader.
    write_apply_state(state.data_dir, ApplyStep::kFailed, e.what(), nullptr);
    throw;
  }
  claim.keep();

  send_json(res, Json{{"setup", path_to_utf8(canonical_package)}, {"state", "installing"}}, kStatusAccepted);
  std::thread(stop_after_install, state.update.exit_flag()).detach();
}

void handle_install_result(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const auto file = updates_dir(state) / kInstallResultFileName;
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    std::string text;
    if (platform::read_file_chunks(file, [&](const char* data, std::size_t size) { text.append(data, size); })) {
      throw AppError(err::kIoError, "无法读取安装结果文件");
    }
    Json result = Json::parse(text, nullptr, false);
    if (!result.is_object()) throw AppError(err::kIoError, "安装结果文件不是合法 JSON");
    result["state"] = "done";
    send_json(res, result, kStatusOk);
    return;
  }
  const ApplyState apply = read_apply_state(state.data_dir);
  if (is_stale_installing(apply, kStaleInstallSeconds)) {
    send_json(res,
              Json{{"state", "interrupted"},
                   {"detail", "升级被中断：协助器未完成安装"},
                   {"updated_at", apply.updated_at},
                   {"age_seconds", apply.age_seconds}},
              kStatusOk);
    return;
  }
  if (apply.exists && apply.state == "installing") {
    send_json(res, Json{{"state", "installing"}, {"updated_at", apply.updated_at}}, kStatusOk);
    return;
  }
  send_json(res, Json{{"state", "none"}}, kStatusOk);
}

}  // namespace norvane
