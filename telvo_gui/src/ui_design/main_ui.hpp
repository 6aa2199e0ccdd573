#pragma once
// The window's pages. `HandleWidget` builds the eight pages into one stack, shows the window, asks
// the daemon for the saved user and connects every page's handlers; `handle_widget` hands the
// response side to the window. The page records are what the response loop works on.
//
// Every widget that a record keeps also carries its dotted name ("auth.username",
// "connect.label.user", ...) as its GTK widget name, so tests and accessibility tools find it.
#include "autostart.hpp"
#include "core_daemon/client/core_client.hpp"
#include "core_daemon/codec/inner_protocol.hpp"
#include "gobject_ptr.hpp"
#include "ui_design/account_ui.hpp"
#include "ui_design/auth_ui.hpp"
#include "ui_design/connect_ui.hpp"
#include "ui_design/login_ui.hpp"
#include "ui_design/new_passwd_ui.hpp"
#include "ui_design/register_code_ui.hpp"
#include "ui_design/register_ui.hpp"

#include "telvo_protocol/common/expected.hpp"

#include <gtk/gtk.h>
#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace telvo_gui::ui_design::main_ui {

// How the pages queue a request: never waits; refuses when the queue is full or closed.
using SendResult = telvo_protocol::expected<void, core_daemon::SendError>;
using Send = std::function<SendResult(core_daemon::CoreRequestMessage)>;

// The GUI state byte lives on the page stack under this key; the response loop moves it on and
// the connect button reads it. The byte's values are these, and the log lines show them as numbers.
inline constexpr const char* kStateKey = "state";
enum class WindowState : std::uint8_t {
  Start = 0,      // no answer yet
  InitOk = 2,     // InitOk
  AuthOk = 3,     // AuthOk
  LoggedIn = 4,   // LoginOk, or DisconnectResult
  Connected = 5,  // ConnectOk
};
// The byte itself, writable; nullptr when the stack carries none.
std::uint8_t* find_state(GtkStack* stack);

// Shown instead of sending when a typed text cannot travel in one frame parameter.
inline constexpr const char* kTooLongHint = "输入内容过长，最多255字节";

struct PageOptions {
  // The installation's device key for the (never shown) "设置key" button; without one the
  // button does nothing.
  std::optional<std::string> device_key;
};

class HandleWidget {
 public:
  // Builds the pages into `window` (a reference of its own is kept), shows it and asks for the
  // saved user. On the GTK thread, after GTK is initialised.
  static HandleWidget create(core_daemon::RequestSender sender, GtkApplicationWindow* window,
                             const autostart::AutostartEntry& autostart);
  // The same with any way of queuing requests (tests record them).
  static HandleWidget build(Send sender, GtkApplicationWindow* window, const autostart::AutostartEntry& autostart,
                            PageOptions options = {});

  // Gives the window the response side; it lives as long as the window.
  void handle_widget(core_daemon::ResponseReceiver receiver, const autostart::AutostartEntry& autostart);

  Send sender;
  GObjectPtr<GtkApplicationWindow> window;
  GObjectPtr<GtkStack> stack;
  account_ui::AccountWidget account;
  auth_ui::LoginWidget auth;
  login_ui::VerifyPasswdWidget login;
  connect_ui::ConnectWidget connect;
  new_passwd_ui::NewPasswdWidget forget_passwd_code;
  // "register" is reserved in C++; the page and its widget names are still "register".
  register_ui::RegisterWidget register_;
  new_passwd_ui::NewPasswdWidget register_code;
  new_passwd_ui::NewPasswdWidget new_passwd;
};

// ---- What the page modules share ----

// Logs under "telvo_gui::ui_design::main_ui".
spdlog::logger& logger();

// Takes a reference of the record's own to a freshly made widget and gives it its dotted name.
template <class T>
GObjectPtr<T> keep(GtkWidget* widget, const char* name) {
  gtk_widget_set_name(widget, name);
  return GObjectPtr<T>::share(reinterpret_cast<T*>(widget));
}

// A page box: kind A is centred vertically on a centred baseline, kind B only has the border.
GtkBox* box_kind_a();
GtkBox* box_kind_b();
// One row, top to bottom, neither expanding nor filling.
void pack(GtkBox* box, GtkWidget* widget, guint padding = 5);
template <class T>
void pack(GtkBox* box, const GObjectPtr<T>& widget, guint padding = 5) {
  pack(box, GTK_WIDGET(widget.get()), padding);
}
// A page title: `markup` is the whole "<span font_desc='18'>…</span>" text.
GtkWidget* title_label(const char* markup);
GtkWidget* start_label(const char* text);
GtkWidget* back_button(GtkReliefStyle relief);
// An entry whose characters show as "*".
GtkWidget* secret_entry();

std::string entry_text(GtkEntry* entry);
// Whether every text fits one frame parameter; when one does not, `hint` says so.
bool fits_or_hint(GtkLabel* hint, std::initializer_list<const std::string*> texts);
// Queues `request`; a refusal is logged at error level as `error_prefix` and the reason.
bool send_or_log(const Send& send, core_daemon::CoreRequestMessage request, std::string_view error_prefix);
void show_page(GtkStack* stack, const char* name);
// `text` made safe to stand inside Pango markup.
std::string escape_markup(std::string_view text);

// Connects `handler(emitter)` to a signal whose handler takes only the emitter; the handler
// (and every reference it holds) is released when the signal handler is destroyed.
template <class Handler>
gulong connect_signal(gpointer instance, const char* signal, Handler handler) {
  using Callback = void (*)(GtkWidget*, gpointer);
  const Callback callback = [](GtkWidget* emitter, gpointer data) { (*static_cast<Handler*>(data))(emitter); };
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(callback), new Handler(std::move(handler)),
      [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags{});
}

}  // namespace telvo_gui::ui_design::main_ui
