// Admission of the heavy requests: those that may hold tens of MiB or a
// core for seconds (import, export, template, print cards, backup, restore,
// logo upload).
//
// Contract: the heavy routes share one SharedPlaces (core/shared_places.h)
// of kMaxHeavyRunning units; kMaxHeavyWaiting requests holding at most
// kMaxHeavyWaitingBytes of bodies wait, each at most kMaxHeavyWait, parked
// by the transport without a worker (server/http_server.h). Their holders
// are request_holder's (an account, or the client address of a request
// without one); an import takes kImportUnits, every other request one unit,
// and the administrator's backup, restore and logo upload stand in line as
// urgent. Light requests never pass through it, so they never wait behind a
// heavy one. A refusal answers 503 "busy" with kPlacesBusyMessage and a
// Retry-After header; the last heavy request of a burst has the memory it
// freed handed back to the system.
#ifndef NORVANE_SERVER_HEAVY_LIMITER_H_
#define NORVANE_SERVER_HEAVY_LIMITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/shared_places.h"
#include "server/http_server.h"

namespace norvane {

// Two heavy requests at once. Each may hold an 8 MiB body and the rows read
// from it, a copy of the database or an export's compression buffers, and
// keeps a core busy for seconds: two bound the memory of the work that runs
// at about twice that of one while the other workers stay free for everyone
// else. A burst's peak memory is more than that: the bodies parked while
// they wait (up to kMaxHeavyWaitingBytes) and the bodies not yet handed on
// come on top of it. Large bodies still arriving, or read whole and waiting
// for a worker, hold at most kMaxBodyBytesInFlight (512 MiB) in all,
// kMaxBodyBytesPerAccount (64 MiB) of one account, whatever its addresses,
// and the small ones at most kMaxSmallBodyBytes a connection, 256 MiB at
// the connection cap (server/http_server.h). So the bodies of requests
// take at most 512 + 256 MiB under way + 64 MiB parked here + 2 x 8 MiB of
// those that run, some 850 MiB, with the password checks' 4 MiB of parked
// bodies beside them; the small bodies reach their share only when four
// thousand connections each send one at once.
inline constexpr std::size_t kMaxHeavyRunning = 2;
// Those that wait hold no worker, only their connection and body: an
// office's whole staff may ask at the same moment and still find its turn.
// Past this many, a newcomer takes a flooding client's latest place or is
// refused.
inline constexpr std::size_t kMaxHeavyWaiting = 32;
// The bodies that wait together (imports: 8 MiB each at most), so that the
// queue's memory stays bounded whatever its requests carry.
inline constexpr std::uint64_t kMaxHeavyWaitingBytes = 64ull * 1024 * 1024;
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

// The heavy places of a server.
std::shared_ptr<SharedPlaces> make_heavy_places();

// The admission of a heavy route into `places`: `units` for the request's
// holder, in `turn`; refused: Retry-After and AppError "busy" (503).
HttpServer::Admission heavy_admission(SharedPlaces& places, std::size_t units = 1,
                                      PlaceTurn turn = PlaceTurn::kInLine);

}  // namespace norvane

#endif  // NORVANE_SERVER_HEAVY_LIMITER_H_
