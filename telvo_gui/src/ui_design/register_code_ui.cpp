/*
 * Lays out the sign-up code page and wires its two buttons. build_ui packs the widgets and returns
 * them in a record; connect_handlers takes that record from `pages`, together with the phone and
 * domain entries of page "register", so both pages must be built first. A click on "下一步" gathers
 * three texts, checks them and sends one request.
 */
#include "ui_design/register_code_ui.hpp"

#include "ui_design/main_ui.hpp"

#include <string>

namespace telvo_gui::ui_design::register_code_ui {
namespace {

using namespace main_ui;
namespace request = core_daemon::inner_protocol::request;

// "下一步": the code goes with the domain and number it was sent for (page "register").
void next_clicked(GtkEntry* code_entry, GtkEntry* phone_entry, GtkEntry* domain_entry, GtkLabel* hint,
                  const Send& send) {
  // Filled by position: swapping two of these strings would still compile but send them under the
  // wrong names.
  request::SignupCodeCheck check{entry_text(domain_entry), entry_text(phone_entry), entry_text(code_entry)};
  // The pointers lead into `check` itself, so this has to come before the move below.
  if (!fits_or_hint(hint, {&check.group_name, &check.phone_number, &check.code})) return;
  (void)send_or_log(send, std::move(check), "register code err:");
}

}  // namespace

new_passwd_ui::NewPasswdWidget build_ui(GtkStack* stack) {
  GtkBox* box = box_kind_b();
  new_passwd_ui::NewPasswdWidget page;

  page.hint = keep<GtkLabel>(start_label(""), "register_code.hint");
  pack(box, page.hint);
  page.title = keep<GtkLabel>(title_label("<span font_desc='18'>开通网络账号</span>"), "register_code.title");
  pack(box, page.title);
  pack(box, start_label("短信验证码"));
  page.entry = keep<GtkEntry>(gtk_entry_new(), "register_code.entry");
  pack(box, page.entry);
  page.next = keep<GtkButton>(gtk_button_new_with_label("下一步"), "register_code.next");
  pack(box, page.next);
  page.back = keep<GtkButton>(back_button(GTK_RELIEF_NONE), "register_code.back");
  pack(box, page.back);

  gtk_stack_add_named(stack, GTK_WIDGET(box), "register_code");
  return page;
}

void connect_handlers(const HandleWidget& pages) {
  const new_passwd_ui::NewPasswdWidget& page = pages.register_code;
  // The lambda keeps the widgets, not their texts, so each click sends what the entries hold at
  // that moment.
  connect_signal(
      page.next.get(), "clicked",
      [code = page.entry, phone = pages.register_.phone, domain = pages.register_.domain, hint = page.hint,
       send = pages.sender](GtkWidget*) { next_clicked(code.get(), phone.get(), domain.get(), hint.get(), send); });
  // Leads to "auth", not one step back to "register".
  connect_signal(page.back.get(), "clicked", [stack = pages.stack](GtkWidget*) { show_page(stack.get(), "auth"); });
}

}  // namespace telvo_gui::ui_design::register_code_ui
