#include "activation.hpp"

#include "core_daemon/client/core_client.hpp"
#include "core_daemon/codec/inner_protocol.hpp"
#include "device_info.hpp"
#include "resources.hpp"
#include "status_icon.hpp"
#include "ui_design/main_ui.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace telvo_gui::activation {
namespace {

namespace ip = core_daemon::inner_protocol;

void toggle_window(GtkMenuItem*, gpointer window) {
  GtkWidget* widget = GTK_WIDGET(window);
  if (gtk_widget_get_visible(widget)) {
    gtk_widget_hide(widget);
  } else {
    gtk_widget_show(widget);
  }
}

void quit(GtkMenuItem*, gpointer application) {
  g_application_quit(G_APPLICATION(application));
}

// The window's own menu, in its header bar, only quits: hiding the window from there could leave
// it with no way back when no status icon is shown.
void add_header_bar(GtkWindow* window, GtkApplication* application) {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Velmora");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit_item = new_quit_item(application);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
  gtk_widget_show_all(quit_item);
  GtkWidget* button = gtk_menu_button_new();
  gtk_widget_set_name(button, "window.menu");
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
  gtk_widget_show_all(bar);
  gtk_window_set_titlebar(window, bar);
}

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The connection's outcome, handed from its thread to the main loop.
struct Delivery {
  ActivationContext* context;
  GObjectPtr<GtkWidget> window;
  std::optional<core_daemon::CoreQueues> queues;
};

// The window's only child while no daemon answers.
GtkWidget* waiting_label(GtkWidget* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child != nullptr && GTK_IS_LABEL(child) ? child : nullptr;
}

// Once the daemon answers: the device described to it, the status icon, the pages in the window.
void connected(ActivationContext& context, GtkWidget* window, core_daemon::CoreQueues queues) {
  auto& [sender, receiver] = queues;
  const auto facts = device_info::read_facts();
  const std::string device_name = device_info::device_name(facts);
  if (!facts.hardware_addresses) {
    print(facts.hardware_addresses.error());
    return;
  }
  const auto address = device_info::first_hardware_address(*facts.hardware_addresses);
  if (!address) {
    print("The first NIC address is empty");
    return;
  }
  ip::request::Init init{device_info::platform(facts.power_supply), device_name, device_info::uuid(*address),
                         "1.0.0", false};
  // Queued before the pages exist, so Init is the first request the daemon gets from this window.
  if (auto sent = sender.try_send(std::move(init)); !sent) {
    print(std::string("Error to make requests: ") + std::string(core_daemon::to_string(sent.error())));
    return;
  }
  if (GtkWidget* label = waiting_label(window)) gtk_widget_destroy(label);
  // "连接详情" hides the window; only a status icon can bring it back, so without a host to
  // show one the item is not offered at all.
  if (status_icon::host_present()) {
    GtkWidget* toggle_item = gtk_menu_item_new_with_label("连接详情");
    gtk_menu_shell_append(GTK_MENU_SHELL(context.menu.get()), toggle_item);
    gtk_widget_show_all(toggle_item);
    g_signal_connect_object(toggle_item, "activate", G_CALLBACK(toggle_window), window, GConnectFlags{});
    context.status_icon =
        status_icon::present(context.menu.get(), resources::icon_directory() / resources::kWindowIcon, window);
  }
  auto pages = ui_design::main_ui::HandleWidget::create(sender, GTK_APPLICATION_WINDOW(window), context.autostart);
  pages.handle_widget(std::move(receiver), context.autostart);
}

gboolean deliver(gpointer data) {
  auto& delivery = *static_cast<Delivery*>(data);
  if (delivery.context->connecting.joinable()) delivery.context->connecting.join();
  if (!delivery.queues) {
    print("Service Not Started");
  } else if (!gtk_widget_in_destruction(delivery.window.get())) {
    connected(*delivery.context, delivery.window.get(), std::move(*delivery.queues));
  }
  return G_SOURCE_REMOVE;
}

gboolean say_not_running(gpointer window) {
  if (GtkWidget* label = waiting_label(GTK_WIDGET(window))) gtk_label_set_text(GTK_LABEL(label), kNotRunningText);
  return G_SOURCE_REMOVE;
}

void activate(GtkApplication* application, gpointer data) {
  auto& context = *static_cast<ActivationContext*>(data);
  // A second start of the program lands here in the running one: raise its window.
  if (GtkWindow* existing = gtk_application_get_active_window(application)) {
    gtk_window_present(existing);
    return;
  }
  // The one connection of this process is still being made (its window went meanwhile).
  if (context.connecting.joinable()) return;
  GtkWidget* window = GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, "application", application,
                                              "window-position", GTK_WIN_POS_CENTER, "title", "Velmora",
                                              "resizable", FALSE, "default-width", 400, "default-height", 300,
                                              nullptr));
  if (context.icon) gtk_window_set_icon(GTK_WINDOW(window), context.icon.get());
  add_header_bar(GTK_WINDOW(window), application);
  // The window never waits unseen for a daemon that may not be running: it opens at once and
  // says what it waits for.
  GtkWidget* label = gtk_label_new(kConnectingText);
  gtk_widget_set_name(label, "service.waiting");
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_container_add(GTK_CONTAINER(window), label);
  gtk_widget_show_all(window);
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(context.daemon_patience.count()), say_not_running,
                     g_object_ref(window), g_object_unref);

  core_daemon::ClientSettings settings;
  settings.abandoned = context.abandoned;
  auto delivery = std::make_unique<Delivery>(Delivery{&context, GObjectPtr<GtkWidget>::share(window), std::nullopt});
  context.connecting = std::thread([&context, settings = std::move(settings), delivery = std::move(delivery)]() mutable {
    delivery->queues = core_daemon::core_start(context.exe_path, context.unit_name, context.temp_dir, settings);
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver, delivery.release(),
                    [](gpointer data) { delete static_cast<Delivery*>(data); });
  });
}

void free_context(gpointer data, GClosure*) {
  auto* context = static_cast<ActivationContext*>(data);
  // A connection still being attempted is given up: its thread ends within a retry pause.
  context->abandoned->store(true);
  if (context->connecting.joinable()) context->connecting.join();
  delete context;
}

}  // namespace

GtkWidget* new_quit_item(GtkApplication* application) {
  GtkWidget* item = gtk_menu_item_new_with_label("退出");
  g_signal_connect(item, "activate", G_CALLBACK(quit), application);
  return item;
}

void connect_activate(GtkApplication* application, ActivationContext context) {
  g_signal_connect_data(application, "activate", G_CALLBACK(activate), new ActivationContext(std::move(context)),
                        free_context, GConnectFlags{});
}

}  // namespace telvo_gui::activation
