#include "ui_design/login_ui.hpp"

#include "ui_design/main_ui.hpp"

#include <string>

namespace telvo_gui::ui_design::login_ui {
namespace {

using namespace main_ui;
namespace request = core_daemon::inner_protocol::request;

// "登录": the name of page "auth" with this page's password; LoginOk (handled by the response
// loop) shows the connect page. A refused request is dropped without a word.
void login_clicked(GtkEntry* password_entry, GtkEntry* username_entry, GtkLabel* hint, const Send& send) {
  const std::string username = entry_text(username_entry);
  logger().info("username:{}", username);
  const std::string password = entry_text(password_entry);
  if (password.empty()) {
    gtk_label_set_text(hint, "请输入密码");
    return;
  }
  if (!fits_or_hint(hint, {&username, &password})) return;
  (void)send(request::Login{username, password});
}

// "忘记密码": asks for a reset code. The button waits, insensitive, for the daemon's answer,
// which the response loop turns into the code page or a hint.
void forget_clicked(GtkEntry* username_entry, GtkLabel* hint, GtkButton* forget, const Send& send) {
  const std::string username = entry_text(username_entry);
  if (!fits_or_hint(hint, {&username})) return;
  if (send_or_log(send, request::ResetPasswdSend{username}, "new passwd send code err:")) {
    gtk_widget_set_sensitive(GTK_WIDGET(forget), FALSE);
  }
}

}  // namespace

VerifyPasswdWidget build_ui(GtkStack* stack) {
  GtkBox* box = box_kind_b();
  VerifyPasswdWidget login;

  GtkWidget* hint = gtk_label_new(nullptr);
  gtk_widget_set_visible(hint, FALSE);
  login.hint = keep<GtkLabel>(hint, "login.hint");
  pack(box, login.hint);

  GtkWidget* title = gtk_label_new("身份验证");
  gtk_label_set_max_width_chars(GTK_LABEL(title), 55);
  gtk_widget_set_halign(title, GTK_ALIGN_START);
  gtk_label_set_markup(GTK_LABEL(title), "<span font_desc='18'>身份验证</span>");
  login.title = keep<GtkLabel>(title, "login.title");
  pack(box, login.title);

  pack(box, start_label("账号密码"));

  GtkWidget* password = secret_entry();
  gtk_entry_set_width_chars(GTK_ENTRY(password), 14);
  login.password = keep<GtkEntry>(password, "login.password");
  pack(box, login.password);

  login.login = keep<GtkButton>(gtk_button_new_with_label("登录"), "login.login");
  pack(box, login.login);
  login.forget = keep<GtkButton>(gtk_button_new_with_label("忘记密码"), "login.forget");
  pack(box, login.forget);
  login.back = keep<GtkButton>(back_button(GTK_RELIEF_NONE), "login.back");
  pack(box, login.back);

  gtk_stack_add_named(stack, GTK_WIDGET(box), "login");
  return login;
}

void connect_handlers(const HandleWidget& pages) {
  const VerifyPasswdWidget& login = pages.login;
  connect_signal(login.login.get(), "clicked",
                 [password = login.password, username = pages.auth.username, hint = login.hint, send = pages.sender](
                     GtkWidget*) { login_clicked(password.get(), username.get(), hint.get(), send); });
  // Enter in the password is a click on "登录".
  connect_signal(login.password.get(), "activate",
                 [button = login.login](GtkWidget*) { gtk_button_clicked(button.get()); });
  connect_signal(login.back.get(), "clicked", [stack = pages.stack](GtkWidget*) { show_page(stack.get(), "auth"); });
  connect_signal(login.forget.get(), "clicked",
                 [username = pages.auth.username, hint = login.hint, send = pages.sender, forget = login.forget](
                     GtkWidget*) { forget_clicked(username.get(), hint.get(), forget.get(), send); });
}

}  // namespace telvo_gui::ui_design::login_ui
