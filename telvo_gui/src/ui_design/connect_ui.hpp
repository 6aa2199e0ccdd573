#pragma once
// Page "connect": the logged-in user, the connect button, the traffic chart's area, log-out and
// the automatic start.
#include "autostart.hpp"
#include "gobject_ptr.hpp"

#include <gtk/gtk.h>

namespace telvo_gui::ui_design::main_ui {
class HandleWidget;
}

namespace telvo_gui::ui_design::connect_ui {

struct ConnectLable {
  GObjectPtr<GtkLabel> hint;
  GObjectPtr<GtkLabel> caption;
  GObjectPtr<GtkLabel> row_end;
  GObjectPtr<GtkLabel> user;
};

struct ConnectWidget {
  ConnectLable label;
  GObjectPtr<GtkButton> connect_button;
  GObjectPtr<GtkButton> logout;
  GObjectPtr<GtkCheckButton> auto_connect;
  // Drawn by the response loop's chart; nothing is connected to "draw" here.
  GObjectPtr<GtkDrawingArea> chart;
};

// Builds the page and adds it to `stack` as "connect".
ConnectWidget build_ui(GtkStack* stack);
// The connect button, "退出登录" and "自动连接" (which keeps its own copy of `autostart`).
void connect_handlers(const main_ui::HandleWidget& pages, const autostart::AutostartEntry& autostart);

// Marks "自动连接" exactly when the entry's file exists.
void show_autostart(GtkCheckButton* check, const autostart::AutostartEntry& autostart);

}  // namespace telvo_gui::ui_design::connect_ui
