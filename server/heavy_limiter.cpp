// The admission of heavy requests: a count of running ones and a queue of
// tickets for those waiting their turn.
#include "server/heavy_limiter.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/error.h"

namespace norvane {

HeavyLimiter::HeavyLimiter(std::size_t max_running, std::size_t max_waiting, std::chrono::milliseconds max_wait)
    : max_running_(max_running), max_waiting_(max_waiting), max_wait_(max_wait) {}

bool HeavyLimiter::acquire(std::size_t units) {
  units = std::clamp<std::size_t>(units, 1, max_running_);
  MutexLock lock(mutex_);
  if (running_ + units <= max_running_ && queue_.empty()) {
    running_ += units;
    return true;
  }
  if (queue_.size() >= max_waiting_) return false;
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  bool admitted = true;
  while (!is_turn_of(ticket, units)) {
    if (!turn_.wait_until(lock, deadline)) {
      // A turn that came with the deadline still counts.
      admitted = is_turn_of(ticket, units);
      break;
    }
  }
  queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  if (admitted) running_ += units;
  // The next in line may be free to go now that this one left the queue.
  turn_.notify_all();
  return admitted;
}

bool HeavyLimiter::is_turn_of(std::uint64_t ticket, std::size_t units) const {
  return running_ + units <= max_running_ && queue_.front() == ticket;
}

bool HeavyLimiter::release(std::size_t units) {
  units = std::clamp<std::size_t>(units, 1, max_running_);
  bool idle = false;
  {
    MutexLock lock(mutex_);
    running_ -= units;
    idle = running_ == 0 && queue_.empty();
  }
  turn_.notify_all();
  return idle;
}

std::size_t HeavyLimiter::running() const {
  MutexLock lock(mutex_);
  return running_;
}

std::size_t HeavyLimiter::waiting() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

HttpServer::Handler limit_heavy(std::shared_ptr<HeavyLimiter> limiter, HttpServer::Handler handler,
                                std::size_t units) {
  return [limiter = std::move(limiter), handler = std::move(handler), units](const HttpRequest& req,
                                                                            HttpResponse& res) {
    if (!limiter->acquire(units)) {
      res.set_header("Retry-After", std::to_string(kBusyRetryAfterSeconds));
      throw AppError(err::kBusy, kBusyMessage);
    }
    // The last heavy request of a burst has the memory freed by all of them
    // handed back to the system: their buffers are large but short-lived,
    // and the allocator would otherwise keep them for good. The transport's
    // deferred trim does it once the exchanges pause, not on this worker
    // before the answer, since the trim holds up every allocation.
    struct Release {
      HeavyLimiter& limiter;
      HttpResponse& res;
      std::size_t units;
      ~Release() {
        if (limiter.release(units)) res.release_memory_after = true;
      }
    } release{*limiter, res, units};
    handler(req, res);
  };
}

}  // namespace norvane
