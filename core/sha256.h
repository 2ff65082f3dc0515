// SHA-256 digests as 64 lowercase hexadecimal digits.
//
// The one digest of the system: migration checksums, embedded web files, the
// font files and downloaded update packages are all compared as these texts.
// It is our own implementation of FIPS 180-4 so that no crypto library is
// needed at run time. Both functions are pure and thread-safe.
#ifndef NORVANE_CORE_SHA256_H_
#define NORVANE_CORE_SHA256_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace norvane {

// SHA-256 of the bytes. Never throws (apart from allocation failure).
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file's whole content, read in chunks so that a large update
// package is never held in memory. An empty file gives the digest of the
// empty input. A file that cannot be opened or read (a folder included)
// throws AppError "io_error" "无法读取文件: " + path.
std::string sha256_file_hex(const std::filesystem::path& file);

}  // namespace norvane

#endif  // NORVANE_CORE_SHA256_H_
