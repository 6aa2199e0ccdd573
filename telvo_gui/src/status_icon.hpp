#pragma once
// The window's menu ("连接详情", "退出") as a status icon's, through the desktop's
// StatusNotifier protocol on the session bus: the one way back to a hidden window.
#include "gobject_ptr.hpp"

#include <gtk/gtk.h>

#include <filesystem>

namespace telvo_gui::status_icon {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The item's id on the bus.
inline constexpr const char* kIconId = "telvo_gui";

// Whether the session bus has a StatusNotifier watcher that says a host shows its items. Asked
// once, without starting anything on the bus.
bool host_present();

// `menu` presented from a status icon showing the image file `icon` (the window's icon); the
// icon lives as long as the result. When the host goes away while `window` is hidden, the window
// is shown again, since nothing else could bring it back.
GObjectPtr<GObject> present(GtkMenu* menu, const std::filesystem::path& icon, GtkWidget* window);

}  // namespace telvo_gui::status_icon
