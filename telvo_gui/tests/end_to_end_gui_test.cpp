// The whole product on one machine: the window (in this process, under the test's X server)
// against the real daemon in a network namespace and the service's peers. A user name and a
// password are typed, the user logs in and connects, datagrams cross the tunnel while the timer
// runs for a few seconds, and the user disconnects. Screenshots of the login and connected pages
// (the chart holding those seconds of traffic) are kept in the build tree.
#include "app.hpp"
#include "service_rig.hpp"
#include "testing/gtk_drive.hpp"
#include "testing/netns_setup.hpp"

#include "gui_test_main.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace sr = testing_support::service_rig;

std::string g_skip_reason;

using testing_support::gtk_drive::find_named;
using testing_support::gtk_drive::screenshot;
using testing_support::gtk_drive::stack_of;
using testing_support::gtk_drive::timer_seconds;

// Keep-alive reports (one a second) the connected screenshot waits for, so the chart shows a few
// seconds of traffic.
constexpr long kConnectedSeconds = 5;

// Datagrams from the daemon's namespace to an address only the tunnel leads to (every IPv4
// route goes through utun9): what the chart draws as sent.
void send_through_tunnel(const testing_support::NetnsProcess& rig) {
  rig.run_in_netns([] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.99", &to.sin_addr);
    const std::string payload(1000, 'x');
    for (int i = 0; i < 4; ++i) {
      (void)::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
  });
}

// The user's steps, each taken once the window shows what the step before asked for.
struct Session {
  enum class Step { TypeName, TypePassword, Connect, WatchTimer, Disconnect, Done } step = Step::TypeName;
  GtkApplication* application = nullptr;
  const testing_support::NetnsProcess* rig = nullptr;
  int passes = 0;
  int settle = 0;  // passes to let GTK paint a page before its screenshot
  bool login_shot = false;
  bool connected_shot = false;
  std::string timer_seen;
  std::string final_label;
  std::string failure;
};

gboolean drive(gpointer data) {
  auto& s = *static_cast<Session*>(data);
  const auto stop = [&](std::string why) {
    s.failure = std::move(why);
    g_application_quit(G_APPLICATION(s.application));
    return G_SOURCE_REMOVE;
  };
  // 100 ms a pass: the bound only keeps a broken run from hanging the test.
  if (++s.passes > 900) return stop("the session did not finish its steps");
  GtkWindow* window = gtk_application_get_active_window(s.application);
  if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) return G_SOURCE_CONTINUE;
  GtkWidget* root = GTK_WIDGET(window);
  GtkStack* stack = stack_of(root);
  const std::string page = stack != nullptr && gtk_stack_get_visible_child_name(stack) != nullptr
                               ? gtk_stack_get_visible_child_name(stack)
                               : "";
  GtkWidget* connect = find_named(root, "connect.connect_button");
  const std::string label = connect != nullptr ? gtk_button_get_label(GTK_BUTTON(connect)) : "";
  switch (s.step) {
    case Session::Step::TypeName:
      if (page != "auth") return G_SOURCE_CONTINUE;
      gtk_entry_set_text(GTK_ENTRY(find_named(root, "auth.username")), sr::kUser);
      gtk_button_clicked(GTK_BUTTON(find_named(root, "auth.buttons.next")));
      s.step = Session::Step::TypePassword;
      break;
    case Session::Step::TypePassword:
      if (page != "login") return G_SOURCE_CONTINUE;
      gtk_entry_set_text(GTK_ENTRY(find_named(root, "login.password")), sr::kPassword);
      if (++s.settle < 5) return G_SOURCE_CONTINUE;
      s.login_shot = screenshot(window, fs::path(TELVO_ARTIFACTS_DIR) / "login.png");
      s.settle = 0;
      gtk_button_clicked(GTK_BUTTON(find_named(root, "login.login")));
      s.step = Session::Step::Connect;
      break;
    case Session::Step::Connect:
      if (page != "connect") return G_SOURCE_CONTINUE;
      gtk_button_clicked(GTK_BUTTON(connect));
      s.step = Session::Step::WatchTimer;
      break;
    case Session::Step::WatchTimer:
      // Keep-alive reports with the session connected move the timer; each second of it carries
      // some traffic for the chart.
      if (timer_seconds(label) >= 0) send_through_tunnel(*s.rig);
      if (timer_seconds(label) < kConnectedSeconds) return G_SOURCE_CONTINUE;
      s.timer_seen = label;
      if (++s.settle < 5) return G_SOURCE_CONTINUE;
      s.connected_shot = screenshot(window, fs::path(TELVO_ARTIFACTS_DIR) / "connected.png");
      gtk_button_clicked(GTK_BUTTON(connect));
      s.step = Session::Step::Disconnect;
      break;
    case Session::Step::Disconnect:
      if (label != "云网络连接") return G_SOURCE_CONTINUE;
      s.final_label = label;
      s.step = Session::Step::Done;
      g_application_quit(G_APPLICATION(s.application));
      return G_SOURCE_REMOVE;
    case Session::Step::Done:
      return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

TEST(EndToEnd, LogInConnectWatchTheTimerAndDisconnect) {
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  std::string why;
  auto service = sr::ServiceRig::start(true, why);
  ASSERT_TRUE(service) << why;
  ASSERT_TRUE(service->start_daemon(TELVO_GUI_PROGRAM, why)) << why;

  char home[] = "/tmp/end_to_end_gui_test.XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  ::setenv("HOME", home, 1);

  telvo_gui::app::Startup startup;
  startup.exe_path = TELVO_GUI_PROGRAM;
  startup.unit_name = "telvo_gui.service";
  startup.temp_dir = service->window_temp_dir();
  startup.autostart = {"telvo_gui", TELVO_GUI_PROGRAM, {}};
  auto application = telvo_gui::app::make_application(startup);

  Session session;
  session.application = application.get();
  session.rig = service->rig.get();
  g_timeout_add(100, drive, &session);
  g_application_run(G_APPLICATION(application.get()), 0, nullptr);

  EXPECT_EQ(session.failure, "") << "stopped at step " << static_cast<int>(session.step) << "\n"
                                 << service->rig->stderr_text();
  EXPECT_EQ(session.step, Session::Step::Done);
  EXPECT_TRUE(session.login_shot);
  EXPECT_TRUE(session.connected_shot);
  EXPECT_GE(timer_seconds(session.timer_seen), kConnectedSeconds) << session.timer_seen;
  EXPECT_EQ(session.final_label, "云网络连接");
  EXPECT_TRUE(service->rig->running()) << service->rig->stderr_text();
  service->rig->stop(SIGKILL);
  const std::string errors = service->rig->stderr_text();
  EXPECT_EQ(errors.find("ERROR: AddressSanitizer"), std::string::npos) << errors;
  fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) {
    g_skip_reason = "needs root for the daemon's network namespace";
  } else if (::unshare(CLONE_NEWNET) != 0) {
    g_skip_reason = std::string("cannot make a network namespace of our own: ") + std::strerror(errno);
  } else if (!testing_support::netns_setup::bring_loopback_up()) {
    g_skip_reason = "cannot bring the namespace's loopback up";
  }
  testing_support::gui_main::Session display;
  if (g_skip_reason.empty()) {
    display = testing_support::gui_main::open(argc, argv, true);
    g_skip_reason = display.skip_reason;
  }
  return RUN_ALL_TESTS();
}
