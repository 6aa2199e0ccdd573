/*
 * Drives the window from the daemon's responses. interact attaches the receiver's descriptor to
 * the thread's GLib main context, on_responses drains the receiver, and Interaction::handle turns
 * each response into page, label and state changes, sometimes answering with a request through
 * send_. Widgets are looked up by name at each use, and a missing one is skipped. The window state
 * is a byte attached to the stack, not a member. The event source owns the Loop, so the daemon's
 * closing or the window's destruction frees it all.
 */
#include "gui_interaction.hpp"

#include "resources.hpp"

#include "core_daemon/codec/session_status.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/overloaded.hpp"

#include <fmt/format.h>
#include <glib-unix.h>

#include <type_traits>
#include <utility>
#include <variant>

namespace telvo_gui::gui_interaction {

using ui_design::main_ui::WindowState;

namespace {

namespace ip = core_daemon::inner_protocol;
namespace res = ip::response;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::gui_interaction");
  return l;
}

// Depth-first search that returns the first widget whose name matches, the root included, or null.
GtkWidget* find(GtkWidget* root, std::string_view name) {
  if (root == nullptr) return nullptr;
  // A widget that was never named reports its class name, such as GtkBox, which does not clash
  // with the dotted names used here.
  if (const char* own = gtk_widget_get_name(root); own != nullptr && name == own) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  struct Search {
    std::string_view name;
    GtkWidget* found = nullptr;
  } search{name};
  // gtk_container_forall also visits internal children and cannot be stopped early, so the
  // callback does nothing once a match is found.
  gtk_container_forall(
      GTK_CONTAINER(root),
      [](GtkWidget* child, gpointer data) {
        auto& s = *static_cast<Search*>(data);
        if (s.found == nullptr) s.found = find(child, s.name);
      },
      &search);
  return search.found;
}

GtkStack* find_stack(GtkWidget* root) {
  if (GTK_IS_STACK(root)) return GTK_STACK(root);
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkStack* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_stack(GTK_WIDGET(c->data));
  // The list is the caller's to free, but the widgets in it still belong to their container.
  g_list_free(children);
  return found;
}

// The hint label of each page.
const char* hint_of(std::string_view page) {
  if (page == "auth") return "auth.label.hint";
  if (page == "connect") return "connect.label.hint";
  if (page == "login") return "login.hint";
  if (page == "account") return "account.hint";
  if (page == "register") return "register.hint";
  if (page == "register_code") return "register_code.hint";
  if (page == "forget_passwd_code") return "forget_passwd_code.hint";
  if (page == "new_passwd") return "new_passwd.hint";
  // A page without a hint label makes hint_in_view do nothing.
  return nullptr;
}

std::string red(const std::string& text) {
  // The text is put into Pango markup, where a raw ampersand or angle bracket would be parsed
  // instead of shown.
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string markup = std::string("<span foreground='red'>") + escaped + "</span>";
  g_free(escaped);
  return markup;
}

const char* flag(bool value) {
  return value ? "true" : "false";
}

// Entries and buttons (check buttons included) of the window: what would send a request.
void make_insensitive(GtkWidget* root) {
  if (GTK_IS_ENTRY(root) || GTK_IS_BUTTON(root)) {
    // The header bar's own buttons stay: closing the window is how the user restarts.
    gtk_widget_set_sensitive(root, FALSE);
    // No need to descend: an insensitive widget makes its children insensitive too.
    return;
  }
  if (!GTK_IS_CONTAINER(root)) return;
  gtk_container_forall(GTK_CONTAINER(root), [](GtkWidget* child, gpointer) { make_insensitive(child); }, nullptr);
}

using telvo_protocol::Overloaded;

}  // namespace

// 3725 seconds give 1, 2 and 5, shown as 01:02:05. Hours are not wrapped at a day: 360000 seconds
// read 100:00:00.
std::string connected_label(std::uint64_t seconds) {
  return fmt::format("已连接 {:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

// Takes its own references to the window and to the first stack found in it, so the pages must
// already be built. Without a stack, the state and page functions do nothing. The traffic history
// is shared with the chart, which draws what handle appends.
Interaction::Interaction(GtkWindow* window, Send send, bool is_auto)
    : window_(GObjectPtr<GtkWindow>::share(window)),
      stack_(GObjectPtr<GtkStack>::share(find_stack(GTK_WIDGET(window)))),
      send_(std::move(send)),
      is_auto_(is_auto),
      history_(std::make_shared<ui_design::TrafficHistory>()) {
  if (GtkWidget* chart = widget("connect.chart"); chart != nullptr && GTK_IS_DRAWING_AREA(chart)) {
    ui_design::connect_traffic_chart(GTK_DRAWING_AREA(chart), history_);
  }
}

GtkWidget* Interaction::widget(const char* name) const {
  return find(GTK_WIDGET(window_.get()), name);
}

// Empty when there is no stack or no "state" byte attached to it, so a comparison with a given
// state is then false.
std::optional<WindowState> Interaction::state() const {
  if (!stack_) return std::nullopt;
  const auto* byte = static_cast<const std::uint8_t*>(g_object_get_data(G_OBJECT(stack_.get()), "state"));
  if (byte == nullptr) return std::nullopt;
  return static_cast<WindowState>(*byte);
}

// Overwrites the byte in place and never creates one; whoever attached it to the stack sees the
// new value too.
void Interaction::set_state(const char* text, WindowState value) {
  if (!stack_) return;
  auto* byte = static_cast<std::uint8_t*>(g_object_get_data(G_OBJECT(stack_.get()), "state"));
  if (byte == nullptr) return;
  // Logs the value being replaced, so it has to come before the assignment.
  logger().info("{}{}", text, *byte);
  *byte = static_cast<std::uint8_t>(value);
}

void Interaction::show_page(const char* name) {
  if (stack_) gtk_stack_set_visible_child_name(stack_.get(), name);
}

// Sets plain text on one named label, whichever page is visible, and shows the label in case it
// was hidden.
void Interaction::hint(const char* name, const std::string& text) {
  GtkWidget* label = widget(name);
  if (label == nullptr || !GTK_IS_LABEL(label)) return;
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_widget_show(label);
}

// Shows red text on the visible page's own hint label, for failures that can arrive whatever page
// the user is on.
void Interaction::hint_in_view(const std::string& text) {
  if (!stack_) return;
  const char* page = gtk_stack_get_visible_child_name(stack_.get());
  const char* name = page != nullptr ? hint_of(page) : nullptr;
  GtkWidget* label = name != nullptr ? widget(name) : nullptr;
  if (label == nullptr || !GTK_IS_LABEL(label)) return;
  gtk_label_set_markup(GTK_LABEL(label), red(text).c_str());
  gtk_widget_show(label);
}

// A request that cannot be sent is only logged: nothing is retried and the window does not change.
void Interaction::send(core_daemon::CoreRequestMessage request, const char* failure) {
  if (auto sent = send_(std::move(request)); !sent) {
    logger().error("{}{}", failure, core_daemon::to_string(sent.error()));
  }
}

// Applies one response to the window. The state it carries from one response to the next is the
// connection time, the traffic history and reason_shown_; the rest is read from the widgets when
// needed.
void Interaction::handle(const core_daemon::CoreResponseMessage& response) {
  const auto set_label = [&](const char* name, const std::string& text) {
    if (GtkWidget* w = widget(name); w != nullptr && GTK_IS_LABEL(w)) gtk_label_set_text(GTK_LABEL(w), text.c_str());
  };
  const auto set_button = [&](const char* name, const char* label) {
    if (GtkWidget* w = widget(name); w != nullptr && GTK_IS_BUTTON(w)) {
      gtk_button_set_label(GTK_BUTTON(w), label);
      // Relabelling also makes the button clickable again, so both the connected and the
      // disconnected state leave it usable.
      gtk_widget_set_sensitive(w, TRUE);
    }
  };
  const auto sensitive = [&](const char* name) {
    if (GtkWidget* w = widget(name)) gtk_widget_set_sensitive(w, TRUE);
  };
  const auto entry_text = [&](const char* name) -> std::string {
    GtkWidget* w = widget(name);
    return w != nullptr && GTK_IS_ENTRY(w) ? gtk_entry_get_text(GTK_ENTRY(w)) : "";
  };
  const auto set_entry = [&](const char* name, const std::string& text) {
    if (GtkWidget* w = widget(name); w != nullptr && GTK_IS_ENTRY(w)) gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
  };

  // Only the response right after an ErrorMessage may find its reason in place.
  bool reason_shown = false;
  std::visit(
      Overloaded{
          [&](const res::InitOk&) { set_state("StateStart data = ", WindowState::InitOk); },
          [&](const res::AuthOk&) {
            show_page("login");
            set_state("auto Init data = ", WindowState::AuthOk);
          },
          [&](const res::LoginOk& ok) {
            // The next person at a shared desktop must not log in with it.
            set_entry("login.password", "");
            set_label("connect.label.user", ok.text);
            show_page("connect");
            set_state("auto Auth data = ", WindowState::LoggedIn);
          },
          [&](const res::ConnectOk&) {
            logger().info("UI Connect Ok");
            // Restarts the count for each connection, in step with the 00:00:00 put on the button
            // below.
            seconds_ = 0;
            set_state("old data when connect ok = ", WindowState::Connected);
            auto icon = resources::get_icon((resources::icon_directory() / "icon_black.svg").string());
            gtk_window_set_icon(window_.get(), icon.get());
            set_button("connect.connect_button", "已连接 00:00:00");
          },
          [&](const res::ConnectFailed&) {
            logger().info("UI Auto Connect Failed");
            // Nothing changes on screen here; the button and the state are put back by the
            // DisconnectResult case.
            send(ip::request::Disconnect{}, "Error to send disconnect message: ");
          },
          [&](const res::KeepAlive& report) {
            const bool connected = state() == WindowState::Connected;
            // Traffic is recorded for every report, connected or not; the redraw is needed because
            // appending alone does not repaint the chart.
            history_->append(report.bytes_sent, report.bytes_received);
            if (GtkWidget* chart = widget("connect.chart")) gtk_widget_queue_draw(chart);
            // Both the report and the window must say connected, so a report handled after a
            // DisconnectResult cannot put the timer back on the button.
            if (report.status == ip::session_status::kConnected && connected) {
              // Time is counted in reports, not read from a clock: the 61st connected report shows
              // 00:01:01.
              ++seconds_;
              if (GtkWidget* w = widget("connect.connect_button"); w != nullptr && GTK_IS_BUTTON(w)) {
                gtk_button_set_label(GTK_BUTTON(w), connected_label(seconds_).c_str());
              }
            }
          },
          [&](const res::ErrorMessage& error) {
            // Goes to the auth page's label whatever page is visible.
            if (GtkWidget* w = widget("auth.label.hint"); w != nullptr && GTK_IS_LABEL(w)) {
              gtk_label_set_markup(GTK_LABEL(w), red(error.text).c_str());
              gtk_widget_show(w);
              // An empty text does not count as a reason, so an AuthFailed that follows still
              // shows its fixed message.
              reason_shown = !error.text.empty();
            }
          },
          [&](const res::DisconnectResult& result) {
            // Done whatever result.ok says; the flag is only logged.
            set_state("old data when connect ok = ", WindowState::LoggedIn);
            logger().info("is disconnect:{}", flag(result.ok));
            set_button("connect.connect_button", "云网络连接");
          },
          [&](const res::SignupCodeSendOk&) {
            show_page("register_code");
            // Both outcomes of the request re-enable this button, so the user can ask for another
            // code.
            sensitive("register.next");
          },
          [&](const res::SignupCodeSendFailed& failed) {
            // The fallback is for an absent text; one that is present but empty is shown as it is.
            hint("register.hint", failed.text.value_or("未知错误"));
            sensitive("register.next");
          },
          [&](const res::SignupCodeCheckOk&) { show_page("account"); },
          // The code was typed on the register_code page: its answer belongs there.
          [&](const res::SignupCodeCheckFailed& failed) { hint("register_code.hint", failed.text.value_or("未知错误")); },
          [&](const res::SignupOk&) {
            // Phone "123" and domain "abc" become "123@abc", ready on the auth page that is shown
            // next.
            set_entry("auth.username", entry_text("register.phone") + "@" + entry_text("register.domain"));
            show_page("auth");
          },
          [&](const res::SignupFailed& failed) { hint("account.hint", failed.text.value_or("错误")); },
          [&](const res::ResetPasswdSendOk&) {
            show_page("forget_passwd_code");
            sensitive("login.forget");
          },
          [&](const res::ResetPasswdSendFailed& failed) {
            hint("login.hint", failed.text.value_or("错误"));
            sensitive("login.forget");
          },
          [&](const res::ResetPasswdCheckOk&) { show_page("new_passwd"); },
          [&](const res::ResetPasswdCheckFailed& failed) {
            hint("forget_passwd_code.hint", failed.text.value_or("错误"));
          },
          [&](const res::NewPasswdSetOk&) { show_page("auth"); },
          [&](const res::GetUserInfoResult& record) {
            // Filled in before the automatic login is considered, so a manual start also finds the
            // name in place.
            set_entry("auth.username", record.username);
            // The secret and the device key never reach a log line.
            logger().info("is_auto :{}, get user info username:{}", flag(is_auto_), record.username);
            // An automatic login needs both a name and a secret; otherwise the user stays on the
            // current page.
            if (!is_auto_ || record.username.empty() || record.secret.empty()) return;
            set_label("connect.label.user", record.username);
            // Read back from the entry, so the request carries what the window shows. As the
            // record's name is not empty here, an empty result means the entry is missing or did
            // not keep the text.
            const std::string username = entry_text("auth.username");
            logger().info("send auth username:{}", username);
            if (username.empty()) {
              set_label("auth.label.hint", "请输入用户名！");
              return;
            }
            send(ip::request::CheckSecret{username, record.secret, record.pubkey}, "send auth :");
          },
          [&](const res::CheckSecretOk&) {
            logger().info("check sectet ok");
            show_page("connect");
            GtkWidget* check = widget("connect.auto_connect");
            const bool active = check != nullptr && GTK_IS_TOGGLE_BUTTON(check) &&
                                gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
            logger().info("active:{}, is_auto:{}", flag(active), flag(is_auto_));
            // FALSE leaves the widget's other state flags as they are and adds CHECKED to them.
            if (is_auto_ && check != nullptr) gtk_widget_set_state_flags(check, GTK_STATE_FLAG_CHECKED, FALSE);
            // Sent whether or not the box is active; active serves only the log line above.
            send(ip::request::Connect{}, "Error to send connect message: ");
          },
          // Failures with nothing of their own to change: what failed goes where the user looks.
          // The three whose payload is the user name say so with a fixed text.
          [&](const res::InitFailed& failed) { hint_in_view(failed.text); },
          [&](const res::AuthFailed&) {
            // The reason from an ErrorMessage just before is more precise, so the fixed text must
            // not cover it.
            if (!reason_shown_) hint_in_view(kAuthFailed);
          },
          [&](const res::LoginFailed&) { hint_in_view(kLoginFailed); },
          [&](const res::NewPasswordSetFailed& failed) {
            // Without a text nothing is shown, and an earlier hint stays.
            if (failed.text) hint_in_view(*failed.text);
          },
          [&](const res::CheckSecretFailed&) { hint_in_view(kLoginFailed); },
      },
      static_cast<const core_daemon::CoreResponseMessage::variant&>(response));
  // Replaced after every response: an ErrorMessage with text stores true, the AuthFailed after it
  // keeps quiet and stores false, and a second AuthFailed shows the fixed text.
  reason_shown_ = reason_shown;
}

// Called when the receiver reports anything other than Empty. The page stays visible with a
// message, but its entries and buttons stop responding.
void Interaction::closed() {
  logger().info("the daemon closed the connection");
  hint_in_view(kServiceGone);
  // Starts at the stack rather than the window, so widgets outside it, such as a header bar, are
  // not touched.
  if (stack_) make_insensitive(GTK_WIDGET(stack_.get()));
}

namespace {

// What the event source's callback works on. It is allocated once in interact and deleted by the
// source's destroy notify, so nothing else may free it.
struct Loop {
  Interaction interaction;
  core_daemon::ResponseReceiver receiver;
};

gboolean on_responses(gint, GIOCondition, gpointer data) {
  auto& loop = *static_cast<Loop*>(data);
  // Drains the queue, so one wake-up can serve several responses, handled in the order received.
  for (;;) {
    auto response = loop.receiver.try_receive();
    if (response) {
      loop.interaction.handle(*response);
      continue;
    }
    if (response.error() == core_daemon::ReceiveError::Empty) return G_SOURCE_CONTINUE;
    loop.interaction.closed();
    // Makes GLib destroy the source, which in turn deletes the Loop.
    return G_SOURCE_REMOVE;
  }
}

}  // namespace

// Returns at once; responses are handled later, when the calling thread's main context runs. GTK
// calls are made from there, so this belongs on the GTK thread.
void interact(GtkWindow* window, core_daemon::ResponseReceiver receiver, Send send, bool is_auto) {
  auto* loop = new Loop{Interaction(window, std::move(send), is_auto), std::move(receiver)};
  const int fd = loop->receiver.wake_fd();
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  // A descriptor source calls its callback with three arguments, which is why on_responses is cast
  // to the one-argument GSourceFunc for this call. From here on the source owns the Loop.
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_responses)), loop,
                        [](gpointer data) { delete static_cast<Loop*>(data); });
  g_source_attach(source, g_main_context_get_thread_default());
  // Once the window is gone nothing is left to show a response on: the loop ends with it. The
  // handler's own reference keeps the source valid however the two end.
  using Destroyed = void (*)(GtkWidget*, gpointer);
  const Destroyed on_destroy = [](GtkWidget*, gpointer data) {
    auto* responses = static_cast<GSource*>(data);
    // The source may already be destroyed if the daemon closed first; the reference held by this
    // handler keeps the check valid.
    if (!g_source_is_destroyed(responses)) g_source_destroy(responses);
  };
  // Hands the reference from g_unix_fd_source_new to the handler, whose closure notify drops it;
  // an unref after attaching would release it twice. The Loop's reference to the window does not
  // delay this: "destroy" is emitted when the window is destroyed, not when its last reference
  // goes.
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_destroy), source, [](gpointer data, GClosure*) { g_source_unref(static_cast<GSource*>(data)); },
      GConnectFlags{});
}

}  // namespace telvo_gui::gui_interaction
