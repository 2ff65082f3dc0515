// The one table of error codes.
//
// Every failure the system reports carries one of these codes: an AppError
// (core/error.h) is made only from an ErrorCode, so a code exists only as a
// row of NORVANE_ERROR_CODES below, and a row cannot be written without its
// HTTP status (core/http_status.h). The row gives the constant the code is
// named by in the sources (err::kNotFound), its text on the wire ("error" of
// a JSON answer, the bracketed code of the console program's start failure)
// and the status an answer with it carries. The texts are part of the
// interface that clients and scripts rely on: never change one.
//
// To add a code, add one row in the group of its status (or, for a failure
// of the computer rather than of the request, among the 500 rows) and throw
// AppError(err::kTheName, "说明"). The compiler checks that the text is new
// and lower snake_case ASCII.
//
// Everything here is a compile-time constant; any thread may read it.
#ifndef NORVANE_CORE_ERROR_CODES_H_
#define NORVANE_CORE_ERROR_CODES_H_

#include <cstddef>
#include <string_view>

#include "core/http_status.h"

namespace norvane {

// A code: its wire text and the HTTP status of an answer that carries it.
struct ErrorCode {
  std::string_view text;
  int status;

  // Codes are told apart by their text alone, which the table keeps unique.
  friend constexpr bool operator==(const ErrorCode& a, const ErrorCode& b) { return a.text == b.text; }
  friend constexpr bool operator==(const ErrorCode& a, std::string_view text) { return a.text == text; }
};

// X(constant, wire text, status), one row per code.
#define NORVANE_ERROR_CODES(X)                                                     \
  /* The request itself is wrong. */                                               \
  X(kBadRequest, "bad_request", kStatusBadRequest)                                 \
  X(kBadVersion, "bad_version", kStatusBadRequest)                                 \
  X(kInvalidPath, "invalid_path", kStatusBadRequest)                               \
  X(kInvalidDevice, "invalid_device", kStatusBadRequest)                           \
  X(kInvalidUser, "invalid_user", kStatusBadRequest)                               \
  X(kWeakPassword, "weak_password", kStatusBadRequest)                             \
  X(kBadField, "bad_field", kStatusBadRequest)                                     \
  X(kBadJson, "bad_json", kStatusBadRequest)                                       \
  X(kBadHeader, "bad_header", kStatusBadRequest)                                   \
  X(kBadXlsx, "bad_xlsx", kStatusBadRequest)                                       \
  X(kBadBackup, "bad_backup", kStatusBadRequest)                                   \
  /* A backup file that SQLite cannot open; a file it opens but that is no */      \
  /* complete ledger is "bad_backup". */                                           \
  X(kBackupInvalid, "backup_invalid", kStatusBadRequest)                           \
  X(kOldPasswordRequired, "old_password_required", kStatusBadRequest)              \
  X(kBadLogo, "bad_logo", kStatusBadRequest)                                       \
  X(kLogoTooLarge, "logo_too_large", kStatusBadRequest)                            \
  X(kBadCompanyName, "bad_company_name", kStatusBadRequest)                        \
  X(kLogoWrite, "logo_write", kStatusBadRequest)                                   \
  X(kEndpointNotAllowed, "endpoint_not_allowed", kStatusBadRequest)                \
  X(kNoUpdate, "no_update", kStatusBadRequest)                                     \
  X(kNotInManifest, "not_in_manifest", kStatusBadRequest)                          \
  X(kUpdatePackageMissing, "update_package_missing", kStatusBadRequest)            \
  X(kInstallPackageInvalid, "install_package_invalid", kStatusBadRequest)          \
  /* Who is asking. */                                                             \
  X(kInvalidCredentials, "invalid_credentials", kStatusUnauthorized)               \
  X(kUnauthorized, "unauthorized", kStatusUnauthorized)                            \
  X(kForbidden, "forbidden", kStatusForbidden)                                     \
  X(kMustChangePassword, "must_change_password", kStatusForbidden)                 \
  X(kUpdateDisabled, "update_disabled", kStatusForbidden)                          \
  /* An install of a package that no verified manifest lists. */                  \
  X(kUnsignedPackage, "unsigned_package", kStatusForbidden)                        \
  X(kForbiddenSource, "forbidden_source", kStatusForbidden)                        \
  X(kCsrf, "csrf", kStatusForbidden)                                               \
  X(kBadHost, "bad_host", kStatusMisdirected)                                      \
  X(kNotFound, "not_found", kStatusNotFound)                                       \
  /* The stored state does not allow it. */                                        \
  X(kDuplicate, "duplicate", kStatusConflict)                                      \
  X(kLastAdmin, "last_admin", kStatusConflict)                                     \
  X(kSelfDelete, "self_delete", kStatusConflict)                                   \
  X(kNoUser, "no_user", kStatusConflict)                                           \
  X(kLegacyDb, "legacy_db", kStatusConflict)                                       \
  X(kUpdateBusy, "update_busy", kStatusConflict)                                   \
  X(kInstallBusy, "install_busy", kStatusConflict)                                 \
  /* A device change at a stale version. Its answer carries the current */         \
  /* record as well (the device routes send it with conflict_to_json). */          \
  X(kConflict, "conflict", kStatusConflict)                                        \
  X(kLocked, "locked", kStatusLocked)                                              \
  X(kTooManyRequests, "too_many_requests", kStatusTooManyRequests)                 \
  /* The transport's and the body rules' refusals. */                              \
  X(kLengthRequired, "length_required", kStatusLengthRequired)                     \
  X(kPayloadTooLarge, "payload_too_large", kStatusPayloadTooLarge)                 \
  X(kUnsupportedEncoding, "unsupported_encoding", kStatusPayloadTooLarge)          \
  X(kUriTooLong, "uri_too_long", kStatusUriTooLong)                                \
  X(kHeaderTooLarge, "header_too_large", kStatusHeaderTooLarge)                    \
  X(kTooManyConnections, "too_many_connections", kStatusUnavailable)               \
  X(kBusy, "busy", kStatusUnavailable)                                             \
  /* The ledger's file is damaged: nothing that needs the damaged part is */      \
  /* served, and nothing is written, until it is restored. */                     \
  X(kLedgerDamaged, "ledger_damaged", kStatusUnavailable)                          \
  /* The server's own failures. */                                                 \
  X(kInternal, "internal", kStatusInternal)                                        \
  X(kInstallFailed, "install_failed", kStatusInternal)                             \
  X(kBackupFailed, "backup_failed", kStatusInternal)                               \
  X(kIoError, "io_error", kStatusInternal)                                         \
  X(kDbError, "db_error", kStatusInternal)                                         \
  X(kDbExec, "db_exec", kStatusInternal)                                           \
  X(kDbUnexpectedRow, "db_unexpected_row", kStatusInternal)                        \
  X(kPasswordHash, "password_hash", kStatusInternal)                               \
  X(kXlsxWriteFailed, "xlsx_write_failed", kStatusInternal)                        \
  X(kDiskFull, "disk_full", kStatusInsufficientStorage)                            \
  /* Reported only in the update download's record: the package was verified */   \
  /* but could not be copied to its final name. */                                 \
  X(kSaveFailed, "save_failed", kStatusInternal)                                   \
  X(kInstallUnsupported, "install_unsupported", kStatusNotImplemented)             \
  X(kManifestInvalid, "manifest_invalid", kStatusBadGateway)                       \
  X(kDownloadFailed, "download_failed", kStatusBadGateway)                         \
  X(kChecksumMismatch, "checksum_mismatch", kStatusBadGateway)                     \
  /* Failures of the computer rather than of the request: the data folder, */      \
  /* the database file and its schema, the fonts, the listening socket, the */     \
  /* start marker, the settings and the built-in page files. They stop a */        \
  /* start; where one reaches a route it is the server's own failure. */          \
  X(kAppStartedMarker, "app_started_marker", kStatusInternal)                      \
  X(kBadConfig, "bad_config", kStatusInternal)                                     \
  X(kBadListen, "bad_listen", kStatusInternal)                                     \
  X(kDataDir, "data_dir", kStatusInternal)                                         \
  X(kDataDirUnwritable, "data_dir_unwritable", kStatusInternal)                    \
  X(kDbDir, "db_dir", kStatusInternal)                                             \
  X(kDbOpen, "db_open", kStatusInternal)                                           \
  X(kFontCorrupt, "font_corrupt", kStatusInternal)                                 \
  X(kFontMissing, "font_missing", kStatusInternal)                                 \
  X(kInstanceInUse, "instance_in_use", kStatusInternal)                            \
  X(kListenFailed, "listen_failed", kStatusInternal)                               \
  X(kMigrationChecksum, "migration_checksum", kStatusInternal)                     \
  X(kPortInUse, "port_in_use", kStatusInternal)                                    \
  X(kSchemaNewer, "schema_newer", kStatusInternal)                                 \
  X(kWebAssets, "web_assets", kStatusInternal)

namespace err {

#define NORVANE_ERROR_CODE_CONSTANT(name, text, status) inline constexpr ErrorCode name{text, status};
NORVANE_ERROR_CODES(NORVANE_ERROR_CODE_CONSTANT)
#undef NORVANE_ERROR_CODE_CONSTANT

// Every row, in table order.
#define NORVANE_ERROR_CODE_ROW(name, text, status) name,
inline constexpr ErrorCode kAll[] = {NORVANE_ERROR_CODES(NORVANE_ERROR_CODE_ROW)};
#undef NORVANE_ERROR_CODE_ROW

}  // namespace err

namespace error_codes_internal {

constexpr bool is_code_text(std::string_view text) {
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

constexpr bool rows_are_sound() {
  constexpr std::size_t n = sizeof err::kAll / sizeof err::kAll[0];
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_code_text(err::kAll[i].text)) return false;
    if (err::kAll[i].status < kStatusBadRequest) return false;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (err::kAll[i].text == err::kAll[j].text) return false;
    }
  }
  return true;
}

}  // namespace error_codes_internal

static_assert(error_codes_internal::rows_are_sound(),
              "every error code needs a new lower snake_case text and a refusal status");

}  // namespace norvane

#endif  // NORVANE_CORE_ERROR_CODES_H_
