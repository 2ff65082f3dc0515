// The update chain as a running server offers it: what the signed manifest
// in the data directory says, the one background download a server runs at
// a time, the install hand-off and the report of the last install. Every
// rule of these lies here; the update routes (server/update_routes.h) only
// read the request and answer.
//
// A download is started only when no manifest failed its checks
// ("update_disabled", told before the request is read), for a request that
// meets the request rules (update/download.h), that a present manifest
// lists by URL, digest (letter case included), size and version
// ("not_in_manifest"), and whose version is newer than the program's
// ("no_update"). A place to move the package to ("save_path", UTF-8) must be
// absolute, asked for by this computer's own client and inside the user's
// download folder ("invalid_path" each): the download acts on files of the
// server's user, and any account of this computer can reach a loopback
// server, so a save anywhere the server's user may write (an autostart
// entry, say) would let it plant a program there. An existing file is never
// replaced (save_update_copy).
//
// The download record and the exit flag are shared through shared pointers
// because a thread may outlive the server that started it: a running
// download writes into the record it holds (which carries its own mutex),
// and the thread that ends the server after an install sets the flag it
// holds. The flag only ever goes from false to true; the host programs poll
// it. Refusals are AppError values; every member may run on any thread at
// once.
#ifndef NORVANE_UPDATE_UPDATE_SERVICE_H_
#define NORVANE_UPDATE_UPDATE_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "update/download.h"
#include "update/install.h"

namespace norvane {

// What an administrator asks to download.
struct DownloadOrder {
  UpdateDownloadRequest package;
  std::string save_path;            // UTF-8; empty: the package stays in the updates folder
  bool from_this_computer = false;  // asked by this computer's loopback client
};

class UpdateService {
 public:
  // The data directory, the manifest key (64 hexadecimal digits) and the
  // running program's version text.
  UpdateService(std::filesystem::path data_dir, std::string public_key, std::string program_version);
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // The version route's object (version_answer of update/version.h), the
  // manifest read anew; never fails for a missing or bad manifest.
  nlohmann::json version_answer(int64_t schema_version) const;

  // Checks an order against the manifest and the rules above and starts the
  // download on a detached thread; returns the expected size. read_order is
  // called once downloads are allowed at all, so that "update_disabled"
  // comes before whatever reading the order may raise. Also "update_busy"
  // and "install_busy" (UpdateDownload::begin), and "download_failed" when
  // the thread cannot start (the record then says "failed").
  int64_t start_download(const std::function<DownloadOrder()>& read_order);

  // The record as the status route reports it.
  UpdateDownloadStatus download_status() const;

  // "install_unsupported" unless the running program is an installed copy,
  // asked before read_request is called; then hand_off_install
  // (update/install.h), which stops the server 300 ms after it returns the
  // package's canonical path.
  std::filesystem::path install(const std::function<InstallRequest()>& read_request);

  // How the last install ended: the object of install-result.json with
  // "state" "done" ("io_error" when it cannot be read or is no JSON
  // object); else {"state": "interrupted", "detail", "updated_at",
  // "age_seconds"} for an install that said "installing" for more than
  // kStaleInstallSeconds; else {"state": "installing", "updated_at"}; else
  // {"state": "none"}.
  nlohmann::json last_install() const;

  // The download record, shared with the jobs the service starts.
  const std::shared_ptr<UpdateDownload>& download() const { return download_; }

  void request_exit() { exit_flag_->store(true); }
  bool exit_requested() const { return exit_flag_->load(); }

 private:
  const std::filesystem::path data_dir_;
  const std::string public_key_;
  const std::string program_version_;
  const std::shared_ptr<UpdateDownload> download_;
  const std::shared_ptr<std::atomic<bool>> exit_flag_;
};

}  // namespace norvane

#endif  // NORVANE_UPDATE_UPDATE_SERVICE_H_
