/*
 * Assembles the window from the page modules and gives them shared helpers for widgets, text
 * checks and sending. HandleWidget::build runs in fixed stages: create the pages in one stack,
 * show them, attach the state byte, queue the request for the saved user, then connect the
 * handlers. Requests leave through the `Send` function that the handlers copy, while answers come
 * in through the receiver given to handle_widget. The state byte belongs to the stack, so whoever
 * has the stack can reach it through find_state.
 */
#include "ui_design/main_ui.hpp"

#include "gui_interaction.hpp"

#include "telvo_protocol/common/log.hpp"

#include <glib.h>

#include <memory>

namespace telvo_gui::ui_design::main_ui {
namespace {

namespace ip = core_daemon::inner_protocol;

GQuark state_quark() {
  // GLib keeps this pointer instead of copying the string, so the key must live as long as the
  // program, as the literal behind kStateKey does.
  return g_quark_from_static_string(kStateKey);
}

}  // namespace

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::ui_design::main_ui");
  return l;
}

std::uint8_t* find_state(GtkStack* stack) {
  // Gives nullptr until build has stored the byte. The stack owns it, so the pointer must not be
  // used after the stack is gone.
  return static_cast<std::uint8_t*>(g_object_get_qdata(G_OBJECT(stack), state_quark()));
}

GtkBox* box_kind_a() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(box), 55);
  gtk_box_set_baseline_position(GTK_BOX(box), GTK_BASELINE_POSITION_CENTER);
  return GTK_BOX(box);
}

GtkBox* box_kind_b() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_set_border_width(GTK_CONTAINER(box), 55);
  return GTK_BOX(box);
}

void pack(GtkBox* box, GtkWidget* widget, guint padding) {
  // The padding goes above and below the row: two rows with the default 5 stand 10 pixels apart,
  // rows with 5 and 2 stand 7 apart.
  gtk_box_pack_start(box, widget, FALSE, FALSE, padding);
}

GtkWidget* title_label(const char* markup) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  // The markup is parsed as given, so text from outside must go through escape_markup before it is
  // put in.
  gtk_label_set_markup(GTK_LABEL(label), markup);
  return label;
}

GtkWidget* start_label(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  return label;
}

GtkWidget* back_button(GtkReliefStyle relief) {
  GtkWidget* button = gtk_button_new_with_label("返回");
  gtk_button_set_relief(GTK_BUTTON(button), relief);
  return button;
}

GtkWidget* secret_entry() {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_invisible_char(GTK_ENTRY(entry), '*');
  return entry;
}

std::string entry_text(GtkEntry* entry) {
  const char* text = gtk_entry_get_text(entry);
  // GTK owns the returned buffer and may change it with the next edit, hence the copy.
  return text != nullptr ? std::string(text) : std::string();
}

bool fits_or_hint(GtkLabel* hint, std::initializer_list<const std::string*> texts) {
  for (const std::string* text : texts) {
    // size() counts UTF-8 bytes, not characters: 86 Chinese characters of three bytes each make
    // 258, over the 255 that the hint names. The first text that is too long ends the check; an
    // empty one passes.
    if (text->size() > ip::kMaxTextLength) {
      gtk_label_set_text(hint, kTooLongHint);
      return false;
    }
  }
  return true;
}

bool send_or_log(const Send& send, core_daemon::CoreRequestMessage request, std::string_view error_prefix) {
  auto sent = send(std::move(request));
  if (!sent) logger().error("{}{}", error_prefix, core_daemon::to_string(sent.error()));
  // True means only that the request was queued; the daemon may still answer with an error.
  return sent.has_value();
}

void show_page(GtkStack* stack, const char* name) {
  gtk_stack_set_visible_child_name(stack, name);
}

std::string escape_markup(std::string_view text) {
  // The length is passed because a string_view need not end in a null byte. The result is a new
  // GLib allocation, copied and then freed with g_free.
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string result(escaped);
  g_free(escaped);
  return result;
}

HandleWidget HandleWidget::create(core_daemon::RequestSender sender, GtkApplicationWindow* window,
                                  const autostart::AutostartEntry& autostart) {
  // std::function copies its target along with itself, so the handlers that copy `sender` get a
  // RequestSender of their own.
  Send send = [sender = std::move(sender)](core_daemon::CoreRequestMessage request) {
    return sender.try_send(std::move(request));
  };
  return build(std::move(send), window, autostart);
}

HandleWidget HandleWidget::build(Send sender, GtkApplicationWindow* window, const autostart::AutostartEntry& autostart,
                                 PageOptions options) {
  GtkWidget* stack = gtk_stack_new();
  gtk_widget_set_name(stack, "main.stack");
  gtk_stack_set_transition_type(GTK_STACK(stack), GTK_STACK_TRANSITION_TYPE_OVER_RIGHT);
  gtk_widget_show(stack);

  HandleWidget pages;
  pages.sender = std::move(sender);
  pages.window = GObjectPtr<GtkApplicationWindow>::share(window);
  pages.stack = GObjectPtr<GtkStack>::share(GTK_STACK(stack));
  // The order of addition is the stack's order; the first page is the one shown at start.
  pages.auth = auth_ui::build_ui(GTK_STACK(stack));
  pages.login = login_ui::build_ui(GTK_STACK(stack));
  pages.connect = connect_ui::build_ui(GTK_STACK(stack));
  pages.forget_passwd_code = new_passwd_ui::build_forget_passwd_code_ui(GTK_STACK(stack));
  pages.register_ = register_ui::build_ui(GTK_STACK(stack));
  pages.register_code = register_code_ui::build_ui(GTK_STACK(stack));
  pages.account = account_ui::build_ui(GTK_STACK(stack));
  pages.new_passwd = new_passwd_ui::build_ui(GTK_STACK(stack));

  gtk_container_add(GTK_CONTAINER(window), stack);
  // Must come before any show_page call, since GtkStack switches only to a child that is visible
  // and new GTK 3 widgets start hidden.
  gtk_widget_show_all(GTK_WIDGET(window));

  // Stored before the handlers are connected, as the connect button does nothing when it finds no
  // byte. The destroy function frees it together with the stack.
  g_object_set_qdata_full(G_OBJECT(stack), state_quark(),
                          new std::uint8_t(static_cast<std::uint8_t>(WindowState::Start)),
                          [](gpointer p) { delete static_cast<std::uint8_t*>(p); });

  // This only logs; handle_widget reads the entry again, and that later reading is the one passed
  // on.
  if (autostart.is_enabled()) logger().info("auto login");
  if (auto sent = pages.sender(ip::request::GetUserInfo{}); !sent) {
    logger().error("get userinfo err:{}", core_daemon::to_string(sent.error()));
  }

  // Connected only once all pages exist, because handlers copy widgets from other pages: login
  // takes the name entry of auth, connect takes the password entry of login. Connecting earlier
  // would copy empty pointers.
  auth_ui::connect_handlers(pages);
  login_ui::connect_handlers(pages);
  register_ui::connect_handlers(pages, options);
  new_passwd_ui::connect_handlers(pages);
  register_code_ui::connect_handlers(pages);
  account_ui::connect_handlers(pages);
  connect_ui::connect_handlers(pages, autostart);
  return pages;
}

void HandleWidget::handle_widget(core_daemon::ResponseReceiver receiver, const autostart::AutostartEntry& autostart) {
  // Whether the entry existed now decides the automatic log-in for the rest of the run.
  gui_interaction::interact(GTK_WINDOW(window.get()), std::move(receiver), sender, autostart.is_enabled());
}

}  // namespace telvo_gui::ui_design::main_ui
