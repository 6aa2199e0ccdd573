#pragma once
// Page "login": the password of the account named on page "auth".
#include "gobject_ptr.hpp"

#include <gtk/gtk.h>

namespace telvo_gui::ui_design::main_ui {
class HandleWidget;
}

namespace telvo_gui::ui_design::login_ui {

struct VerifyPasswdWidget {
  GObjectPtr<GtkLabel> title;
  GObjectPtr<GtkLabel> hint;
  GObjectPtr<GtkEntry> password;
  GObjectPtr<GtkButton> login;
  GObjectPtr<GtkButton> forget;
  GObjectPtr<GtkButton> back;
};

// Builds the page and adds it to `stack` as "login".
VerifyPasswdWidget build_ui(GtkStack* stack);
// "登录", Enter in the password, "忘记密码" and "返回".
void connect_handlers(const main_ui::HandleWidget& pages);

}  // namespace telvo_gui::ui_design::login_ui
