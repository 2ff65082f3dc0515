// embed_assets: the build step that turns the web client's source folder
// into the generated C++ source of the embedded table declared in
// webclient/embedded_data.h.
//
//   embed_assets <webclient folder> <output .cpp> [<depfile>]
//
// The three page files become NUL-terminated texts holding exactly their
// bytes (a NUL byte inside one would cut the text short, so it fails the
// build); app.js is not a file of the folder but the parts of app/ joined
// in the order of their list (webclient/script_parts.h). The images and the
// web manifest become NUL-terminated lower-case hexadecimal texts. For the
// five checked files the tool records the byte count and the SHA-256 of the
// source (for app.js, of the joined parts), computed here from the bytes it
// embeds, so the records always describe the sources of this build.
//
// Arrays are written as brace-enclosed character lists rather than string
// literals, because some compilers cap the length of a string literal well
// below the size of app.js. The optional depfile lists every input, so that
// the build reruns the tool when any of them changes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/text.h"
#include "webclient/script_parts.h"

namespace {

namespace fs = std::filesystem;

enum class Storage { kText, kHex };

// Where a checked file's bytes come from.
enum class Source { kFile, kScriptParts };

struct CheckedFile {
  const char* file;  // relative to the web client folder; the name for kScriptParts
  Storage storage;
  Source source;
};

// In kind order: index.html, styles.css, app.js, logo.jpg, favicon.ico.
const CheckedFile kCheckedFiles[] = {
    {"index.html", Storage::kText, Source::kFile}, {"styles.css", Storage::kText, Source::kFile},
    {"app.js", Storage::kText, Source::kScriptParts}, {"logo.jpg", Storage::kHex, Source::kFile},
    {"favicon.ico", Storage::kHex, Source::kFile},
};

struct TableRow {
  const char* path;  // URL path; the source file is the path without its "/"
  const char* content_type;
};

const TableRow kTableRows[] = {
    {"/favicon-16x16.png", "image/png"},
    {"/favicon-32x32.png", "image/png"},
    {"/favicon-48x48.png", "image/png"},
    {"/apple-touch-icon.png", "image/png"},
    {"/icons/pwa-192x192.png", "image/png"},
    {"/icons/pwa-512x512.png", "image/png"},
    {"/icons/pwa-maskable-192x192.png", "image/png"},
    {"/icons/pwa-maskable-512x512.png", "image/png"},
    {"/og-image.png", "image/png"},
    {"/site.webmanifest", "application/manifest+json"},
};

// Characters per generated line of array data, before the line break.
constexpr std::size_t kLineWidth = 100;
constexpr unsigned kFirstNonAscii = 0x80;

struct Failure {
  std::string message;
};

std::string read_whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure{"cannot read " + file.string()};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw Failure{"cannot read " + file.string()};
  return bytes.str();
}

// The bytes of a checked file, with every file read added to `inputs`.
std::string checked_bytes(const fs::path& source_dir, const CheckedFile& checked, std::vector<fs::path>& inputs) {
  if (checked.source == Source::kFile) {
    const fs::path file = source_dir / checked.file;
    inputs.push_back(file);
    return read_whole_file(file);
  }
  norvane::JoinedScript joined = norvane::join_script_parts(source_dir);
  inputs.insert(inputs.end(), joined.inputs.begin(), joined.inputs.end());
  if (!joined.error.empty()) throw Failure{checked.file + std::string(": ") + joined.error};
  return std::move(joined.text);
}

// One array element: ASCII as a decimal number (fits a char of either
// signedness), anything else as a character escape, which is never a
// narrowing conversion.
std::string element(unsigned char byte) {
  if (byte < kFirstNonAscii) return std::to_string(byte);
  char escape[8];
  std::snprintf(escape, sizeof escape, "'\\x%02x'", byte);
  return escape;
}

// "const char <name>[] = {...,0};" over the bytes, NUL-terminated.
void write_array(std::ostream& out, const std::string& linkage, const std::string& name,
                 const std::string& bytes) {
  out << linkage << "const char " << name << "[] = {\n";
  std::string line;
  for (unsigned char byte : bytes) {
    line += element(byte);
    line += ',';
    if (line.size() >= kLineWidth) {
      out << line << '\n';
      line.clear();
    }
  }
  out << line << "0};\n\n";
}

std::string escape_depfile_path(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

void generate(const fs::path& source_dir, const fs::path& output, const fs::path& depfile) {
  std::vector<fs::path> inputs;
  std::ostringstream out;
  out << "// Generated by embed_assets from the web client folder; do not edit.\n"
      << "#include \"webclient/embedded_data.h\"\n\n"
      << "namespace norvane::embedded_data {\n\n"
      << "namespace {\n\n";

  std::vector<std::size_t> sizes;
  std::vector<std::string> digests;
  int index = 0;
  for (const CheckedFile& checked : kCheckedFiles) {
    const std::string bytes = checked_bytes(source_dir, checked, inputs);
    if (checked.storage == Storage::kText && bytes.find('\0') != std::string::npos) {
      throw Failure{(source_dir / checked.file).string() + " holds a NUL byte and cannot be stored as text"};
    }
    sizes.push_back(bytes.size());
    digests.push_back(norvane::sha256_hex(bytes));
    out << "// " << checked.file << "\n";
    write_array(out, "", "kChecked" + std::to_string(index++),
                checked.storage == Storage::kText ? bytes : norvane::bytes_to_hex(bytes));
  }

  index = 0;
  for (const TableRow& row : kTableRows) {
    const fs::path file = source_dir / (row.path + 1);
    inputs.push_back(file);
    out << "// " << row.path << "\n";
    write_array(out, "", "kRow" + std::to_string(index++), norvane::bytes_to_hex(read_whole_file(file)));
  }

  out << "}  // namespace\n\n"
      << "const char* const kCheckedText[kCheckedCount] = {\n";
  for (std::size_t i = 0; i < sizes.size(); ++i) out << "    kChecked" << i << ",\n";
  out << "};\n\n"
      << "const std::size_t kExpectedSize[kCheckedCount] = {\n";
  for (std::size_t size : sizes) out << "    " << size << ",\n";
  out << "};\n\n"
      << "const char kExpectedSha256[kCheckedCount][kSha256HexLength + 1] = {\n";
  for (const std::string& digest : digests) out << "    \"" << digest << "\",\n";
  out << "};\n\n"
      << "const EmbeddedAsset kAssetTable[kAssetCount] = {\n";
  index = 0;
  for (const TableRow& row : kTableRows) {
    out << "    {\"" << row.path << "\", \"" << row.content_type << "\", kRow" << index++ << "},\n";
  }
  out << "};\n\n"
      << "}  // namespace norvane::embedded_data\n";

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) throw Failure{"cannot write " + output.string()};

  if (!depfile.empty()) {
    std::ofstream deps(depfile, std::ios::binary | std::ios::trunc);
    deps << escape_depfile_path(output.string()) << ":";
    for (const fs::path& input : inputs) deps << " \\\n  " << escape_depfile_path(input.string());
    deps << "\n";
    deps.close();
    if (!deps) throw Failure{"cannot write " + depfile.string()};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: embed_assets <webclient folder> <output .cpp> [<depfile>]\n";
    return 2;
  }
  const fs::path output = argv[2];
  try {
    generate(argv[1], output, argc == 4 ? fs::path(argv[3]) : fs::path());
  } catch (const Failure& failure) {
    std::error_code ignored;
    fs::remove(output, ignored);
    std::cerr << "embed_assets: " << failure.message << "\n";
    return 1;
  }
  return 0;
}
