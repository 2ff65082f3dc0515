// Where the data directory and the font folder are when nobody names them.
//
// The install form decides the default data directory: an installed copy
// (the setup program's unins000.exe beside the program, or a program folder
// strictly inside <local application data>/Programs/Norvane) keeps its data
// in <local application data>/Norvane/data, a portable copy in the folder
// data beside the program. The default directory is created (mode 0700) and
// proven writable with a probe file before anything uses it; when it is not
// usable the start stops with AppError "data_dir_unwritable" and never falls
// back to another directory. A data directory that the user names elsewhere
// does not pass through here.
//
// "Local application data" is platform::local_app_data_dir(): $LOCALAPPDATA,
// else $XDG_DATA_HOME, else $HOME/.local/share.
#ifndef NORVANE_CORE_PATHS_H_
#define NORVANE_CORE_PATHS_H_

#include <filesystem>
#include <string>

namespace norvane {

// The folder of the running program; the current directory when the
// program's file name cannot be read.
std::filesystem::path exe_dir();

bool is_installed_form(const std::filesystem::path& program_dir);
bool is_installed_form_here();

// The default data directory of this program's install form, created and
// proven writable. Writes a notice to standard error when an installed copy
// finds a database in the early default directory (it is never used).
std::filesystem::path default_data_dir();
// The same for a given program folder.
std::filesystem::path default_data_dir(const std::filesystem::path& program_dir);

// Creates the directory (mode 0700 for new folders) and writes, closes and
// deletes a probe file in it. Throws "data_dir_unwritable".
void ensure_dir_writable(const std::filesystem::path& dir, bool installed, const std::filesystem::path& program_dir);

// Throws AppError "data_dir_unwritable" with the full explanation: target,
// reason, install form and the ways to name another directory.
[[noreturn]] void throw_data_dir_unwritable(const std::string& reason, const std::filesystem::path& target,
                                            bool installed, const std::filesystem::path& program_dir);

// The font folder: $NORVANE_FONT_DIR unchanged when set and not empty, else
// the first of fonts, resources/fonts and ../resources/fonts under the
// program folder that holds NotoSansSC-Regular.subset.ttf (canonical), else
// fonts under the program folder.
std::filesystem::path font_dir();
std::filesystem::path font_dir(const std::filesystem::path& program_dir);

// Whether child lies strictly inside parent, both made weakly canonical and
// compared without regard to letter case; a folder is not inside itself.
bool path_strictly_inside(const std::filesystem::path& child, const std::filesystem::path& parent);

}  // namespace norvane

#endif  // NORVANE_CORE_PATHS_H_
