// The heavy places and the refusal of their routes.
#include "server/heavy_limiter.h"

namespace norvane {

std::shared_ptr<SharedPlaces> make_heavy_places() {
  return std::make_shared<SharedPlaces>(kMaxHeavyRunning, kMaxHeavyWaiting, kMaxHeavyWait, kMaxHeavyWaitingBytes);
}

HttpServer::Admission heavy_admission(SharedPlaces& places, std::size_t units, PlaceTurn turn) {
  return {&places, units, turn, kPlacesBusyMessage, kBusyRetryAfterSeconds};
}

}  // namespace norvane
