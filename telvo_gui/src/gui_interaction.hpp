#pragma once
// The window's behaviour towards the daemon: every response the daemon client delivers becomes
// page switches, texts, the GUI state byte, the connection timer and the traffic chart's samples.
// Everything runs on the GTK main thread; the loop waits on the response queue's descriptor as a
// GLib source, so it never holds the thread.
#include "core_daemon/client/core_client.hpp"
#include "gobject_ptr.hpp"
#include "ui_design/main_ui.hpp"
#include "ui_design/traffic_chart.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace telvo_gui::gui_interaction {

using Send = std::function<telvo_protocol::expected<void, core_daemon::SendError>(core_daemon::CoreRequestMessage)>;

// Told on the page in view when the daemon closed the connection.
inline constexpr const char* kServiceGone = "与服务的连接已断开，请重新启动程序";
// LoginFailed and CheckSecretFailed carry the user name, not a reason: the page in view says
// what failed instead.
inline constexpr const char* kLoginFailed = "登录失败";
// AuthFailed carries the user name too; its reason, when the engine had one, came just before
// it as an ErrorMessage and stays on the account name page. Without one, this is shown.
inline constexpr const char* kAuthFailed = "账号验证失败";

class Interaction {
 public:
  // `window` holds the page stack with the widgets named as the pages name them ("auth.username",
  // "connect.chart", ...). Connects the chart's draw handler to a history of its own.
  Interaction(GtkWindow* window, Send send, bool is_auto);

  void handle(const core_daemon::CoreResponseMessage& response);
  // The daemon closed the connection: nothing more can come. The page in view says so and every
  // control that would send a request is made insensitive.
  void closed();

  std::uint64_t seconds() const noexcept { return seconds_; }
  const std::shared_ptr<ui_design::TrafficHistory>& history() const noexcept { return history_; }

 private:
  GtkWidget* widget(const char* name) const;
  void set_state(const char* text, ui_design::main_ui::WindowState value);
  std::optional<ui_design::main_ui::WindowState> state() const;
  void show_page(const char* name);
  void hint(const char* name, const std::string& text);
  void hint_in_view(const std::string& text);
  void send(core_daemon::CoreRequestMessage request, const char* failure);

  GObjectPtr<GtkWindow> window_;
  // A reference of the loop's own: destroying the window frees the pages, and a response may
  // still be handled before the source is gone.
  GObjectPtr<GtkStack> stack_;
  Send send_;
  bool is_auto_;
  // The response handled last was an ErrorMessage with a text (the reason of an AuthFailed).
  bool reason_shown_ = false;
  std::uint64_t seconds_ = 0;
  std::shared_ptr<ui_design::TrafficHistory> history_;
};

// Starts the loop on the thread-default main context: each response that arrives is handled in
// order; the loop ends when the queue does, or when the window is destroyed (the receiver is
// then dropped, so the daemon client sees the window gone).
void interact(GtkWindow* window, core_daemon::ResponseReceiver receiver, Send send, bool is_auto);

// "已连接 01:01:01": hours are not wrapped.
std::string connected_label(std::uint64_t seconds);

}  // namespace telvo_gui::gui_interaction
