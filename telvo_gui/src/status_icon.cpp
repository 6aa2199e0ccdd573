/*
 * Asks the session bus whether status icons have a host, and builds the indicator that carries the
 * window's menu. The probe blocks its caller and treats each failure as no host, logging the
 * reason. Once present has built the indicator, host_changed listens to its connection and shows a
 * hidden window when that drops.
 */
#include "status_icon.hpp"

#include "telvo_protocol/common/log.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace telvo_gui::status_icon {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::status_icon");
  return l;
}

// A desktop that answers slower than this has no usable host for the start of the window.
constexpr int kProbeTimeoutMs = 2000;

void host_changed(AppIndicator*, gboolean connected, gpointer window) {
  if (connected) return;
  logger().info("the status icon's host is gone");
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

bool host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    logger().info("no session bus, so no status icon: {}", error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kProbeTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    logger().info("no status notifier watcher, so no status icon: {}",
                  error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The call only guarantees a variant inside a tuple, so the type is tested first:
  // g_variant_get_boolean must not be given another type.
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!registered) logger().info("the status notifier watcher has no host, so no status icon");
  return registered;
}

// A path such as "/usr/share/icons/telvo_gui/icon_white.svg" is split into the icon name
// "icon_white" and the theme path "/usr/share/icons/telvo_gui".
GObjectPtr<GObject> present(GtkMenu* menu, const std::filesystem::path& icon, GtkWidget* window) {
  // The host finds the image by its name in the theme path given with it.
  AppIndicator* indicator = app_indicator_new_with_path(
      kIconId, icon.stem().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon.parent_path().c_str());
  app_indicator_set_title(indicator, "Velmora");
  app_indicator_set_menu(indicator, menu);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // g_signal_connect_object ties the handler to the window's lifetime, so host_changed is not
  // called with a window that has been finalized.
  g_signal_connect_object(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(host_changed), window,
                          GConnectFlags{});
  return GObjectPtr<GObject>::adopt(G_OBJECT(indicator));
}

}  // namespace telvo_gui::status_icon
