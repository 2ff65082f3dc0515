// Admission of the heavy requests: those that may hold tens of MiB or a
// core for seconds (import, export, template, print cards, backup, restore,
// logo upload).
//
// Contract: the heavy routes share one SharedPlaces (core/shared_places.h)
// of kMaxHeavyRunning units and kMaxHeavyWaiting waiting places, whose
// holders are request_holder's (an account, or the client address of a
// request without one); an import takes kImportUnits, every other request
// one unit, and the administrator's backup, restore and logo upload stand in
// line as urgent. Light requests never pass through it, so they never wait
// behind a heavy one: a waiting request holds a worker of the pool, and the
// running and waiting counts together stay well below the pool's size.
//
// limit_heavy wraps a route's handler: a refusal answers 503 "busy" with the
// message kBusyMessage and a Retry-After header, and the last heavy request
// of a burst has freed memory handed back to the system.
#ifndef NORVANE_SERVER_HEAVY_LIMITER_H_
#define NORVANE_SERVER_HEAVY_LIMITER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/shared_places.h"
#include "server/http_server.h"

namespace norvane {

// Two heavy requests at once. Each may hold an 8 MiB body and the rows read
// from it, a copy of the database or an export's compression buffers, and
// keeps a core busy for seconds; an office rarely has more than two people
// doing bulk work at the same moment, and two bound the peak memory at about
// twice that of one while the other workers stay free for everyone else.
inline constexpr std::size_t kMaxHeavyRunning = 2;
// Two more may wait: a second click or a colleague's export finds its turn
// instead of an error. Running plus waiting (4), with the password checks'
// own 4, leave at least half of the smallest worker pool (16) to light
// requests.
inline constexpr std::size_t kMaxHeavyWaiting = 2;
// The longest a request waits for its turn: longer than a typical export or
// import of a large ledger, short enough that a browser has not given up.
inline constexpr std::chrono::milliseconds kMaxHeavyWait{15'000};
// The units an import takes: all of them, so that it runs alone. An import
// holds the records it checked until its one write transaction commits, and
// imports wait for each other at the database's writer anyway: two at once
// would only add their memory up, and an export beside one would wait on
// nothing but the same memory.
inline constexpr std::size_t kImportUnits = kMaxHeavyRunning;
// What a refused request is told to wait before trying again.
inline constexpr int kBusyRetryAfterSeconds = 5;
inline constexpr char kBusyMessage[] = "服务器正忙，请稍后重试";

// Who holds a heavy request: a key of the request's account, or of its
// client address when it has no account.
using HeavyHolderOf = std::function<std::string(const HttpRequest&)>;

// The handler run under the limiter, taking `units` for the request's
// holder; refused: Retry-After and AppError "busy" (503).
HttpServer::Handler limit_heavy(std::shared_ptr<SharedPlaces> limiter, HeavyHolderOf holder_of,
                                HttpServer::Handler handler, std::size_t units = 1,
                                PlaceTurn turn = PlaceTurn::kInLine);

}  // namespace norvane

#endif  // NORVANE_SERVER_HEAVY_LIMITER_H_
