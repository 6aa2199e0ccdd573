/*
 * Builds the page that opens an account and wires its two buttons. build_ui creates the widgets
 * and adds the page to the stack; connect_handlers needs them in place, along with the register
 * page's entries, because a signup joins the texts of both pages. A click on signup reads the
 * entries, checks them and sends one request, while the back button returns to page "auth".
 */
#include "ui_design/account_ui.hpp"

#include "ui_design/main_ui.hpp"

#include <string>

namespace telvo_gui::ui_design::account_ui {
namespace {

using namespace main_ui;
namespace request = core_daemon::inner_protocol::request;

// "开通网络账号": the domain and number of page "register" with this page's password, name and
// remark. Empty texts go as they are; the service judges them.
void signup_clicked(const AccountWidget& account, GtkEntry* domain_entry, GtkEntry* phone_entry, const Send& send) {
  // The braces fill the request by position, so this order has to follow the order of its members.
  request::Signup signup{entry_text(domain_entry), entry_text(phone_entry), entry_text(account.password.get()),
                         entry_text(account.name.get()), entry_text(account.comment.get())};
  // Checked while signup still holds its texts, since the send below moves them out; a false
  // result ends the click with nothing sent.
  if (!fits_or_hint(account.hint.get(),
                    {&signup.group_name, &signup.phone_number, &signup.password, &signup.name, &signup.comment})) {
    return;
  }
  (void)send_or_log(send, std::move(signup), "signup err:");
}

}  // namespace

AccountWidget build_ui(GtkStack* stack) {
  GtkBox* box = box_kind_b();
  AccountWidget account;

  account.hint = keep<GtkLabel>(gtk_label_new(nullptr), "account.hint");
  pack(box, account.hint);
  account.title = keep<GtkLabel>(title_label("<span font_desc='18'>开通网络账号</span>"), "account.title");
  pack(box, account.title);

  pack(box, start_label("设置账号密码"));
  account.password = keep<GtkEntry>(secret_entry(), "account.password");
  pack(box, account.password);

  pack(box, start_label("姓名"));
  account.name = keep<GtkEntry>(gtk_entry_new(), "account.name");
  pack(box, account.name);

  GtkWidget* remark = gtk_label_new("备注");
  gtk_widget_set_valign(remark, GTK_ALIGN_START);
  pack(box, remark);
  account.comment = keep<GtkEntry>(gtk_entry_new(), "account.comment");
  pack(box, account.comment);

  account.signup = keep<GtkButton>(gtk_button_new_with_label("开通网络账号"), "account.signup");
  pack(box, account.signup);
  account.back = keep<GtkButton>(back_button(GTK_RELIEF_NONE), "account.back");
  pack(box, account.back);

  // The stack finds the page by this name, so a switch to it must use the same text.
  gtk_stack_add_named(stack, GTK_WIDGET(box), "account");
  return account;
}

void connect_handlers(const HandleWidget& pages) {
  const AccountWidget& account = pages.account;
  // The captures are copies, so the handler does not refer to `pages` after this function returns.
  connect_signal(account.signup.get(), "clicked",
                 [account, domain = pages.register_.domain, phone = pages.register_.phone,
                  send = pages.sender](GtkWidget*) { signup_clicked(account, domain.get(), phone.get(), send); });
  connect_signal(account.back.get(), "clicked", [stack = pages.stack](GtkWidget*) { show_page(stack.get(), "auth"); });
}

}  // namespace telvo_gui::ui_design::account_ui
