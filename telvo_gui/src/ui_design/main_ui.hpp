#pragma once
// The window's pages. `HandleWidget` builds them into the window; `handle_widget` starts the loop
// that answers the daemon's responses on the GTK thread.
#include "autostart.hpp"
#include "core_daemon/core_client.hpp"

#include <gtk/gtk.h>

namespace telvo_gui::ui_design::main_ui {

class HandleWidget {
 public:
  // Builds the pages into `window`, shows it and sends the page set's first requests.
  static HandleWidget create(core_daemon::RequestSender sender, GtkApplicationWindow* window,
                             const autostart::AutostartEntry& autostart);
  // Starts the interaction loop on the thread-default main context and returns at once.
  void handle_widget(core_daemon::ResponseReceiver receiver, const autostart::AutostartEntry& autostart);

 private:
  HandleWidget(core_daemon::RequestSender sender, GtkApplicationWindow* window)
      : sender_(std::move(sender)), window_(window) {}
  core_daemon::RequestSender sender_;
  GtkApplicationWindow* window_;
};

}  // namespace telvo_gui::ui_design::main_ui
