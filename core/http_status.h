// The HTTP statuses the system answers with, by name.
//
// The one home of these numbers: the error codes (core/error_codes.h) carry
// their status from here, and every route, hook and the transport name a
// success or a refusal with these constants rather than a number of its own.
// They live in core only because the error codes do; nothing here depends
// on the HTTP layer.
#ifndef NORVANE_CORE_HTTP_STATUS_H_
#define NORVANE_CORE_HTTP_STATUS_H_

namespace norvane {

inline constexpr int kStatusOk = 200;
inline constexpr int kStatusCreated = 201;
// The work goes on after the answer (an update download or install).
inline constexpr int kStatusAccepted = 202;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusLengthRequired = 411;
inline constexpr int kStatusPayloadTooLarge = 413;
inline constexpr int kStatusUriTooLong = 414;
// The Host header names a host this server does not answer to.
inline constexpr int kStatusMisdirected = 421;
inline constexpr int kStatusLocked = 423;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusHeaderTooLarge = 431;
inline constexpr int kStatusInternal = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusUnavailable = 503;
// Insufficient Storage: refused for want of room, not because the server is
// busy; trying again helps only after space is freed.
inline constexpr int kStatusInsufficientStorage = 507;

// The first status of a refusal: the error hook looks at answers from here
// up.
inline constexpr int kFirstErrorStatus = kStatusBadRequest;

}  // namespace norvane

#endif  // NORVANE_CORE_HTTP_STATUS_H_
