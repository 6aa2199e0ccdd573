#pragma once
// Page "register_code": the sign-up code received by text message.
#include "ui_design/new_passwd_ui.hpp"

#include <gtk/gtk.h>

namespace telvo_gui::ui_design::main_ui {
class HandleWidget;
}

namespace telvo_gui::ui_design::register_code_ui {

// Builds the page and adds it to `stack` as "register_code".
new_passwd_ui::NewPasswdWidget build_ui(GtkStack* stack);
// "下一步" and "返回".
void connect_handlers(const main_ui::HandleWidget& pages);

}  // namespace telvo_gui::ui_design::register_code_ui
