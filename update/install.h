// The install hand-off as a service: the checks an install request must
// pass and the start of the update assistant, without any of HTTP.
//
// Only a package that the verified manifest in the data directory lists by
// file name, size and SHA-256 is ever handed over: without a manifest, or
// with one that fails its checks, every request is refused before anything
// else is looked at ("unsigned_package"). The package must lie inside the
// data directory's "updates" folder (after links and ".." are resolved),
// carry the installer's extension (".exe" on Windows, ".run" elsewhere), be
// a regular file and still have the size and digest expected; the
// assistant checks them once more before it runs it.
//
// The install flag of the download record is set by the request that gets
// past the checks and stays set once the assistant was started; a request
// that fails after setting it clears it again, so that one failure does not
// block every later attempt until a restart. Refusals are AppError values.
// Any number of requests may run at once; the flag lets only one through.
#ifndef NORVANE_UPDATE_INSTALL_H_
#define NORVANE_UPDATE_INSTALL_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "update/download.h"

namespace norvane {

// What an install request names: a package of its own (path, with its
// SHA-256 and size) or, with an empty path, the finished download.
struct InstallRequest {
  std::string path;  // UTF-8
  std::string sha256;
  int64_t size = 0;
};

// Where the hand-off happens: the data directory, the manifest key, the
// server's download record and the exit flag the host program polls.
struct InstallPlace {
  std::filesystem::path data_dir;
  std::string public_key;  // 64 hexadecimal digits
  std::shared_ptr<UpdateDownload> download;
  std::shared_ptr<std::atomic<bool>> exit_flag;
};

// Throws "install_unsupported" unless the running program is an installed
// copy; the route asks it before it reads the request.
void require_installed_copy();

// Checks the package, starts the update assistant and, 300 ms later, sets
// the exit flag; returns the package's canonical path. Refusals, in this
// order: "unsigned_package" (no verified manifest), "manifest_invalid" (a
// path without a SHA-256 of 64 hexadecimal digits or without a size),
// "update_package_missing" (no finished download), "install_failed" (the
// updates folder unusable), "update_package_missing" (the path unusable),
// "install_package_invalid" (outside the folder, another extension),
// "update_package_missing" (no regular file), the size or digest check's
// code, "unsigned_package" (not listed), "install_busy", and
// "install_failed" (the assistant's copy, the apply state or its start).
std::filesystem::path hand_off_install(const InstallPlace& place, const InstallRequest& request);

}  // namespace norvane

#endif  // NORVANE_UPDATE_INSTALL_H_
