// The heavy places and the refusal of their routes.
#include "server/heavy_limiter.h"

namespace norvane {

std::shared_ptr<SharedPlaces> make_heavy_places() {
  // One object whose running, waiting, wait and waiting-byte limits are heavy_limiter.h's
  // constants.
  return std::make_shared<SharedPlaces>(kMaxHeavyRunning, kMaxHeavyWaiting, kMaxHeavyWait, kMaxHeavyWaitingBytes);
}

HttpServer::Admission heavy_admission(SharedPlaces& places, std::size_t units, PlaceTurn turn) {
  HttpServer::Admission admission;
  admission.places = &places;
  admission.units = units;
  admission.turn = turn;
  // A refusal answers with this text and a Retry-After of kBusyRetryAfterSeconds, five.
  admission.busy_message = kPlacesBusyMessage;
  admission.retry_after_seconds = kBusyRetryAfterSeconds;
  return admission;
}

}  // namespace norvane
