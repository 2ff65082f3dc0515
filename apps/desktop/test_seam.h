// The control channel of the desktop tests. Only the test build of the
// program (norvane-test-shell, compiled with NORVANE_DESKTOP_TEST_SEAM) has
// it; in the program users run these calls are empty and nothing listens.
//
// When the test build finds NORVANE_TEST_CONTROL naming a Unix socket, it
// connects there at start and answers one JSON command per line with one
// JSON line: run a script in the page ("eval"), describe or answer the open
// dialog ("dialog", "respond"), press the window's close button ("close"),
// choose a menu item ("menu"), press a key in the window ("key"), count the
// open windows ("windows") or set the server's exit flag as an update
// hand-off does ("request_exit"). Everything runs on the main loop,
// so it also works while a modal dialog waits.
#ifndef NORVANE_APPS_DESKTOP_TEST_SEAM_H_
#define NORVANE_APPS_DESKTOP_TEST_SEAM_H_

namespace norvane {
class ServerHandle;
}

namespace norvane::desktop {
class WebView;
}

namespace norvane::desktop::test_seam {

#ifdef NORVANE_DESKTOP_TEST_SEAM
// Connects the channel; right after the display opened, so that even a
// fatal start-up box can be read and answered.
void start();
// Gives the channel the server once it started, and the web view (with the
// main window, the one window then) once the window is shown.
void attach_server(ServerHandle* server);
void attach_web_view(WebView* web);
#else
inline void start() {}
inline void attach_server(ServerHandle*) {}
inline void attach_web_view(WebView*) {}
#endif

}  // namespace norvane::desktop::test_seam

#endif  // NORVANE_APPS_DESKTOP_TEST_SEAM_H_
