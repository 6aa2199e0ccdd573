#include "ui_design/register_ui.hpp"

#include "ui_design/main_ui.hpp"

#include <string>

namespace telvo_gui::ui_design::register_ui {
namespace {

using namespace main_ui;
namespace request = core_daemon::inner_protocol::request;

// A mainland mobile number has 11 digits; only the length is checked.
constexpr std::size_t kPhoneLength = 11;

// "下一步": asks for a sign-up code by text message. The button waits, insensitive, for the
// daemon's answer, which the response loop turns into the code page or a hint.
void next_clicked(GtkEntry* domain_entry, GtkEntry* phone_entry, GtkLabel* hint, GtkButton* next, const Send& send) {
  const std::string domain = entry_text(domain_entry);
  const std::string phone = entry_text(phone_entry);
  if (domain.empty()) {
    gtk_label_set_text(hint, "请输入服务域");
    return;
  }
  if (phone.size() != kPhoneLength) {
    gtk_label_set_text(hint, "请输入手机号");
    return;
  }
  if (!fits_or_hint(hint, {&domain})) return;
  if (send_or_log(send, request::SignupSendCode{domain, phone}, "register send code err:")) {
    gtk_widget_set_sensitive(GTK_WIDGET(next), FALSE);
  }
}

}  // namespace

RegisterWidget build_ui(GtkStack* stack) {
  GtkBox* box = box_kind_a();
  RegisterWidget reg;

  GtkWidget* hint = gtk_label_new(nullptr);
  gtk_widget_set_visible(hint, FALSE);
  reg.hint = keep<GtkLabel>(hint, "register.hint");
  pack(box, reg.hint, 0);
  reg.title = keep<GtkLabel>(title_label("<span font_desc='18'>开通网络账号</span>"), "register.title");
  pack(box, reg.title, 0);

  pack(box, start_label("服务域"), 0);
  reg.domain = keep<GtkEntry>(gtk_entry_new(), "register.domain");
  pack(box, reg.domain, 0);
  pack(box, start_label("手机号"), 0);
  reg.phone = keep<GtkEntry>(gtk_entry_new(), "register.phone");
  pack(box, reg.phone, 0);

  reg.next = keep<GtkButton>(gtk_button_new_with_label("下一步"), "register.next");
  pack(box, reg.next);
  reg.back = keep<GtkButton>(back_button(GTK_RELIEF_NONE), "register.back");
  pack(box, reg.back);
  // Kept out of the layout: nothing on the page offers it.
  reg.set_key = keep<GtkButton>(gtk_button_new_with_label("设置key"), "register.set_key");

  gtk_stack_add_named(stack, GTK_WIDGET(box), "register");
  return reg;
}

void connect_handlers(const HandleWidget& pages, const PageOptions& options) {
  const RegisterWidget& reg = pages.register_;
  connect_signal(reg.next.get(), "clicked",
                 [domain = reg.domain, phone = reg.phone, hint = reg.hint, send = pages.sender, next = reg.next](
                     GtkWidget*) { next_clicked(domain.get(), phone.get(), hint.get(), next.get(), send); });
  connect_signal(reg.back.get(), "clicked", [stack = pages.stack](GtkWidget*) { show_page(stack.get(), "auth"); });
  if (options.device_key) {
    connect_signal(reg.set_key.get(), "clicked", [key = *options.device_key, send = pages.sender](GtkWidget*) {
      (void)send_or_log(send, request::SetDeviceKey{key}, "set device key:");
    });
  }
}

}  // namespace telvo_gui::ui_design::register_ui
