#include "ui_design/connect_ui.hpp"

#include "ui_design/main_ui.hpp"

#include <cstdint>
#include <string_view>

namespace telvo_gui::ui_design::connect_ui {
namespace {

using namespace main_ui;
namespace request = core_daemon::inner_protocol::request;

// Set on the check button while the page itself moves its mark, so that the "clicked" this
// emits is not taken for the user's.
constexpr const char* kSyncingKey = "telvo-autostart-syncing";

// The connect button asks for what the state byte allows: Connect when logged in, Disconnect
// when connected. It waits insensitive for the daemon's answer (the response loop makes it
// sensitive again); when the request cannot even be queued no answer will come, so it is made
// sensitive again at once.
void connect_clicked(GtkStack* stack, GtkButton* button, const Send& send) {
  logger().info("clicked connect ui");
  const std::uint8_t* byte = find_state(stack);
  if (byte == nullptr) return;
  const auto state = static_cast<WindowState>(*byte);
  bool sent = false;
  if (state == WindowState::LoggedIn) {
    logger().info("Notify to connect!");
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
    sent = send_or_log(send, request::Connect{}, "Error to send connect message: ");
  } else if (state == WindowState::Connected) {
    logger().info("Notify to disconnect!");
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
    sent = send_or_log(send, request::Disconnect{}, "Error to send disconnect message: ");
  } else {
    return;
  }
  if (!sent) gtk_widget_set_sensitive(GTK_WIDGET(button), TRUE);
}

// "退出登录": the session ends whatever its state, and the account name page comes back even
// when the request could not be queued. The password typed for this log-in goes too, so the
// next person at the desktop cannot log in with it.
void logout_clicked(GtkStack* stack, GtkEntry* password, const Send& send) {
  (void)send_or_log(send, request::Disconnect{}, "Error to send disconnect message: ");
  gtk_entry_set_text(password, "");
  show_page(stack, "auth");
}

// "自动连接" switches the desktop autostart entry; the mark then shows what the file says, so a
// failed write or removal leaves it showing the truth.
void auto_connect_clicked(GtkCheckButton* check, const autostart::AutostartEntry& autostart) {
  if (g_object_get_data(G_OBJECT(check), kSyncingKey) != nullptr) return;
  if (autostart.is_enabled()) {
    (void)autostart.disable();
    show_autostart(check, autostart);
    logger().info("auto launch disable");
  } else {
    (void)autostart.enable();
    show_autostart(check, autostart);
    logger().info("auto launch enable");
  }
}

}  // namespace

void show_autostart(GtkCheckButton* check, const autostart::AutostartEntry& autostart) {
  const bool enabled = autostart.is_enabled();
  GtkWidget* widget = GTK_WIDGET(check);
  g_object_set_data(G_OBJECT(check), kSyncingKey, GINT_TO_POINTER(1));
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), enabled);
  g_object_set_data(G_OBJECT(check), kSyncingKey, nullptr);
  if (enabled) {
    gtk_widget_set_state_flags(widget, GTK_STATE_FLAG_CHECKED, FALSE);
  } else {
    gtk_widget_unset_state_flags(widget, GTK_STATE_FLAG_CHECKED);
  }
}

ConnectWidget build_ui(GtkStack* stack) {
  GtkBox* box = box_kind_a();
  ConnectWidget connect;

  connect.label.hint = keep<GtkLabel>(gtk_label_new(nullptr), "connect.label.hint");
  pack(box, connect.label.hint);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_set_border_width(GTK_CONTAINER(row), 5);
  connect.label.caption = keep<GtkLabel>(start_label("用户名"), "connect.label.caption");
  gtk_box_pack_start(GTK_BOX(row), GTK_WIDGET(connect.label.caption.get()), FALSE, FALSE, 5);
  GtkWidget* row_end = gtk_label_new(nullptr);
  gtk_widget_set_halign(row_end, GTK_ALIGN_END);
  connect.label.row_end = keep<GtkLabel>(row_end, "connect.label.row_end");
  gtk_box_pack_end(GTK_BOX(row), row_end, FALSE, FALSE, 5);
  pack(box, row);

  connect.label.user = keep<GtkLabel>(gtk_label_new(nullptr), "connect.label.user");
  pack(box, connect.label.user);

  connect.connect_button = keep<GtkButton>(gtk_button_new_with_label("接入云网络"), "connect.connect_button");
  pack(box, connect.connect_button);

  // The only row that grows: a taller page gives its height to the chart.
  GtkWidget* chart = gtk_drawing_area_new();
  gtk_widget_set_halign(chart, GTK_ALIGN_END);
  gtk_widget_set_size_request(chart, 400, 120);
  connect.chart = keep<GtkDrawingArea>(chart, "connect.chart");
  gtk_box_pack_start(box, chart, TRUE, TRUE, 0);

  GtkWidget* logout = gtk_button_new_with_label("退出登录");
  gtk_button_set_relief(GTK_BUTTON(logout), GTK_RELIEF_NONE);
  connect.logout = keep<GtkButton>(logout, "connect.logout");
  pack(box, connect.logout);

  connect.auto_connect = keep<GtkCheckButton>(gtk_check_button_new_with_label("自动连接"), "connect.auto_connect");
  pack(box, connect.auto_connect);

  gtk_stack_add_named(stack, GTK_WIDGET(box), "connect");
  return connect;
}

void connect_handlers(const HandleWidget& pages, const autostart::AutostartEntry& autostart) {
  const ConnectWidget& connect = pages.connect;
  connect_signal(connect.connect_button.get(), "clicked",
                 [stack = pages.stack, button = connect.connect_button, send = pages.sender](GtkWidget*) {
                   connect_clicked(stack.get(), button.get(), send);
                 });
  connect_signal(connect.logout.get(), "clicked",
                 [send = pages.sender, stack = pages.stack, password = pages.login.password](GtkWidget*) {
                   logout_clicked(stack.get(), password.get(), send);
                 });
  connect_signal(connect.auto_connect.get(), "clicked", [autostart, check = connect.auto_connect](GtkWidget*) {
    auto_connect_clicked(check.get(), autostart);
  });

  // The file may come and go behind the window's back: read it again whenever the page shows.
  show_autostart(connect.auto_connect.get(), autostart);
  struct PageShown {
    GObjectPtr<GtkCheckButton> check;
    autostart::AutostartEntry autostart;
  };
  using Notify = void (*)(GtkStack*, GParamSpec*, gpointer);
  const Notify on_notify = [](GtkStack* stack, GParamSpec*, gpointer data) {
    const char* name = gtk_stack_get_visible_child_name(stack);
    if (name == nullptr || std::string_view(name) != "connect") return;
    auto& shown = *static_cast<PageShown*>(data);
    show_autostart(shown.check.get(), shown.autostart);
  };
  g_signal_connect_data(
      pages.stack.get(), "notify::visible-child", G_CALLBACK(on_notify), new PageShown{connect.auto_connect, autostart},
      [](gpointer data, GClosure*) { delete static_cast<PageShown*>(data); }, GConnectFlags{});
}

}  // namespace telvo_gui::ui_design::connect_ui
