/*
 * Runs the two pages of a password reset: one takes the code sent by text message, the other the
 * new password. Both take the account name from the entry on page "auth" at the moment of the
 * click, so that entry must still hold the name for which the code was requested. Each click
 * builds a request, checks its lengths and queues it; moving on to the next page is left to the
 * daemon's answer. Both pages use the same record type and differ in their widget names.
 */
#include "ui_design/new_passwd_ui.hpp"

#include "ui_design/main_ui.hpp"

#include <string>

namespace telvo_gui::ui_design::new_passwd_ui {
namespace {

using namespace main_ui;
namespace request = core_daemon::inner_protocol::request;

// "下一步" of "forget_passwd_code": the code goes with the name of page "auth".
void code_next_clicked(GtkEntry* username_entry, GtkEntry* code_entry, GtkLabel* hint, const Send& send) {
  // The request is filled first so that the length check sees exactly the strings that will be
  // sent; the move comes last because the check points into `check`. An empty code is within the
  // limit and is sent as it is.
  request::ResetPasswdCheck check{entry_text(username_entry), entry_text(code_entry)};
  if (!fits_or_hint(hint, {&check.username, &check.code})) return;
  (void)send_or_log(send, std::move(check), "resetpasswd err:");
}

// "修改密码": the new password for the name of page "auth".
void passwd_next_clicked(GtkEntry* username_entry, GtkEntry* passwd_entry, GtkLabel* hint, const Send& send) {
  // The fields are filled by position and both are strings, so swapping the two would still
  // compile but send the password as the name.
  request::NewPasswdSet set{entry_text(username_entry), entry_text(passwd_entry)};
  if (!fits_or_hint(hint, {&set.username, &set.new_password})) return;
  (void)send_or_log(send, std::move(set), "new passwd err:");
}

}  // namespace

NewPasswdWidget build_forget_passwd_code_ui(GtkStack* stack) {
  GtkBox* box = box_kind_b();
  NewPasswdWidget page;

  page.hint = keep<GtkLabel>(start_label(""), "forget_passwd_code.hint");
  pack(box, page.hint);
  GtkWidget* title = title_label("<span font_desc='18'>身份验证</span>");
  gtk_label_set_max_width_chars(GTK_LABEL(title), 33);
  page.title = keep<GtkLabel>(title, "forget_passwd_code.title");
  pack(box, page.title);
  // This caption is not kept in the record, as no handler needs it; the box alone holds it.
  pack(box, start_label("短信验证码"));
  page.entry = keep<GtkEntry>(gtk_entry_new(), "forget_passwd_code.entry");
  pack(box, page.entry);
  page.next = keep<GtkButton>(gtk_button_new_with_label("下一步"), "forget_passwd_code.next");
  pack(box, page.next);
  page.back = keep<GtkButton>(back_button(GTK_RELIEF_NONE), "forget_passwd_code.back");
  pack(box, page.back);

  // show_page finds the page by this exact string, so a new name has to be changed at its callers
  // too.
  gtk_stack_add_named(stack, GTK_WIDGET(box), "forget_passwd_code");
  return page;
}

NewPasswdWidget build_ui(GtkStack* stack) {
  GtkBox* box = box_kind_b();
  NewPasswdWidget page;

  page.hint = keep<GtkLabel>(start_label(""), "new_passwd.hint");
  pack(box, page.hint);
  page.title = keep<GtkLabel>(title_label("<span font_desc='18'>身份验证</span>"), "new_passwd.title");
  pack(box, page.title);
  pack(box, start_label("新密码"));
  // Masked, unlike the code entry of the other page, which shows what is typed.
  page.entry = keep<GtkEntry>(secret_entry(), "new_passwd.entry");
  pack(box, page.entry);
  page.next = keep<GtkButton>(gtk_button_new_with_label("修改密码"), "new_passwd.next");
  pack(box, page.next);
  page.back = keep<GtkButton>(back_button(GTK_RELIEF_NORMAL), "new_passwd.back");
  pack(box, page.back);

  gtk_stack_add_named(stack, GTK_WIDGET(box), "new_passwd");
  return page;
}

void connect_handlers(const HandleWidget& pages) {
  const NewPasswdWidget& code = pages.forget_passwd_code;
  // The name entry belongs to page "auth", so that page must already be built when this runs.
  connect_signal(code.next.get(), "clicked",
                 [username = pages.auth.username, entry = code.entry, hint = code.hint, send = pages.sender](
                     GtkWidget*) { code_next_clicked(username.get(), entry.get(), hint.get(), send); });
  // Returns to the password page, where the code was requested.
  connect_signal(code.back.get(), "clicked", [stack = pages.stack](GtkWidget*) { show_page(stack.get(), "login"); });

  const NewPasswdWidget& passwd = pages.new_passwd;
  connect_signal(passwd.next.get(), "clicked",
                 [username = pages.auth.username, entry = passwd.entry, hint = passwd.hint, send = pages.sender](
                     GtkWidget*) { passwd_next_clicked(username.get(), entry.get(), hint.get(), send); });
  // Returns to the account name page rather than one step back to the code page, so leaving here
  // means starting again from the name.
  connect_signal(passwd.back.get(), "clicked", [stack = pages.stack](GtkWidget*) { show_page(stack.get(), "auth"); });
}

}  // namespace telvo_gui::ui_design::new_passwd_ui
