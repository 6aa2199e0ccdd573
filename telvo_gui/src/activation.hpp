#pragma once
// What happens when the window's application is activated: the window opens at once, the daemon
// client connects beside it (the window says so while it waits, and says the service does not
// run when no daemon answers for a while), then the device is described to the daemon (Init,
// before any other request) and the window is handed to the pages.
#include "autostart.hpp"
#include "gobject_ptr.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace telvo_gui::activation {

// What run_gui hands to the activation handler; the handler's closure owns it for the
// application's lifetime.
struct ActivationContext {
  std::string exe_path;
  std::string unit_name;
  std::string temp_dir;
  GObjectPtr<GtkMenu> menu;
  GObjectPtr<GdkPixbuf> icon;
  autostart::AutostartEntry autostart;
  // The status icon that presents `menu`, while a StatusNotifier host shows it.
  GObjectPtr<GObject> status_icon = {};
  // How long the window waits for the daemon before it says that the service does not run (it
  // goes on waiting, and connects once the daemon answers).
  std::chrono::milliseconds daemon_patience{5000};
  // The connection's own thread, given up and joined when the application goes.
  std::thread connecting = {};
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

// What the window says while no daemon answers, in its own language: after the patience above,
// that the service does not run and what an administrator runs.
inline constexpr const char* kConnectingText = "正在连接服务……";
inline constexpr const char* kNotRunningText =
    "服务未运行，正在等待服务启动……\n管理员可执行：systemctl start telvo_gui.service";

// A menu item "退出" that quits `application`.
GtkWidget* new_quit_item(GtkApplication* application);

// Connects the handler to `application`'s "activate"; the context lives until the application
// is finalised.
void connect_activate(GtkApplication* application, ActivationContext context);

}  // namespace telvo_gui::activation
