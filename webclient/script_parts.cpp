// Joining the parts of the page script in the order of their list.
#include "webclient/script_parts.h"

#include <fstream>
#include <optional>
#include <sstream>

namespace norvane {

namespace {

namespace fs = std::filesystem;

// Gives nullopt when the file cannot be opened or the read fails badly. An empty file gives an
// empty string, which counts as readable.
std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

// The line without the blanks, tabs and carriage return around it, so that
// a list saved with CRLF line ends reads the same.
std::string trimmed(const std::string& line) {
  const char* const kBlank = " \t\r";
  const std::size_t first = line.find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  // The length runs from the first to the last kept character. For "  a.js\r", first is 2 and last
  // is 5, giving length 4 and "a.js".
  return line.substr(first, line.find_last_not_of(kBlank) - first + 1);
}

bool is_bare_file_name(const std::string& name) {
  // Refusing both separator kinds, "." and ".." makes every part lie directly in app/.
  return name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// Clearing text keeps the rule that text is empty whenever error is set; inputs stay as collected
// so far.
JoinedScript failed(JoinedScript joined, std::string error) {
  joined.text.clear();
  joined.error = std::move(error);
  return joined;
}

}  // namespace

JoinedScript join_script_parts(const fs::path& web_folder) {
  const fs::path folder = web_folder / kScriptPartsFolder;
  const fs::path list_file = folder / kScriptPartsList;
  JoinedScript joined;
  // The list is recorded before it is read, so a build still watches a list that is missing.
  joined.inputs.push_back(list_file);
  const std::optional<std::string> list = read_whole(list_file);
  if (!list) return failed(std::move(joined), "cannot read " + list_file.string());

  joined.text = kScriptPrologue;
  std::istringstream lines(*list);
  std::string line;
  int line_number = 0;
  bool any_part = false;
  while (std::getline(lines, line)) {
    // Skipped lines are counted too, so N in a message is the line as an editor shows it.
    ++line_number;
    const std::string name = trimmed(line);
    if (name.empty() || name.front() == '#') continue;
    if (!is_bare_file_name(name)) {
      return failed(std::move(joined), list_file.string() + ": line " + std::to_string(line_number) + ": " + name +
                                           " is not a file name of " + kScriptPartsFolder + "/");
    }
    const fs::path part_file = folder / name;
    joined.inputs.push_back(part_file);
    const std::optional<std::string> part = read_whole(part_file);
    if (!part) return failed(std::move(joined), "cannot read " + part_file.string());
    joined.text += *part;
    // The part "a" and the part "a\n" both end as "a\n\n"; an empty part adds only "\n".
    if (!part->empty() && part->back() != '\n') joined.text += '\n';
    joined.text += '\n';
    any_part = true;
  }
  // A list holding only blank or "#" lines fails instead of producing an empty function.
  if (!any_part) return failed(std::move(joined), list_file.string() + " lists no part");
  joined.text += kScriptEpilogue;
  return joined;
}

}  // namespace norvane
