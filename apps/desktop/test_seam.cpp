// The desktop tests' control channel (see test_seam.h). Compiled only into
// norvane-test-shell.
#include "apps/desktop/test_seam.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <string>

#include <nlohmann/json.hpp>

#include "apps/desktop/web_runtime.h"
#include "platform/platform.h"
#include "server/server.h"

namespace norvane::desktop::test_seam {
namespace {

using nlohmann::json;

constexpr char kControlVariable[] = "NORVANE_TEST_CONTROL";

// Process-wide state shared by the reader loop and every command: start sets connection and input,
// attach_server sets server, and attach_web_view sets web and main_window. A null web, server or
// main_window makes the commands that need it answer with an error or ok false.
struct Channel {
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
  WebView* web = nullptr;
  ServerHandle* server = nullptr;
  GtkWindow* main_window = nullptr;  // the one window when attach runs
};

Channel g_channel;

// Writes one JSON object per line with a blocking write and ignores any write error. It needs a
// live connection, and that holds because replies are only sent from the read loop that start
// begins after connecting.
void reply(const json& answer) {
  const std::string line = answer.dump() + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(g_channel.connection));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

// The last visible toplevel window that is (or is not) a dialog.
GtkWindow* find_window(bool dialog) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL || !gtk_widget_get_visible(GTK_WIDGET(window))) {
      continue;
    }
    if (static_cast<bool>(GTK_IS_DIALOG(window)) == dialog) found = window;
  }
  g_list_free(all);
  return found;
}

json describe_dialog() {
  GtkWindow* window = find_window(true);
  // With no visible dialog the answer holds only kind, set to null, and has no title or text.
  if (!window) return json{{"kind", nullptr}};
  const gchar* title = gtk_window_get_title(window);
  json answer{{"title", title ? title : ""}, {"text", ""}};
  if (GTK_IS_MESSAGE_DIALOG(window)) {
    gchar* text = nullptr;
    // g_object_get hands back a copy of the "text" property, which must be freed here.
    g_object_get(window, "text", &text, nullptr);
    answer["kind"] = "message";
    answer["text"] = text ? text : "";
    g_free(text);
  } else if (GTK_IS_FILE_CHOOSER_DIALOG(window)) {
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(window));
    answer["kind"] = "file";
    answer["text"] = name ? name : "";
    g_free(name);
  } else if (GTK_IS_PRINT_UNIX_DIALOG(window)) {
    answer["kind"] = "print";
  } else {
    answer["kind"] = "other";
  }
  return answer;
}

// Returns false only when no dialog is visible. Any "response" other than "accept", including a
// missing one, cancels. File choosers get ACCEPT and other dialogs get OK.
bool respond(const json& command) {
  GtkWindow* window = find_window(true);
  if (!window) return false;
  const bool accept = command.value("response", std::string()) == "accept";
  if (GTK_IS_FILE_CHOOSER_DIALOG(window)) {
    const std::string file = command.value("file", std::string());
    // An empty or missing "file" leaves the chooser's current selection untouched.
    if (!file.empty()) {
      GFile* chosen = g_file_new_for_path(file.c_str());
      gtk_file_chooser_set_file(GTK_FILE_CHOOSER(window), chosen, nullptr);
      g_object_unref(chosen);
    }
    gtk_dialog_response(GTK_DIALOG(window), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  } else {
    gtk_dialog_response(GTK_DIALOG(window), accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
  }
  return true;
}

// A key press delivered to the main window as the display would deliver it.
bool press_key(const std::string& key) {
  GtkWindow* window = g_channel.main_window;
  if (!window) return false;
  // F12 is the default keyval, so only "F12" and "ctrl+shift+i" are sent. Any other name returns
  // false and sends no event.
  guint keyval = GDK_KEY_F12;
  guint state = 0;
  if (key == "ctrl+shift+i") {
    keyval = GDK_KEY_I;
    state = GDK_CONTROL_MASK | GDK_SHIFT_MASK;
  } else if (key != "F12") {
    return false;
  }
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // The event holds its own reference to the GdkWindow, and gdk_event_free later drops it.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = state;
  // The event gets the default seat's keyboard as its device, so handlers that check the device
  // see a keyboard.
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
  return true;
}

// A menu item of the main window's menu bar by its label, submenus included.
GtkMenuItem* find_menu_item(GtkWidget* widget, const std::string& label) {
  // The search is depth-first. An item's own label is checked before its submenu, and the first
  // exact match is returned.
  if (GTK_IS_MENU_ITEM(widget)) {
    const gchar* own = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (own && label == own) return GTK_MENU_ITEM(widget);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      if (GtkMenuItem* found = find_menu_item(submenu, label)) return found;
    }
  }
  // Non-container widgets that did not match end this branch of the search.
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkMenuItem* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = find_menu_item(GTK_WIDGET(it->data), label);
  g_list_free(children);
  return found;
}

// The visible toplevel windows that are not dialogs: the main window and
// any window the web view opened (the inspector, say).
int count_windows() {
  int count = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        !GTK_IS_DIALOG(window)) {
      ++count;
    }
  }
  g_list_free(all);
  return count;
}

void read_next();

// Each branch replies once and then calls read_next, so only one command is ever in flight. For
// eval, the reply and the next read wait for the script's callback. Eval without a web view, or
// request_exit without a server, falls through to the unknown-command error.
void run(const json& command) {
  const std::string cmd = command.value("cmd", std::string());
  if (cmd == "eval" && g_channel.web) {
    g_channel.web->run_script(command.value("script", std::string()), [](std::optional<std::string> value) {
      reply(json{{"value", value ? json(*value) : json(nullptr)}});
      read_next();
    });
    return;
  }
  if (cmd == "dialog") {
    reply(describe_dialog());
  } else if (cmd == "respond") {
    reply(json{{"ok", respond(command)}});
  } else if (cmd == "close") {
    // Answered first: the close may open the exit question and wait in it.
    reply(json{{"ok", g_channel.main_window != nullptr}});
    // Running the close from an idle callback lets run finish and queue the next read before any
    // nested loop the close may start.
    g_idle_add(+[](gpointer) -> gboolean {
      if (g_channel.main_window) gtk_window_close(g_channel.main_window);
      return G_SOURCE_REMOVE;
    }, nullptr);
  } else if (cmd == "menu") {
    GtkWindow* window = g_channel.main_window;
    GtkMenuItem* item = window ? find_menu_item(GTK_WIDGET(window), command.value("label", std::string())) : nullptr;
    // Answered first: the item may open a box and wait in it.
    reply(json{{"ok", item != nullptr}});
    if (item) {
      // The item is passed without taking a reference. It is activated on the next idle pass,
      // after the reply has been written.
      g_idle_add(+[](gpointer data) -> gboolean {
        gtk_menu_item_activate(GTK_MENU_ITEM(data));
        return G_SOURCE_REMOVE;
      }, item);
    }
  } else if (cmd == "key") {
    reply(json{{"ok", press_key(command.value("key", std::string()))}});
  } else if (cmd == "windows") {
    reply(json{{"count", count_windows()}});
  } else if (cmd == "request_exit" && g_channel.server) {
    g_channel.server->request_exit();
    reply(json{{"ok", true}});
  } else {
    reply(json{{"error", "unknown command: " + cmd}});
  }
  read_next();
}

// A null line means end of stream or a read error. No further read is queued then, so the channel
// goes quiet. A line that fails to parse gets an error reply and reading goes on.
void on_line(GObject* source, GAsyncResult* result, gpointer) {
  gsize length = 0;
  gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (!line) return;  // the test closed the channel
  json command;
  try {
    command = json::parse(line);
  } catch (const json::exception& e) {
    g_free(line);
    reply(json{{"error", e.what()}});
    read_next();
    return;
  }
  g_free(line);
  run(command);
}

// At most one read is pending at a time. It is re-armed only after the previous command has been
// answered.
void read_next() {
  g_data_input_stream_read_line_async(g_channel.input, G_PRIORITY_DEFAULT, nullptr, on_line, nullptr);
}

}  // namespace

// The socket connects synchronously. A missing or empty variable, or a failed connect, leaves the
// channel inactive without any message. Replies and reads then depend on the GLib main loop
// running.
void start() {
  const auto path = platform::get_env(kControlVariable);
  if (!path || path->empty()) return;
  GSocketClient* client = g_socket_client_new();
  GSocketAddress* address = g_unix_socket_address_new(path->c_str());
  g_channel.connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  g_object_unref(address);
  g_object_unref(client);
  if (!g_channel.connection) return;
  g_channel.input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(g_channel.connection)));
  read_next();
}

void attach_server(ServerHandle* server) { g_channel.server = server; }

// main_window is taken from the visible non-dialog toplevels at this moment. If none is visible
// yet, it stays null, and key, menu and close report false.
void attach_web_view(WebView* web) {
  g_channel.web = web;
  g_channel.main_window = find_window(false);
}

}  // namespace norvane::desktop::test_seam
