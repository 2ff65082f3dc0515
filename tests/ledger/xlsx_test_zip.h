// ZIP helpers for the workbook tests: build an archive from named texts and
// list an archive's entries, both in memory through libzip, so that tests can
// hand the reader exactly the package they mean and look inside the writer's.
#ifndef NORVANE_TESTS_LEDGER_XLSX_TEST_ZIP_H_
#define NORVANE_TESTS_LEDGER_XLSX_TEST_ZIP_H_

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

// An archive holding the entries in order, each with its own method.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("make_zip: open");
  zip_source_keep(out);
  for (const ZipEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("make_zip: add " + e.name);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), e.method, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("make_zip: close");
  zip_stat_t st;
  zip_source_stat(out, &st);
  std::string bytes(st.size, '\0');
  zip_source_open(out);
  zip_source_read(out, bytes.data(), st.size);
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// The entries of an archive in directory order, with their stored methods.
inline std::vector<ZipEntry> unzip_all(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (archive == nullptr) throw std::runtime_error("unzip_all: not a zip");
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    ZipEntry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.data.resize(st.size);
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    if (f == nullptr || zip_fread(f, e.data.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
      throw std::runtime_error("unzip_all: read " + e.name);
    }
    zip_fclose(f);
    entries.push_back(std::move(e));
  }
  zip_discard(archive);
  return entries;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_LEDGER_XLSX_TEST_ZIP_H_
