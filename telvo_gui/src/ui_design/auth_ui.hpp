#pragma once
// Page "auth": the account name, the first step of logging in.
#include "gobject_ptr.hpp"

#include <gtk/gtk.h>

#include <string_view>

namespace telvo_gui::ui_design::main_ui {
class HandleWidget;
}

namespace telvo_gui::ui_design::auth_ui {

struct LoginLabel {
  GObjectPtr<GtkLabel> title;
  GObjectPtr<GtkLabel> hint;
};

struct LoginButtons {
  GObjectPtr<GtkButton> next;
  GObjectPtr<GtkButton> open_account;
};

struct LoginWidget {
  LoginLabel label;
  LoginButtons buttons;
  GObjectPtr<GtkEntry> username;
};

// Builds the page and adds it to `stack` as "auth".
LoginWidget build_ui(GtkStack* stack);
// "下一步", Enter in the name and "开通网络账号".
void connect_handlers(const main_ui::HandleWidget& pages);

// Shows an error text from the daemon in red on the page's hint line; the text is escaped, so
// markup characters in it are shown as they are.
void show_error(const LoginWidget& auth, std::string_view text);

}  // namespace telvo_gui::ui_design::auth_ui
