#pragma once
// What happens when the window's application is activated: the daemon client starts, the device
// is described to the daemon (Init, before any other request), and the window is made and handed
// to the pages.
#include "autostart.hpp"
#include "gobject_ptr.hpp"

#include <gtk/gtk.h>

#include <string>

namespace telvo_gui::activation {

// What run_gui hands to the activation handler; the handler's closure owns it for the
// application's lifetime.
struct ActivationContext {
  std::string exe_path;
  std::string unit_name;
  std::string temp_dir;
  GObjectPtr<GtkMenu> menu;
  GObjectPtr<GdkPixbuf> icon;
  autostart::AutostartEntry autostart;
  // The status icon that presents `menu`, while a StatusNotifier host shows it.
  GObjectPtr<GObject> status_icon = {};
};

// A menu item "退出" that quits `application`.
GtkWidget* new_quit_item(GtkApplication* application);

// Connects the handler to `application`'s "activate"; the context lives until the application
// is finalised.
void connect_activate(GtkApplication* application, ActivationContext context);

}  // namespace telvo_gui::activation
