// The heavy routes' handlers run inside the shared places: refused with 503,
// and the burst's last one hands freed memory back.
#include "server/heavy_limiter.h"

#include <string>
#include <utility>

#include "core/error.h"

namespace norvane {

namespace {

[[noreturn]] void refuse_busy(HttpResponse& res) {
  res.set_header("Retry-After", std::to_string(kBusyRetryAfterSeconds));
  throw AppError(err::kBusy, kBusyMessage);
}

}  // namespace

HttpServer::Handler limit_heavy(std::shared_ptr<SharedPlaces> limiter, HeavyHolderOf holder_of,
                                HttpServer::Handler handler, std::size_t units, PlaceTurn turn) {
  return [limiter = std::move(limiter), holder_of = std::move(holder_of), handler = std::move(handler), units,
          turn](const HttpRequest& req, HttpResponse& res) {
    const std::string holder = holder_of(req);
    if (!limiter->acquire(holder, units, turn)) refuse_busy(res);
    // The last heavy request of a burst has the memory freed by all of them
    // handed back to the system: their buffers are large but short-lived,
    // and the allocator would otherwise keep them for good. The transport's
    // deferred trim does it once the exchanges pause, not on this worker
    // before the answer, since the trim holds up every allocation.
    struct Release {
      SharedPlaces& limiter;
      const std::string& holder;
      HttpResponse& res;
      std::size_t units;
      ~Release() {
        if (limiter.release(holder, units)) res.release_memory_after = true;
      }
    } release{*limiter, holder, res, units};
    handler(req, res);
  };
}

}  // namespace norvane
