#pragma once
// The one-entry pages: "forget_passwd_code" (the reset code) and "new_passwd" (the new
// password) of a password reset; "register_code" shares their record.
#include "gobject_ptr.hpp"

#include <gtk/gtk.h>

namespace telvo_gui::ui_design::main_ui {
class HandleWidget;
}

namespace telvo_gui::ui_design::new_passwd_ui {

struct NewPasswdWidget {
  GObjectPtr<GtkLabel> title;
  GObjectPtr<GtkLabel> hint;
  GObjectPtr<GtkEntry> entry;
  GObjectPtr<GtkButton> next;
  GObjectPtr<GtkButton> back;
};

// Builds the page and adds it to `stack` as "new_passwd".
NewPasswdWidget build_ui(GtkStack* stack);
// Builds the page and adds it to `stack` as "forget_passwd_code".
NewPasswdWidget build_forget_passwd_code_ui(GtkStack* stack);
// "下一步"/"返回" of "forget_passwd_code" and "修改密码"/"返回" of "new_passwd".
void connect_handlers(const main_ui::HandleWidget& pages);

}  // namespace telvo_gui::ui_design::new_passwd_ui
