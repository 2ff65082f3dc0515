// The update chain's part of a running server: the record of its one update
// download and the exit flag that an install hand-off sets.
//
// Both live behind shared pointers because a thread may outlive the server
// that started it: a running download job writes into the record it holds
// (which carries its own mutex, update/download.h), and the thread that ends
// the server after an install sets the flag it holds. The flag only ever goes
// from false to true; the host programs poll it through ServerHandle.
#ifndef NORVANE_SERVER_UPDATE_STATE_H_
#define NORVANE_SERVER_UPDATE_STATE_H_

#include <atomic>
#include <memory>

#include "update/download.h"

namespace norvane {

class UpdateState {
 public:
  UpdateState()
      : download_(std::make_shared<UpdateDownload>()), exit_flag_(std::make_shared<std::atomic<bool>>(false)) {}
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  // The download record, for a route or a job to share.
  const std::shared_ptr<UpdateDownload>& download() const { return download_; }
  // The exit flag, for a thread that sets it later.
  const std::shared_ptr<std::atomic<bool>>& exit_flag() const { return exit_flag_; }

  void request_exit() { exit_flag_->store(true); }
  bool exit_requested() const { return exit_flag_->load(); }

 private:
  const std::shared_ptr<UpdateDownload> download_;
  const std::shared_ptr<std::atomic<bool>> exit_flag_;
};

}  // namespace norvane

#endif  // NORVANE_SERVER_UPDATE_STATE_H_
