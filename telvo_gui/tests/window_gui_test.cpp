// The window's start against a stand-in daemon, on an X server and a session bus of this
// program's own: the daemon client connects, Init is the first frame the daemon receives, the
// window opens with its title, size and icon, and a second start of the real program raises it
// instead of opening a second window.
#include "activation.hpp"
#include "app.hpp"
#include "core_daemon/codec/frame_buffer.hpp"
#include "core_daemon/codec/inner_protocol.hpp"
#include "device_info.hpp"
#include "resources.hpp"
#include "status_icon.hpp"

#include "gui_test_main.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/process.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ip = telvo_gui::core_daemon::inner_protocol;

// Set once by main() before the tests run. An empty text lets them run; otherwise SetUp() skips
// each one with this text as the reason.
std::string g_skip_reason;

// A daemon that accepts one window, keeps every request it sends and answers Init and
// GetUserInfo (with a saved user but no secret: the name is only pre-filled).
class StandInDaemon {
 public:
  // Binding and listening finish before the thread starts, so once bound() is true a client can
  // already connect: the kernel queues it until serve() accepts it.
  explicit StandInDaemon(const fs::path& socket_path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most its size less one byte is copied, so the path stays
    // terminated. A longer path would be cut short.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    // The steps short-circuit, so errno still tells of the failed call when a test prints it after
    // checking bound().
    bound_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listener_, 4) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  // The thread polls the listener, so it is joined before the descriptor is closed. An idle thread
  // notices the flag within one 50 ms poll.
  ~StandInDaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool bound() const { return bound_; }
  // Hands out a copy taken under the lock, so a test may look at the requests while the thread is
  // still serving.
  std::vector<ip::CoreRequestMessage> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    int client = -1;
    ip::FrameBuffer frames;
    std::vector<std::uint8_t> buffer(4096);
    while (!stop_) {
      // One descriptor is polled at a time: the listener until a window connects, then that
      // connection. Later connections stay in the listen queue and are not accepted.
      pollfd p{client >= 0 ? client : listener_, POLLIN, 0};
      // The timeout bounds how long a set stop flag goes unnoticed. A timeout and a failed poll
      // both lead back to the loop's check.
      if (::poll(&p, 1, 50) <= 0) continue;
      if (client < 0) {
        client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      const ssize_t n = ::read(client, buffer.data(), buffer.size());
      // End of stream or a read error ends the thread for good, so this daemon serves one
      // connection in its life.
      if (n <= 0) break;
      // A read need not stop at a frame's end, so the bytes pass through the frame buffer and
      // requests are handled in its callback, in the order they arrived.
      frames.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), [&](const auto& frame) {
        if (!frame) return;
        if (auto request = ip::receive_request(*frame)) {
          {
            std::lock_guard lock(mutex_);
            // Recorded before it is answered, so whatever the window does in response to an
            // answer, the request behind it is already in the list.
            requests_.push_back(*request);
          }
          if (std::holds_alternative<ip::request::Init>(*request)) answer(client, {ip::response::InitOk{"desk"}});
          if (std::holds_alternative<ip::request::GetUserInfo>(*request)) {
            answer(client, {ip::response::GetUserInfoResult{"alice@corp", "", ""}});
          }
        }
      });
    }
    if (client >= 0) ::close(client);
  }

  static void answer(int client, const ip::CoreResponseMessage& response) {
    std::array<std::uint8_t, 4096> frame{};
    // An answer that does not fit the buffer is not sent. MSG_NOSIGNAL turns a write to a window
    // that has already gone into an ignored error instead of a SIGPIPE that would end the test
    // program.
    if (auto length = response.fill_buffer(frame); length) {
      (void)::send(client, frame.data(), *length, MSG_NOSIGNAL);
    }
  }

  int listener_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_, which the serving thread appends to and requests() copies from.
  std::mutex mutex_;
  std::vector<ip::CoreRequestMessage> requests_;
};

using testing_support::gui_main::find_named;

// The labels of the window's own menu, in the header bar.
std::vector<std::string> header_menu_labels(GtkWindow* window) {
  std::vector<std::string> labels;
  GtkWidget* bar = gtk_window_get_titlebar(window);
  GtkWidget* button = bar != nullptr ? find_named(bar, "window.menu") : nullptr;
  GtkMenu* menu = button != nullptr ? gtk_menu_button_get_popup(GTK_MENU_BUTTON(button)) : nullptr;
  // A placeholder rather than an empty list makes a missing menu show up by name in the failed
  // comparison.
  if (menu == nullptr) return {"<no menu>"};
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i != nullptr; i = i->next) {
    const char* label = GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
    labels.emplace_back(label != nullptr ? label : "<not an item>");
  }
  // Frees the list cells alone; the menu items still belong to the menu.
  g_list_free(items);
  return labels;
}

// A driver's pass count only keeps a broken start from hanging the test: past a minute of 50 ms
// passes the application is quit.
bool gave_up(GtkApplication* application, int& passes) {
  // Passes 1 to 1200 return false and pass 1201 quits, which is 1200 x 50 ms = 60 s. On true the
  // caller must return G_SOURCE_REMOVE.
  if (++passes <= 1200) return false;
  g_application_quit(G_APPLICATION(application));
  return true;
}
// The application's window once it is shown.
GtkWindow* shown_window(GtkApplication* application) {
  GtkWindow* window = gtk_application_get_active_window(application);
  // A window that exists but is hidden counts as none, so the drivers keep polling until it is
  // really on screen.
  return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window)) ? window : nullptr;
}

// Filled on the GTK thread while the application runs and checked after it ends, when the window
// can no longer be asked. Defaults such as resizable = true differ from the expected values, so a
// run that never got as far as looking fails.
struct Observed {
  std::vector<std::string> header_menu;
  std::string prefilled;
  int activations = 0;
  int windows = 0;
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool has_icon = false;
  GtkWindowPosition position = GTK_WIN_POS_NONE;
  // An empty value does not equal the expected 0, so a second start that was never waited for
  // fails the check too.
  std::optional<int> second_start_status;
  bool raised = false;
};

class WindowGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp() at once and the test body does not run, but TearDown() still does;
    // dir_ is then empty and nothing is removed.
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    // Must be a writable array: mkdtemp() replaces the X characters in place.
    char pattern[] = "/tmp/window_gui_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // HOME points into the test's directory, so what is written below it goes away with the
    // directory in TearDown().
    fs::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The real program's application, its daemon socket beside the test's directory.
  telvo_gui::GObjectPtr<GtkApplication> make_application(std::chrono::milliseconds patience = std::chrono::seconds(5)) const {
    telvo_gui::app::Startup startup;
    startup.daemon_patience = patience;
    startup.exe_path = TELVO_GUI_PROGRAM;
    startup.unit_name = "telvo_gui.service";
    // The tests bind their daemon at core_daemon.uds in the parent of this directory, so the two
    // paths have to change together.
    startup.temp_dir = (dir_ / "telvo/").string();
    startup.autostart = {"telvo_gui", TELVO_GUI_PROGRAM, {}};
    return telvo_gui::app::make_application(startup);
  }
  fs::path dir_;
};

// The main loop runs on the test's thread and a timer drives the steps: wait for the pre-filled
// name, note the window's properties, start the second process, wait for its activation, quit. The
// checks follow once the loop has returned.
TEST_F(WindowGui, InitComesFirstThenTheWindowOpensAndASecondStartRaisesIt) {
  StandInDaemon daemon(dir_ / "core_daemon.uds");
  ASSERT_TRUE(daemon.bound()) << std::strerror(errno);

  auto application = make_application();

  Observed seen;
  // Counts this application's own activation and the one the second start forwards over the bus,
  // so a count of 2 means the second start arrived.
  g_signal_connect(application.get(), "activate",
                   G_CALLBACK(+[](GtkApplication*, gpointer data) { ++static_cast<Observed*>(data)->activations; }),
                   &seen);

  // The timer callback is a plain function without captures, so everything it needs between passes
  // travels in this struct. It must outlive g_application_run().
  struct Driver {
    GtkApplication* application;
    Observed* seen;
    testing_support::PeerProcess second;
    bool second_started = false;
    int passes = 0;
  } driver{application.get(), &seen, {}, false, 0};

  // Checked every 50 ms; the pass count only keeps a broken start from hanging the test.
  g_timeout_add(50, +[](gpointer data) -> gboolean {
    auto& d = *static_cast<Driver*>(data);
    if (gave_up(d.application, d.passes)) return G_SOURCE_REMOVE;
    GtkWindow* window = shown_window(d.application);
    if (window == nullptr) return G_SOURCE_CONTINUE;
    // The daemon's answers reach the pages through the interaction loop.
    GtkWidget* username = find_named(GTK_WIDGET(window), "auth.username");
    // A non-empty name proves that the GetUserInfo answer has gone all the way to the page. The
    // properties are read after that, and the daemon has both requests by then.
    if (username == nullptr || std::strlen(gtk_entry_get_text(GTK_ENTRY(username))) == 0) return G_SOURCE_CONTINUE;
    if (!d.second_started) {
      d.seen->prefilled = gtk_entry_get_text(GTK_ENTRY(username));
      auto& s = *d.seen;
      s.windows = static_cast<int>(g_list_length(gtk_application_get_windows(d.application)));
      s.title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
      // The default size is what the program asked for, so it does not depend on what the display
      // made of the window.
      gtk_window_get_default_size(window, &s.width, &s.height);
      s.resizable = gtk_window_get_resizable(window);
      s.has_icon = gtk_window_get_icon(window) != nullptr;
      // GTK has no getter function for the placement policy, so it is read as a property.
      g_object_get(window, "window-position", &s.position, nullptr);
      s.header_menu = header_menu_labels(window);
      // A second start of the real program, on the same display and bus.
      d.second_started = d.second.start(TELVO_GUI_PROGRAM, {});
      // Quits at once instead of waiting out the pass limit; second_started stays false and fails
      // its check below.
      if (!d.second_started) {
        g_application_quit(G_APPLICATION(d.application));
        return G_SOURCE_REMOVE;
      }
      // Back to the main loop, which has to run for the second start's activation to be received
      // at all.
      return G_SOURCE_CONTINUE;
    }
    if (d.seen->activations >= 2) {
      d.seen->raised = true;
      // Counted again after the second activation: a second window would make this 2 where 1 is
      // expected.
      d.seen->windows = static_cast<int>(g_list_length(gtk_application_get_windows(d.application)));
      // This wait blocks the main loop, so it comes after the activation has been received and not
      // before.
      d.seen->second_start_status = d.second.wait(std::chrono::seconds(20));
      g_application_quit(G_APPLICATION(d.application));
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &driver);

  // Blocks until the driver quits the application. No arguments are passed, so this is a plain
  // start.
  g_application_run(G_APPLICATION(application.get()), 0, nullptr);

  const auto requests = daemon.requests();
  ASSERT_FALSE(requests.empty()) << "the daemon received nothing";
  const auto* init = std::get_if<ip::request::Init>(&requests.front());
  ASSERT_NE(init, nullptr) << "the first request was not Init";
  const auto facts = telvo_gui::device_info::read_facts();
  EXPECT_EQ(init->device_name, telvo_gui::device_info::device_name(facts));
  EXPECT_EQ(init->uuid.size(), 24u);
  EXPECT_TRUE(init->platform == "Laptop" || init->platform == "Desktop") << init->platform;
  EXPECT_EQ(init->client_version, "1.0.0");
  EXPECT_FALSE(init->is_en);
  // An ASSERT, because the next line reads requests[1].
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ip::request::GetUserInfo>(requests[1]));
  EXPECT_EQ(seen.prefilled, "alice@corp");

  EXPECT_EQ(seen.title, "Velmora");
  EXPECT_EQ(seen.width, 400);
  EXPECT_EQ(seen.height, 300);
  EXPECT_FALSE(seen.resizable);
  EXPECT_TRUE(seen.has_icon);
  EXPECT_EQ(seen.position, GTK_WIN_POS_CENTER);
  // No StatusNotifier host on this bus: nothing could show a hidden window again.
  EXPECT_EQ(seen.header_menu, std::vector<std::string>{"退出"});
  EXPECT_TRUE(driver.second_started);
  EXPECT_TRUE(seen.raised) << "the second start never reached the running window";
  EXPECT_EQ(seen.windows, 1);
  EXPECT_EQ(seen.second_start_status, 0);
}

// With no daemon running the window still opens at once, says it waits, then (after its
// patience) that the service does not run and what an administrator runs; once a daemon answers
// it connects and shows the pages.
TEST_F(WindowGui, WithoutADaemonTheWindowOpensSaysSoAndConnectsOnceOneAnswers) {
  // The unit's start is refused, as polkit refuses a user who may not start it; never the
  // machine's own systemctl.
  const char* saved_systemctl = std::getenv("SYSTEMCTL_PATH");
  // Copied because the setenv() below may invalidate the pointer getenv() returned. An empty value
  // counts as unset when it is restored.
  const std::string restore = saved_systemctl != nullptr ? saved_systemctl : "";
  ::setenv("SYSTEMCTL_PATH", "/bin/false", 1);
  // Short patience, so the window gives up on the daemon after 300 ms instead of the default 5 s.
  auto application = make_application(std::chrono::milliseconds(300));

  struct Driver {
    GtkApplication* application;
    fs::path socket;
    std::vector<std::string> said;
    // Null until the window says the service does not run. Held here so that it goes on serving
    // after the callback returns and its requests can be read after the run.
    std::unique_ptr<StandInDaemon> daemon;
    bool pages = false;
    int passes = 0;
  } driver{application.get(), dir_ / "core_daemon.uds", {}, nullptr, false, 0};

  g_timeout_add(50, +[](gpointer data) -> gboolean {
    auto& d = *static_cast<Driver*>(data);
    if (gave_up(d.application, d.passes)) return G_SOURCE_REMOVE;
    GtkWindow* window = shown_window(d.application);
    if (window == nullptr) return G_SOURCE_CONTINUE;
    if (GtkWidget* label = find_named(GTK_WIDGET(window), "service.waiting")) {
      const std::string text = gtk_label_get_text(GTK_LABEL(label));
      // The label is read every 50 ms but only changes are kept: connecting, connecting, not
      // running becomes two entries.
      if (d.said.empty() || d.said.back() != text) d.said.push_back(text);
      // The daemon comes up once the window has said it is not running.
      if (text == telvo_gui::activation::kNotRunningText && !d.daemon) {
        d.daemon = std::make_unique<StandInDaemon>(d.socket);
      }
      // As long as the waiting label is there the pages are not looked for, so they count only
      // once it has gone.
      return G_SOURCE_CONTINUE;
    }
    if (find_named(GTK_WIDGET(window), "auth.username") != nullptr) {
      d.pages = true;
      g_application_quit(G_APPLICATION(d.application));
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &driver);

  g_application_run(G_APPLICATION(application.get()), 0, nullptr);
  if (restore.empty()) {
    ::unsetenv("SYSTEMCTL_PATH");
  } else {
    ::setenv("SYSTEMCTL_PATH", restore.c_str(), 1);
  }

  ASSERT_GE(driver.said.size(), 1u);
  EXPECT_EQ(driver.said.front(), telvo_gui::activation::kConnectingText);
  // The last text before the pages came must be this one, since nothing was listening before it
  // appeared.
  EXPECT_EQ(driver.said.back(), telvo_gui::activation::kNotRunningText);
  ASSERT_TRUE(driver.daemon) << "the window never said the service does not run";
  EXPECT_TRUE(driver.pages) << "the pages never came once the daemon answered";
  const auto requests = driver.daemon->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(std::holds_alternative<ip::request::Init>(requests.front()));
}

// ---- The status icon ----

constexpr const char* kWatcherXml = R"(<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
    <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
    <signal name='StatusNotifierHostRegistered'/>
  </interface>
</node>)";

// Where a registered item is reached: its connection's name on the bus and the object path on that
// connection.
struct Item {
  std::string bus_name;
  std::string path;
};

// Opens a private connection instead of GLib's shared one, so the watcher and the panel are
// separate peers on the bus and closing one leaves the other alone. The caller owns the result; on
// failure it is null and `why` holds the text.
GDBusConnection* connect_bus(std::string& why) {
  GError* error = nullptr;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address != nullptr ? address : "",
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    why = error->message;
    g_error_free(error);
  }
  return bus;
}

// A StatusNotifier watcher of the test's own on the test's session bus, which says a host shows
// the items and keeps every item that registers. It serves on a thread and a main context of
// its own, so the window's thread may wait for its answers.
class Watcher {
 public:
  // Returns once the watcher owns its name on the bus, so an application made afterwards finds it
  // there. On failure the result is null and `why` says what went wrong.
  static std::unique_ptr<Watcher> start(std::string& why) {
    auto watcher = std::unique_ptr<Watcher>(new Watcher());
    std::promise<std::string> ready;
    auto started = ready.get_future();
    watcher->thread_ = std::thread([w = watcher.get(), ready = std::move(ready)]() mutable { w->serve(ready); });
    // Blocks until serve() has reported, with an empty text for success.
    why = started.get();
    if (!why.empty()) return nullptr;
    return watcher;
  }
  ~Watcher() {
    // The thread uses the loop and the context, so it is joined before they are released.
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // The watcher leaves the bus, as when the desktop's panel ends.
  void stop() {
    // The quit runs in the watcher's own context. stop() may be called twice: with the thread gone
    // the call runs right here, and the join is skipped.
    g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  Watcher() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

  void serve(std::promise<std::string>& ready) {
    // Has to come before the object is registered, because GDBus delivers an object's calls in the
    // context that was the thread's default at registration. It keeps them off the window's main
    // loop.
    g_main_context_push_thread_default(context_);
    std::string why;
    GDBusConnection* bus = connect_bus(why);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
    // The object is exported before the name is requested, so whoever sees the name appear finds
    // the object behind it. A registration id of 0 means failure.
    if (bus != nullptr &&
        g_dbus_connection_register_object(bus, telvo_gui::status_icon::kWatcherPath, node->interfaces[0], &vtable,
                                          this, nullptr, nullptr) == 0) {
      why = "cannot export the watcher";
    }
    if (bus != nullptr && why.empty()) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", telvo_gui::status_icon::kWatcherName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 answer = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
      }
      // 1 is the bus's reply for having become the name's owner. Another owner gives a different
      // number and a failed call leaves 0, so both are reported.
      if (answer != 1) why = "cannot own the watcher's name";
    }
    ready.set_value(why);
    if (why.empty()) g_main_loop_run(loop_);
    // Reached after stop() and after a failed setup alike. Closing the connection makes the bus
    // drop the watcher's name, which is how others learn that it has gone.
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  static void method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                          gpointer data) {
    auto& w = *static_cast<Watcher*>(data);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An item names itself by its object path (on the caller's connection) or by a bus name.
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      {
        std::lock_guard lock(w.mutex_);
        w.items_.push_back(item);
      }
      g_dbus_connection_emit_signal(bus, nullptr, telvo_gui::status_icon::kWatcherPath,
                                    telvo_gui::status_icon::kWatcherName, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.bus_name + item.path).c_str()), nullptr);
    }
    // Every method of the interface ends here with an empty reply. Registering a host is answered
    // this way without being recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError**, gpointer data) {
    auto& w = *static_cast<Watcher*>(data);
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The one readable property left in the XML is the list of items, each given as bus name and
    // path run together, such as ":1.7/StatusNotifierItem".
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const Item& item : w.items()) g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
    return g_variant_builder_end(&names);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  // Guards items_, which the watcher's thread fills and the panel's thread reads through items().
  std::mutex mutex_;
  std::vector<Item> items_;
};

// What a panel does with a registered item, with calls that wait for their answers on a
// connection of its own (never on the window's thread).
class Panel {
 public:
  // Takes over the caller's reference to the connection; the destructor releases it.
  Panel(GDBusConnection* bus, Item item) : bus_(bus), item_(std::move(item)) {}
  ~Panel() { g_object_unref(bus_); }

  std::string text_property(const char* name) {
    GVariant* reply = call(item_.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    // Failures come back as bracketed texts, so they show up in the comparison that uses the
    // value.
    if (reply == nullptr) return "<no " + std::string(name) + ">";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Both types are accepted because names are strings while the item's menu is given as an
    // object path.
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "<not a text>";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  // The labels of the menu's items and their ids, in menu order.
  std::vector<std::pair<std::string, std::int32_t>> menu(const std::string& menu_path) {
    std::vector<std::pair<std::string, std::int32_t>> items;
    // Asks for the root item 0, to any depth (-1), with an empty list of names, which in this
    // protocol means all properties.
    GVariant* reply = call(menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (reply == nullptr) return items;
    // The reply holds a revision number and then the root item, itself an id, its properties and
    // its children; hence child 1 here and child 2 below.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* properties = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      // Entries without a label, such as separators, are left out. The label points into the
      // properties, so it is copied into the list before they are released.
      if (g_variant_lookup(properties, "label", "&s", &label)) items.emplace_back(label, id);
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
  }

  // True means that the application answered the event, not that it has acted on it. Callers that
  // need the effect wait for the window's visibility.
  bool click(const std::string& menu_path, std::int32_t id) {
    GVariant* reply = call(menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters,
                 const char* reply_type) {
    // A D-Bus error, a reply of another type and a timeout after 10 s all come back as null, with
    // the error's text dropped. A reply belongs to the caller.
    return g_dbus_connection_call_sync(bus_, item_.bus_name.c_str(), path, interface, method, parameters,
                                       reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
  }

  GDBusConnection* bus_;
  Item item_;
};

// What the panel saw and did, reported to the test's thread once the application has ended.
struct PanelRun {
  // Empty when the panel got through its steps; otherwise the reason it stopped early, with the
  // later fields left at their defaults.
  std::string failure;
  std::string icon_name;
  std::string icon_theme_path;
  std::vector<std::string> menu;
  bool hidden = false;
  bool shown_again = false;
  bool shown_when_the_host_went = false;
  bool quit_clicked = false;
};

TEST_F(WindowGui, TheStatusIconCarriesTheMenuThatHidesAndShowsTheWindowAndQuits) {
  std::string why;
  // Started before the application, so that the icon finds a watcher with a host from the
  // beginning.
  auto watcher = Watcher::start(why);
  ASSERT_TRUE(watcher) << why;
  StandInDaemon daemon(dir_ / "core_daemon.uds");
  ASSERT_TRUE(daemon.bound()) << std::strerror(errno);

  auto application = make_application();

  // The window's visibility as the GTK thread sees it: -1 no window yet, 0 hidden, 1 shown.
  struct Watch {
    GtkApplication* application;
    // Atomic because the GTK thread's timer writes it while the panel's thread polls it. The other
    // members stay with the GTK thread until the run is over.
    std::atomic<int> visible{-1};
    std::vector<std::string> header_menu;
    int passes = 0;
  } watch{application.get(), {-1}, {}, 0};
  g_timeout_add(20, +[](gpointer data) -> gboolean {
    auto& w = *static_cast<Watch*>(data);
    // The pass count only keeps a broken run from hanging the test.
    if (++w.passes > 3000) {
      g_application_quit(G_APPLICATION(w.application));
      return G_SOURCE_REMOVE;
    }
    GList* windows = gtk_application_get_windows(w.application);
    if (windows == nullptr) return G_SOURCE_CONTINUE;
    // Taken on the first pass that finds a window, and not read again once it holds something.
    if (w.header_menu.empty()) w.header_menu = header_menu_labels(GTK_WINDOW(windows->data));
    w.visible = gtk_widget_get_visible(GTK_WIDGET(windows->data)) ? 1 : 0;
    return G_SOURCE_CONTINUE;
  }, &watch);

  // Written by the panel's thread alone; the join below is what lets the test's thread read it.
  PanelRun run;
  std::thread panel_thread([&] {
    using testing_support::wait_until;
    const auto limit = std::chrono::seconds(30);
    if (!wait_until([&] { return !watcher->items().empty(); }, limit)) {
      run.failure = "no status icon registered with the watcher";
      return;
    }
    std::string unreachable;
    GDBusConnection* bus = connect_bus(unreachable);
    if (bus == nullptr) {
      run.failure = "the panel cannot reach the bus: " + unreachable;
      return;
    }
    Panel panel(bus, watcher->items().front());
    run.icon_name = panel.text_property("IconName");
    run.icon_theme_path = panel.text_property("IconThemePath");
    const std::string menu_path = panel.text_property("Menu");
    const auto items = panel.menu(menu_path);
    std::map<std::string, std::int32_t> ids;
    for (const auto& [label, id] : items) {
      run.menu.push_back(label);
      ids[label] = id;
    }
    // Checked before ids[...] is used, since looking up a missing label would insert id 0, which
    // is the menu's root.
    if (!ids.count("连接详情") || !ids.count("退出")) {
      run.failure = "the icon's menu lacks an item";
      return;
    }
    // The same item both hides and shows the window, so the clicks mean what the steps below
    // expect only if the window is visible first.
    if (!wait_until([&] { return watch.visible == 1; }, limit)) {
      run.failure = "the window never showed";
      return;
    }
    // The wait starts only if the click was answered. The next step in turn depends on this one,
    // so a window that never hid is not reported as shown again.
    run.hidden = panel.click(menu_path, ids["连接详情"]) && wait_until([&] { return watch.visible == 0; }, limit);
    run.shown_again =
        run.hidden && panel.click(menu_path, ids["连接详情"]) && wait_until([&] { return watch.visible == 1; }, limit);
    // Hidden when the host goes away, the window comes back: nothing else could show it.
    if (panel.click(menu_path, ids["连接详情"]) && wait_until([&] { return watch.visible == 0; }, limit)) {
      // Returns after the watcher's thread has closed its connection, so the name is already gone
      // when the wait for the window begins.
      watcher->stop();
      run.shown_when_the_host_went = wait_until([&] { return watch.visible == 1; }, limit);
    }
    // Still works without the watcher: the panel calls the item directly by its bus name, over its
    // own connection.
    run.quit_clicked = panel.click(menu_path, ids["退出"]);
  });

  g_application_run(G_APPLICATION(application.get()), 0, nullptr);
  // The panel's thread uses this function's locals by reference, so it must end before they are
  // read or destroyed.
  panel_thread.join();

  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.menu, (std::vector<std::string>{"退出", "连接详情"}));
  // The window's own icon, where a host looks for it.
  EXPECT_EQ(fs::path(run.icon_theme_path) / (run.icon_name + ".svg"),
            fs::path(TELVO_RESOURCES_DIR) / telvo_gui::resources::kWindowIcon);
  EXPECT_TRUE(run.hidden) << "连接详情 did not hide the window";
  EXPECT_TRUE(run.shown_again) << "连接详情 did not show the hidden window";
  EXPECT_TRUE(run.shown_when_the_host_went);
  EXPECT_TRUE(run.quit_clicked);
  // The limit quits on pass 3001, after counting it, so a count of at most 3000 means that
  // something else, the menu's quit item, ended the run.
  EXPECT_LE(watch.passes, 3000) << "退出 did not end the application";
  EXPECT_EQ(watch.header_menu, std::vector<std::string>{"退出"});
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Comes after InitGoogleTest(), which takes its own flags out of argv. The session object lives
  // until main() returns, so it outlasts all the tests.
  auto session = testing_support::gui_main::open(argc, argv, true);
  g_skip_reason = session.skip_reason;
  return RUN_ALL_TESTS();
}
