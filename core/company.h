// The company name and logo that every printed card carries.
//
// The name is the setting "print_company_name" (empty means the default
// name); the logo is a PNG or JPEG file in the data directory's `assets`
// folder, named by the setting "company_logo_path" (relative to the data
// directory) together with "company_logo_updated_at". An upload never leaves
// a half-written logo behind: the bytes go to a temporary file beside the
// target, flushed and closed with every step checked, and the rename over
// the target happens inside the write transaction of the two settings, as
// its last step. Any failure up to the rename answers "logo_write" and
// leaves the old file and the settings as they were. The folder is created
// 0700 and the files 0600, like the rest of the data directory.
//
// Uploads and removals of the logo are serialised by the service's own
// mutex (they share the temporary file, and file and settings must change
// as one pair); readers of the logo take no lock while they read the file,
// and a rename is atomic, so a reader sees either the old file or the new
// one. Readers share the bytes they read (logo()): they are read once and
// kept until an upload or a removal ends (whether it succeeded or not), the
// setting names another file, or the file's size or modification time
// changes, so that every read after a change sees the new logo.
#ifndef NORVANE_CORE_COMPANY_H_
#define NORVANE_CORE_COMPANY_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/db.h"
#include "core/image.h"
#include "core/thread_annotations.h"

namespace norvane {

// The longest company name that may be stored, in code points.
inline constexpr std::size_t kCompanyNameMaxChars = 16;
// The largest logo file: 2 MiB.
inline constexpr std::size_t kLogoMaxBytes = 2 * 1024 * 1024;
// The logo file of each format, relative to the data directory.
inline constexpr char kLogoPngPath[] = "assets/company-logo.png";
inline constexpr char kLogoJpegPath[] = "assets/company-logo.jpg";

// The file a stored "company_logo_path" names: one of the two an upload
// writes when the setting is exactly kLogoPngPath or kLogoJpegPath, else
// none (an empty path). So the setting, however it was changed, never
// leads the logo route, which needs no sign-in, to another file of the data
// directory.
std::filesystem::path logo_file_named_by(const std::filesystem::path& data_dir, const std::string& setting);

// Removes the temporary files an interrupted upload left beside the two
// logo files. Only for the start of a server, which holds the data
// directory's instance lock: no upload of any process can be under way
// then. Failures are ignored.
void remove_logo_leftovers(const std::filesystem::path& data_dir);

// What an upload stored.
struct StoredLogo {
  ImageInfo image;
  std::string relative_path;  // kLogoPngPath or kLogoJpegPath
  std::string updated_at;     // the setting as read back after the change
};

// The uploaded logo as a reader gets it.
struct LogoBytes {
  std::filesystem::path file;                // logo_file(); empty when none is set
  std::shared_ptr<const std::string> bytes;  // null when none is set or it is missing, empty or unreadable
};

// The company settings as one read transaction saw them.
struct CompanyInfo {
  std::string name;             // the stored name, or kDefaultCompanyName
  std::string printed_name;     // name fitted to the box (fit_company_name)
  bool is_default = true;       // no name is stored
  std::string logo_updated_at;  // "" when no logo was uploaded
};

class CompanyService {
 public:
  CompanyService(Db& db, std::filesystem::path data_dir);
  CompanyService(const CompanyService&) = delete;
  CompanyService& operator=(const CompanyService&) = delete;

  // Stores the name as entered less the blanks, tabs, carriage returns and
  // line feeds at both ends; "" (after trimming) brings back the default
  // name. More than kCompanyNameMaxChars code points: AppError
  // "bad_company_name", nothing stored.
  void set_name(const std::string& entered);

  // Checks, writes and records a logo. Throws, changing nothing, "bad_logo"
  // (empty, or neither PNG nor JPEG), "logo_too_large" (checked before
  // anything else is read or written), "disk_full" (no room for the file
  // or the settings) or "logo_write". After success the
  // file of the other format is removed (failures ignored).
  StoredLogo upload_logo(const std::string& bytes) NORVANE_EXCLUDES(logo_mutex_);

  // Clears both logo settings, then removes both logo files (failures
  // ignored), so the built-in logo is printed again.
  void remove_logo() NORVANE_EXCLUDES(logo_mutex_);

  // Name and logo time, read together.
  CompanyInfo info() const;

  // The name a card prints: the stored one, or the default, fitted to the
  // box (fit_company_name).
  std::string printed_name() const;
  // The logo file the stored setting names (logo_file_named_by); empty
  // when no usable logo is set.
  std::filesystem::path logo_file() const;
  // The logo file and its bytes, shared with every other reader while they
  // stay the same (see the opening comment). Thread-safe.
  LogoBytes logo() const NORVANE_EXCLUDES(cache_mutex_);

 private:
  // The bytes last read and the file they were read from, as it was then.
  struct CachedLogo {
    std::filesystem::path file;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written;
    std::shared_ptr<const std::string> bytes;
  };

  class ForgetLogoAtEnd;

  // Drops the kept bytes at the end of an upload or a removal.
  void forget_logo() const NORVANE_EXCLUDES(cache_mutex_);

  Db& db_;
  const std::filesystem::path data_dir_;
  // Held across the whole of an upload or a removal: it guards no field but
  // the logo files and their two settings, which change as one pair.
  Mutex logo_mutex_;
  // Taken only to look at or replace the kept bytes, never while a file is
  // read; an upload or a removal takes it inside logo_mutex_ as it ends,
  // and nothing is taken inside it.
  mutable Mutex cache_mutex_;
  mutable CachedLogo cached_ NORVANE_GUARDED_BY(cache_mutex_);
  // Counts the uploads and removals that ended: bytes a reader read while
  // one ended are not kept, as they may be the old logo's.
  mutable std::uint64_t logo_changes_ NORVANE_GUARDED_BY(cache_mutex_) = 0;
};

}  // namespace norvane

#endif  // NORVANE_CORE_COMPANY_H_
