// The window until its pages exist: it shows, and keeps both ends of the daemon connection for
// as long as it lives.
#include "ui_design/main_ui.hpp"

#include <memory>

namespace telvo_gui::ui_design::main_ui {

HandleWidget HandleWidget::create(core_daemon::RequestSender sender, GtkApplicationWindow* window,
                                  const autostart::AutostartEntry&) {
  GtkWidget* stack = gtk_stack_new();
  gtk_widget_set_name(stack, "main.stack");
  gtk_container_add(GTK_CONTAINER(window), stack);
  gtk_widget_show_all(GTK_WIDGET(window));
  g_object_set_data_full(G_OBJECT(window), "telvo-request-sender", new core_daemon::RequestSender(sender),
                         [](gpointer p) { delete static_cast<core_daemon::RequestSender*>(p); });
  return HandleWidget(std::move(sender), window);
}

void HandleWidget::handle_widget(core_daemon::ResponseReceiver receiver, const autostart::AutostartEntry&) {
  g_object_set_data_full(G_OBJECT(window_), "telvo-response-receiver",
                         new core_daemon::ResponseReceiver(std::move(receiver)),
                         [](gpointer p) { delete static_cast<core_daemon::ResponseReceiver*>(p); });
}

}  // namespace telvo_gui::ui_design::main_ui
