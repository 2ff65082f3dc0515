// The page script as parts: /app.js is kept in the web client folder as the
// files of app/, joined in the order app/parts.txt lists them.
//
// The join is the listed files one after another (a line feed added to one
// that does not end with one, then a blank line after each) inside one
// strict-mode function that opens with kScriptPrologue and closes with
// kScriptEpilogue; the parts so share one scope and expose nothing that
// they do not set on window. The
// list names one file of app/ a line; blank lines and lines starting with
// "#" are skipped, and a name is a bare file name (no folder, not "." or
// "..").
//
// The build joins the parts of the source folder to embed the script
// (tools/embed_assets); a server given a web folder without an app.js joins
// that folder's parts on each request for it. Both use join_script_parts,
// so the two texts are the same for the same files. Thread-safe: it reads
// files and touches no shared state.
#ifndef NORVANE_WEBCLIENT_SCRIPT_PARTS_H_
#define NORVANE_WEBCLIENT_SCRIPT_PARTS_H_

#include <filesystem>
#include <string>
#include <vector>

namespace norvane {

// Where the list and the parts lie, relative to the web client folder.
inline constexpr char kScriptPartsFolder[] = "app";
inline constexpr char kScriptPartsList[] = "parts.txt";

inline constexpr char kScriptPrologue[] =
    "// The Norvane web client script, joined from the parts of webclient/app/.\n"
    "(function () {\n"
    "'use strict';\n\n";
inline constexpr char kScriptEpilogue[] = "})();\n";

struct JoinedScript {
  std::string text;   // the joined script; empty when the join failed
  std::string error;  // "" or what stopped the join, naming the file
  // The list and every part read before any failure, in that order: what a
  // build must watch to join again.
  std::vector<std::filesystem::path> inputs;
};

// Joins the parts that `web_folder`/app/parts.txt lists. Never throws for a
// missing or unreadable file: the failure is in `error` ("cannot read " +
// path, "<list>: line N: <name> is not a file name of app/", "<list> lists
// no part").
JoinedScript join_script_parts(const std::filesystem::path& web_folder);

}  // namespace norvane

#endif  // NORVANE_WEBCLIENT_SCRIPT_PARTS_H_
