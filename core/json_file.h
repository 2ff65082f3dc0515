// Small state files written whole, never half: the text goes to a temporary
// file beside the target (the target's name with ".tmp" appended), which is
// flushed to disk and then renamed over the target; the folder is flushed
// after the rename. At every moment the target holds either its previous
// complete content or the new one; a failed write keeps the old target and
// removes the temporary file. Files are created with mode 0600, since some
// hold secrets and the folder they live in may be shared.
//
// JSON is written with an indent of 2, keys in sorted order, non-ASCII text
// as UTF-8 (ill-formed UTF-8 becomes U+FFFD), and no line end after the last
// brace. None of these functions throws for file-system failures; the caller
// decides what a false result means. Two writes of the same target must not
// run at once: they share the temporary file.
#ifndef NORVANE_CORE_JSON_FILE_H_
#define NORVANE_CORE_JSON_FILE_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace norvane {

// Writes the bytes atomically, creating missing parent folders (mode 0700).
// On failure returns false and, when error is not null, sets it to
// "无法写入 " + temporary path (cannot create), "写入失败 " + temporary path
// (write or flush failed), or "无法替换 " + target + "：" + system text (the
// rename or the folder flush failed); cause, when not null, receives the
// system's error (a full disk, say).
bool write_file_atomic(const std::filesystem::path& target, std::string_view bytes, std::string* error,
                       std::error_code* cause = nullptr);

// The value as indented JSON through write_file_atomic.
bool write_json_atomic(const std::filesystem::path& target, const nlohmann::json& value, std::string* error,
                       std::error_code* cause = nullptr);
// The same without an error text.
bool write_json_replace(const std::filesystem::path& target, const nlohmann::json& value);

}  // namespace norvane

#endif  // NORVANE_CORE_JSON_FILE_H_
