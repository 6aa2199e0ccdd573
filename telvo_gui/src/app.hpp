#pragma once
// The window's application: its id, its menu, the window icon and the activation handler.
#include "autostart.hpp"
#include "gobject_ptr.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <string>

namespace telvo_gui::app {

// GLib refuses "telvo_gui" (an id needs two dot-separated elements); without a valid id every
// start would be an instance of its own instead of raising the running window.
inline constexpr const char* kApplicationId = "com.telvo.telvo_gui";

struct Startup {
  std::string exe_path;
  std::string unit_name;
  std::string temp_dir;
  autostart::AutostartEntry autostart;
  // How long the window waits for the daemon before it says the service does not run.
  std::chrono::milliseconds daemon_patience{5000};
};

// GTK must be initialised. Running the result activates it once per start of the program.
GObjectPtr<GtkApplication> make_application(const Startup& startup);

}  // namespace telvo_gui::app
