#pragma once
// Page "account": the new account's password, name and remark, the last step of signing up.
#include "gobject_ptr.hpp"

#include <gtk/gtk.h>

namespace telvo_gui::ui_design::main_ui {
class HandleWidget;
}

namespace telvo_gui::ui_design::account_ui {

struct AccountEntry {
  GObjectPtr<GtkEntry> password;
  GObjectPtr<GtkEntry> name;
  GObjectPtr<GtkEntry> comment;
};

struct AccountLabel {
  GObjectPtr<GtkLabel> title;
  GObjectPtr<GtkLabel> hint;
};

// The two embedded records' fields are the page's own (`account.password`, `account.hint`).
struct AccountWidget : AccountEntry, AccountLabel {
  GObjectPtr<GtkButton> signup;
  GObjectPtr<GtkButton> back;
};

// Builds the page and adds it to `stack` as "account".
AccountWidget build_ui(GtkStack* stack);
// "开通网络账号" and "返回".
void connect_handlers(const main_ui::HandleWidget& pages);

}  // namespace telvo_gui::ui_design::account_ui
