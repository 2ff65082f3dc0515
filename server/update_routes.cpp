// The version and update routes.
#include "server/update_routes.h"

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_status.h"
#include "core/text.h"
#include "platform/platform.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/server.h"
#include "server/server_state.h"
#include "server/sessions.h"
#include "update/download.h"
#include "update/handoff.h"
#include "update/install.h"
#include "update/start_marker.h"
#include "update/version.h"

namespace norvane {

namespace {

using Json = nlohmann::json;

std::filesystem::path updates_dir(const ServerState& state) { return state.config.data_dir / kUpdatesFolderName; }

bool asset_matches(const Json& asset, const UpdateDownloadRequest& request) {
  return asset.value("browser_download_url", std::string()) == request.url &&
         asset.value("digest", std::string()) == "sha256:" + request.sha256 &&
         asset.value("size", int64_t{0}) == request.size && asset.value("version", std::string()) == request.version;
}

}  // namespace

void handle_version(const ServerState& state, int64_t schema_version, const HttpRequest&,
                    HttpResponse& res) {
  const UpdateView view = load_update_view(state.config.data_dir, state.config.update_public_key);
  send_json(res, version_answer(view, state.config.data_dir, kVersionText, schema_version), kStatusOk);
}

void handle_update_download(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const UpdateView view = load_update_view(state.config.data_dir, state.config.update_public_key);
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
  state.update.download()->begin(request.size, part_path);
  auto job = std::make_unique<DownloadJob>(DownloadJob{state.update.download(), folder, request, save_path});
  try {
    std::thread(download_thread_entry, std::move(job)).detach();
  } catch (const std::system_error& e) {
    // Without its thread the download never ends by itself: the state must
    // not stay "running" and refuse every later request.
    UpdateDownloadResult failed;
    failed.code = err::kDownloadFailed;
    failed.message = std::string("无法启动下载：") + e.what();
    state.update.download()->finish(failed);
    throw AppError(failed.code, failed.message);
  }
  send_json(res, Json{{"state", "running"}, {"total", request.size}}, kStatusAccepted);
}

void handle_update_download_status(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const UpdateDownloadStatus d = state.update.download()->status();
  send_json(res,
            Json{{"state", d.state},
                 {"received", d.received},
                 {"total", d.total},
                 {"path", d.path},
                 {"sha256", d.sha256},
                 {"code", d.code ? d.code->text : std::string_view()},
                 {"error", d.error}},
            kStatusOk);
}

void handle_update_install(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_installed_copy();
  const JsonBody body = JsonBody::parse(req.body);
  InstallRequest request;
  request.path = body.text("path");
  if (!request.path.empty()) {
    request.sha256 = body.text("sha256");
    request.size = body.integer("size");
  }
  const std::filesystem::path setup = hand_off_install(
      InstallPlace{state.config.data_dir, state.config.update_public_key, state.update.download(), state.update.exit_flag()},
      request);
  send_json(res, Json{{"setup", path_to_utf8(setup)}, {"state", "installing"}}, kStatusAccepted);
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
  const ApplyState apply = read_apply_state(state.config.data_dir);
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
