// The desktop program: one window "设备管理卡" showing the web client in an
// embedded web view, with the HTTP server running inside the same process on
// 127.0.0.1:18080 in local mode (so the page signs in by itself).
//
// run_shell is the whole program: it opens the display, starts the server
// with the built-in defaults, builds the window, its menu and the web view,
// runs the main loop until the window closes and then stops everything in
// order. Every start-up failure ends in one fatal box (and the same text on
// standard error) and exit code 1; a normal end returns 0. The program has no
// options: the command line is handed to GTK only.
#ifndef NORVANE_APPS_DESKTOP_SHELL_H_
#define NORVANE_APPS_DESKTOP_SHELL_H_

namespace norvane::desktop {

int run_shell(int argc, char** argv);

}  // namespace norvane::desktop

#endif  // NORVANE_APPS_DESKTOP_SHELL_H_
