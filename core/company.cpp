// Storing the company name and the company logo.
#include "core/company.h"

#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/settings.h"
#include "core/settings_dao.h"
#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

constexpr char kTempSuffix[] = ".tmp";
constexpr char kLogoWriteMessage[] = "图标写入失败，请检查数据目录权限";

[[noreturn]] void throw_logo_write() { throw AppError(err::kLogoWrite, kLogoWriteMessage); }

void remove_quietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// The temporary file an upload writes before renaming it over the target.
std::filesystem::path temp_of(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp += kTempSuffix;
  return temp;
}

}  // namespace

// Forgets the kept logo when an upload or a removal ends, by return or by
// throw.
class CompanyService::ForgetLogoAtEnd {
 public:
  explicit ForgetLogoAtEnd(const CompanyService& service) : service_(service) {}
  ~ForgetLogoAtEnd() { service_.forget_logo(); }
  ForgetLogoAtEnd(const ForgetLogoAtEnd&) = delete;
  ForgetLogoAtEnd& operator=(const ForgetLogoAtEnd&) = delete;

 private:
  const CompanyService& service_;
};

std::filesystem::path logo_file_named_by(const std::filesystem::path& data_dir, const std::string& setting) {
  if (setting != kLogoPngPath && setting != kLogoJpegPath) return {};
  return data_dir / platform::path_from_utf8(setting);
}

void remove_logo_leftovers(const std::filesystem::path& data_dir) {
  remove_quietly(temp_of(data_dir / kLogoPngPath));
  remove_quietly(temp_of(data_dir / kLogoJpegPath));
}

CompanyService::CompanyService(Db& db, std::filesystem::path data_dir) : db_(db), data_dir_(std::move(data_dir)) {}

void CompanyService::set_name(const std::string& entered) {
  // Only blanks, tabs and line ends: other white space (the ideographic
  // space among it) stays part of the name.
  const std::string name = trim_blanks(entered);
  if (utf8_length(name) > kCompanyNameMaxChars) {
    throw AppError(err::kBadCompanyName, "公司名称最多 16 个字符（卡面按 13 字宽打印）");
  }
  if (!is_xml_text(name)) throw AppError(err::kBadCompanyName, std::string("公司名称") + kUnstorableCharacters);
  db_.write([&](Tx& tx) { set_setting(tx, kSettingCompanyName, name); });
}

StoredLogo CompanyService::upload_logo(const std::string& bytes) {
  if (bytes.empty()) throw AppError(err::kBadLogo, "请选择要上传的图片");
  if (bytes.size() > kLogoMaxBytes) throw AppError(err::kLogoTooLarge, "图标不能超过 2 MB");
  StoredLogo stored;
  stored.image = sniff_image(bytes);
  if (stored.image.kind == kImageNone) throw AppError(err::kBadLogo, "只接受 PNG 或 JPEG 图片（不支持 SVG）");
  const bool png = stored.image.kind == kImagePng;
  stored.relative_path = png ? kLogoPngPath : kLogoJpegPath;
  const std::filesystem::path target = data_dir_ / stored.relative_path;
  const std::filesystem::path other = data_dir_ / (png ? kLogoJpegPath : kLogoPngPath);
  const std::filesystem::path temp = temp_of(target);

  MutexLock lock(logo_mutex_);
  // Whatever happens below, readers read the file again afterwards.
  const ForgetLogoAtEnd forget(*this);
  // A folder that cannot be made shows up as the write failure below.
  (void)platform::create_private_dirs(target.parent_path());
  bool opened = false;
  if (const std::error_code ec = platform::write_private_file(temp, bytes, &opened)) {
    if (opened) remove_quietly(temp);
    if (ec == std::errc::no_space_on_device) throw disk_full_error();
    throw_logo_write();
  }
  try {
    db_.write([&](Tx& tx) {
      set_setting(tx, kSettingCompanyLogoPath, stored.relative_path);
      set_setting(tx, kSettingCompanyLogoUpdatedAt, now_local_text());
      // Last, so that a failed rename rolls the settings back with it.
      std::error_code ec;
      std::filesystem::rename(temp, target, ec);
      if (ec) throw_logo_write();
    });
  } catch (...) {
    remove_quietly(temp);
    throw;
  }
  // The new logo is in place and recorded; a failed flush of the folder
  // could only lose the rename in a crash, and cannot be undone here.
  (void)platform::sync_dir(target.parent_path());
  remove_quietly(other);
  stored.updated_at = get_setting(db_, kSettingCompanyLogoUpdatedAt);
  return stored;
}

void CompanyService::remove_logo() {
  MutexLock lock(logo_mutex_);
  const ForgetLogoAtEnd forget(*this);
  db_.write([&](Tx& tx) {
    set_setting(tx, kSettingCompanyLogoPath, "");
    set_setting(tx, kSettingCompanyLogoUpdatedAt, "");
  });
  remove_quietly(data_dir_ / kLogoPngPath);
  remove_quietly(data_dir_ / kLogoJpegPath);
}

CompanyInfo CompanyService::info() const {
  std::string stored_name;
  CompanyInfo info;
  db_.read([&](Tx& tx) {
    const SettingsDao settings;
    stored_name = settings.get(tx, kSettingCompanyName);
    info.logo_updated_at = settings.get(tx, kSettingCompanyLogoUpdatedAt);
  });
  info.is_default = stored_name.empty();
  info.name = info.is_default ? std::string(kDefaultCompanyName) : stored_name;
  info.printed_name = fit_company_name(info.name);
  return info;
}

std::string CompanyService::printed_name() const { return truncate_company_name(db_); }

std::filesystem::path CompanyService::logo_file() const {
  return logo_file_named_by(data_dir_, get_setting(db_, kSettingCompanyLogoPath));
}

LogoBytes CompanyService::logo() const {
  std::uint64_t changes = 0;
  {
    MutexLock lock(cache_mutex_);
    changes = logo_changes_;
  }
  LogoBytes logo;
  logo.file = logo_file();
  if (logo.file.empty()) return logo;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(logo.file, ec);
  if (ec || size == 0) return logo;
  const std::filesystem::file_time_type written = std::filesystem::last_write_time(logo.file, ec);
  if (ec) return logo;
  {
    MutexLock lock(cache_mutex_);
    if (cached_.bytes && cached_.file == logo.file && cached_.size == size && cached_.written == written) {
      logo.bytes = cached_.bytes;
      return logo;
    }
  }
  std::string bytes;
  if (platform::read_file_chunks(logo.file, [&](const char* data, std::size_t n) { bytes.append(data, n); }) ||
      bytes.empty()) {
    return logo;
  }
  logo.bytes = std::make_shared<const std::string>(std::move(bytes));
  MutexLock lock(cache_mutex_);
  if (logo_changes_ == changes) cached_ = CachedLogo{logo.file, size, written, logo.bytes};
  return logo;
}

void CompanyService::forget_logo() const {
  MutexLock lock(cache_mutex_);
  ++logo_changes_;
  cached_ = CachedLogo{};
}

}  // namespace norvane
