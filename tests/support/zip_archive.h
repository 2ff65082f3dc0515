// ZIP archives in memory through libzip, for the workbook tests, the fuzz
// target and the workbook benchmark: build an archive from named texts and
// list an archive's entries, so that a caller can hand the reader exactly
// the package it means and look inside the writer's. Header-only, so that
// the fuzz target and the benchmarks, which do not link the test-support
// library, share it too.
//
// Both throw std::runtime_error when libzip fails or the bytes are not an
// archive.
#ifndef NORVANE_TESTS_SUPPORT_ZIP_ARCHIVE_H_
#define NORVANE_TESTS_SUPPORT_ZIP_ARCHIVE_H_

#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace norvane::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  std::int32_t method = ZIP_CM_STORE;
};

// An archive holding the entries in order, each with its own method (at
// libzip's default level).
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = out != nullptr ? zip_open_from_source(out, ZIP_TRUNCATE, &error) : nullptr;
  zip_error_fini(&error);
  if (archive == nullptr) {
    if (out != nullptr) zip_source_free(out);
    throw std::runtime_error("make_zip: open");
  }
  // A reference of our own, so that the bytes outlive zip_close.
  zip_source_keep(out);
  for (const ZipEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = src != nullptr ? zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (src != nullptr) zip_source_free(src);
      zip_discard(archive);
      zip_source_free(out);
      throw std::runtime_error("make_zip: add " + e.name);
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), e.method, 0);
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(out);
    throw std::runtime_error("make_zip: close");
  }
  zip_stat_t st;
  zip_stat_init(&st);
  std::string bytes;
  bool read = zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0;
  if (read) {
    bytes.resize(st.size);
    read = zip_source_read(out, bytes.data(), st.size) == static_cast<zip_int64_t>(st.size);
    zip_source_close(out);
  }
  zip_source_free(out);
  if (!read) throw std::runtime_error("make_zip: read back");
  return bytes;
}

// The entries of an archive in directory order, with their stored methods.
inline std::vector<ZipEntry> unzip_all(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (archive == nullptr) {
    if (src != nullptr) zip_source_free(src);
    throw std::runtime_error("unzip_all: not a zip");
  }
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    ZipEntry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.data.resize(st.size);
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    const bool read = f != nullptr && zip_fread(f, e.data.data(), st.size) == static_cast<zip_int64_t>(st.size);
    if (f != nullptr) zip_fclose(f);
    if (!read) {
      zip_discard(archive);
      throw std::runtime_error("unzip_all: read " + e.name);
    }
    entries.push_back(std::move(e));
  }
  zip_discard(archive);
  return entries;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_ZIP_ARCHIVE_H_
