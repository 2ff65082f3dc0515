// The heavy places and the refusal of their routes.
#include "server/heavy_limiter.h"

#include <string>

#include "core/error.h"

namespace norvane {

std::shared_ptr<SharedPlaces> make_heavy_places() {
  return std::make_shared<SharedPlaces>(kMaxHeavyRunning, kMaxHeavyWaiting, kMaxHeavyWait, kMaxHeavyWaitingBytes);
}

HttpServer::Admission heavy_admission(SharedPlaces& places, std::size_t units, PlaceTurn turn) {
  return {&places, units, turn, [](const HttpRequest&, HttpResponse& res) {
            res.set_header("Retry-After", std::to_string(kBusyRetryAfterSeconds));
            throw AppError(err::kBusy, kPlacesBusyMessage);
          }};
}

}  // namespace norvane
