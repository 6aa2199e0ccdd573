/*
 * Shows the account name page and turns what the user does there into a daemon request or a page
 * change. A click or Enter runs next_clicked, which checks the typed name and queues an Auth
 * request; it does not switch pages itself, because that depends on the daemon's answer. build_ui
 * must come before connect_handlers, which copies widget pointers out of the finished record.
 * Input checks and show_error write to one hint label, so the latest message replaces the one
 * before.
 */
#include "ui_design/auth_ui.hpp"

#include "ui_design/main_ui.hpp"

#include <string>

namespace telvo_gui::ui_design::auth_ui {
namespace {

using namespace main_ui;
namespace request = core_daemon::inner_protocol::request;

// "下一步": the account name goes to the daemon; AuthOk (handled by the response loop) shows
// the password page. A refused request is dropped without a word, the user can click again.
void next_clicked(GtkEntry* username_entry, GtkLabel* hint, const Send& send) {
  logger().info("clicked auth ui");
  const std::string username = entry_text(username_entry);
  // The text is not trimmed, so a single space counts as a name and goes on to the length check.
  if (username.empty()) {
    gtk_label_set_text(hint, "请输入用户名！");
    return;
  }
  if (!fits_or_hint(hint, {&username})) return;
  (void)send(request::Auth{username});
}

}  // namespace

LoginWidget build_ui(GtkStack* stack) {
  GtkBox* box = box_kind_a();
  LoginWidget auth;

  GtkWidget* hint = gtk_label_new(nullptr);
  gtk_widget_set_visible(hint, FALSE);
  gtk_label_set_lines(GTK_LABEL(hint), 1);
  auth.label.hint = keep<GtkLabel>(hint, "auth.label.hint");
  pack(box, auth.label.hint);

  auth.label.title = keep<GtkLabel>(title_label("<span font_desc='18'>网络账号</span>"), "auth.label.title");
  pack(box, auth.label.title, 2);

  auth.username = keep<GtkEntry>(gtk_entry_new(), "auth.username");
  pack(box, auth.username);

  GtkWidget* next = gtk_button_new_with_label("下一步");
  gtk_widget_add_events(next, GDK_KEY_PRESS_MASK);
  auth.buttons.next = keep<GtkButton>(next, "auth.buttons.next");
  pack(box, auth.buttons.next);

  GtkWidget* open_account = gtk_button_new_with_label("开通网络账号");
  gtk_button_set_relief(GTK_BUTTON(open_account), GTK_RELIEF_NONE);
  auth.buttons.open_account = keep<GtkButton>(open_account, "auth.buttons.open_account");
  pack(box, auth.buttons.open_account);

  gtk_stack_add_named(stack, GTK_WIDGET(box), "auth");
  return auth;
}

void connect_handlers(const HandleWidget& pages) {
  const LoginWidget& auth = pages.auth;
  // The handler copies the pointers and the sender rather than referring to `pages`, so it does
  // not depend on how long that record lives.
  connect_signal(auth.buttons.next.get(), "clicked",
                 [username = auth.username, hint = auth.label.hint, send = pages.sender](GtkWidget*) {
                   next_clicked(username.get(), hint.get(), send);
                 });
  // Enter in the name is a click on "下一步".
  connect_signal(auth.username.get(), "activate", [next = auth.buttons.next](GtkWidget*) {
    logger().info("next clicked");
    gtk_button_clicked(next.get());
  });
  connect_signal(auth.buttons.open_account.get(), "clicked",
                 [stack = pages.stack](GtkWidget*) { show_page(stack.get(), "register"); });
}

void show_error(const LoginWidget& auth, std::string_view text) {
  // Only `text` is escaped; escaping the whole string would print the span tag instead of
  // colouring the line. A later gtk_label_set_text turns markup off again, so the red does not
  // carry over to the next plain hint.
  const std::string markup = "<span foreground='red'>" + escape_markup(text) + "</span>";
  gtk_label_set_markup(auth.label.hint.get(), markup.c_str());
}

}  // namespace telvo_gui::ui_design::auth_ui
