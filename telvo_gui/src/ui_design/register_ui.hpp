#pragma once
// Page "register": the service domain and the mobile number, the first step of signing up.
#include "gobject_ptr.hpp"

#include <gtk/gtk.h>

namespace telvo_gui::ui_design::main_ui {
class HandleWidget;
struct PageOptions;
}  // namespace telvo_gui::ui_design::main_ui

namespace telvo_gui::ui_design::register_ui {

struct RegisterButton {
  GObjectPtr<GtkButton> next;
  GObjectPtr<GtkButton> back;
  // "设置key": made and kept, never placed on the page.
  GObjectPtr<GtkButton> set_key;
};

// The embedded record's fields are the page's own (`register.next`).
struct RegisterWidget : RegisterButton {
  GObjectPtr<GtkLabel> title;
  GObjectPtr<GtkLabel> hint;
  GObjectPtr<GtkEntry> domain;
  GObjectPtr<GtkEntry> phone;
};

// Builds the page and adds it to `stack` as "register".
RegisterWidget build_ui(GtkStack* stack);
// "下一步", "返回" and, when the installation has a device key, "设置key".
void connect_handlers(const main_ui::HandleWidget& pages, const main_ui::PageOptions& options);

}  // namespace telvo_gui::ui_design::register_ui
