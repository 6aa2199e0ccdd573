// telvo_walkthrough: the steps a new user takes in the real window (type the account name and
// the password, log in, connect, disconnect), taken by the widgets' names, for scripts/run on a
// machine without a display to show the window on. The checks made while the tunnel is up (a
// ping, a DNS query) belong to the script, which owns the namespaces: this program says when the
// window shows the connection and waits for the script's verdict on standard input.
//
//   telvo_walkthrough drive --exe PATH --user NAME --password PW --shots DIR
//   telvo_walkthrough probe SOCKET
//
// `probe` tells whether a daemon listens on SOCKET, and which process it is, without sending
// anything to it.
#include "app.hpp"
#include "init.hpp"
#include "lsan_suppressions.hpp"
#include "telvo_protocol/common/fd.hpp"
#include "testing/gtk_drive.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace {

using testing_support::gtk_drive::find_named;
using testing_support::gtk_drive::screenshot;
using testing_support::gtk_drive::stack_of;
using testing_support::gtk_drive::timer_seconds;

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: telvo_walkthrough drive --exe PATH --user NAME --password PW --shots DIR\n"
    "       telvo_walkthrough probe SOCKET\n";

// What the script waits for before it runs its checks through the tunnel.
constexpr const char* kConnectedLine = "walkthrough-connected";
// The connect button's label once disconnected, as the window sets it.
constexpr std::string_view kDisconnectedLabel = "云网络连接";
// Keep-alive reports (one a second) before the connected screenshot.
constexpr long kConnectedSeconds = 5;
// 100 ms a pass; the bound only keeps a broken run from hanging the script.
constexpr int kPassMs = 100;
constexpr int kMaxPasses = 1200;
// Passes that let GTK paint a page before its screenshot.
constexpr int kSettlePasses = 5;

void say(const std::string& line) {
  std::printf("walkthrough: %s\n", line.c_str());
  std::fflush(stdout);
}

struct Options {
  std::string exe;
  std::string user;
  std::string password;
  fs::path shots;
};

// The user's steps, each taken once the window shows what the step before asked for.
struct Session {
  enum class Step { TypeName, TypePassword, Connect, WatchTimer, AwaitChecks, Disconnect, Done } step = Step::TypeName;
  Options options;
  GtkApplication* application = nullptr;
  int passes = 0;
  int settle = 0;
  std::string input;  // standard input up to its next line feed
  std::string failure;
};

const char* step_name(Session::Step step) {
  switch (step) {
    case Session::Step::TypeName:
      return "waiting for the account name page";
    case Session::Step::TypePassword:
      return "waiting for the password page";
    case Session::Step::Connect:
      return "waiting for the connect page after the log-in";
    case Session::Step::WatchTimer:
      return "waiting for the connection timer to run";
    case Session::Step::AwaitChecks:
      return "waiting for the checks through the tunnel";
    case Session::Step::Disconnect:
      return "waiting for the disconnection";
    case Session::Step::Done:
      return "done";
  }
  return "?";
}

void fail(Session& s, std::string why) {
  if (s.failure.empty()) s.failure = std::move(why);
  g_application_quit(G_APPLICATION(s.application));
}

bool shoot(Session& s, GtkWindow* window, const char* name) {
  const fs::path file = s.options.shots / name;
  if (!screenshot(window, file)) {
    fail(s, "cannot save the screenshot " + file.string());
    return false;
  }
  say("screenshot " + file.string());
  return true;
}

gboolean drive(gpointer data) {
  auto& s = *static_cast<Session*>(data);
  if (!s.failure.empty() || s.step == Session::Step::Done) return G_SOURCE_REMOVE;
  // The script's checks have bounds of their own.
  if (s.step != Session::Step::AwaitChecks && ++s.passes > kMaxPasses) {
    fail(s, std::string("timed out ") + step_name(s.step));
    return G_SOURCE_REMOVE;
  }
  GtkWindow* window = gtk_application_get_active_window(s.application);
  if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) return G_SOURCE_CONTINUE;
  GtkWidget* root = GTK_WIDGET(window);
  GtkStack* stack = stack_of(root);
  const char* visible = stack != nullptr ? gtk_stack_get_visible_child_name(stack) : nullptr;
  const std::string page = visible != nullptr ? visible : "";
  GtkWidget* connect = find_named(root, "connect.connect_button");
  const char* text = connect != nullptr ? gtk_button_get_label(GTK_BUTTON(connect)) : nullptr;
  const std::string label = text != nullptr ? text : "";
  switch (s.step) {
    case Session::Step::TypeName:
      if (page != "auth") return G_SOURCE_CONTINUE;
      gtk_entry_set_text(GTK_ENTRY(find_named(root, "auth.username")), s.options.user.c_str());
      gtk_button_clicked(GTK_BUTTON(find_named(root, "auth.buttons.next")));
      say("account name " + s.options.user + " typed, next pressed");
      s.step = Session::Step::TypePassword;
      break;
    case Session::Step::TypePassword:
      if (page != "login") return G_SOURCE_CONTINUE;
      gtk_entry_set_text(GTK_ENTRY(find_named(root, "login.password")), s.options.password.c_str());
      if (++s.settle < kSettlePasses) return G_SOURCE_CONTINUE;
      s.settle = 0;
      if (!shoot(s, window, "login.png")) return G_SOURCE_REMOVE;
      gtk_button_clicked(GTK_BUTTON(find_named(root, "login.login")));
      say("password typed, log-in pressed");
      s.step = Session::Step::Connect;
      break;
    case Session::Step::Connect:
      if (page != "connect") return G_SOURCE_CONTINUE;
      say("logged in");
      gtk_button_clicked(GTK_BUTTON(connect));
      say("connect pressed");
      s.step = Session::Step::WatchTimer;
      break;
    case Session::Step::WatchTimer:
      // Keep-alive reports of a live session move the timer; the screenshot waits for a few
      // seconds of them in the chart.
      if (timer_seconds(label) < kConnectedSeconds) return G_SOURCE_CONTINUE;
      if (++s.settle < kSettlePasses) return G_SOURCE_CONTINUE;
      s.settle = 0;
      say("connected, the button reads \"" + label + "\"");
      if (!shoot(s, window, "connected.png")) return G_SOURCE_REMOVE;
      std::printf("%s\n", kConnectedLine);
      std::fflush(stdout);
      s.step = Session::Step::AwaitChecks;
      break;
    case Session::Step::AwaitChecks:
      return G_SOURCE_CONTINUE;  // the verdict arrives on standard input
    case Session::Step::Disconnect:
      if (label != kDisconnectedLabel) return G_SOURCE_CONTINUE;
      if (++s.settle < kSettlePasses) return G_SOURCE_CONTINUE;
      say("disconnected, the button reads \"" + label + "\"");
      if (!shoot(s, window, "disconnected.png")) return G_SOURCE_REMOVE;
      s.step = Session::Step::Done;
      g_application_quit(G_APPLICATION(s.application));
      return G_SOURCE_REMOVE;
    case Session::Step::Done:
      return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// One line from the script: "ok" lets the walk-through disconnect; anything else is the reason
// it stops. The end of the input means the script is gone.
void take_verdict(Session& s, const std::string& line) {
  if (s.step != Session::Step::AwaitChecks) return;
  if (line != "ok") {
    fail(s, "the checks through the tunnel failed: " + line);
    return;
  }
  GtkWindow* window = gtk_application_get_active_window(s.application);
  GtkWidget* connect = window != nullptr ? find_named(GTK_WIDGET(window), "connect.connect_button") : nullptr;
  if (connect == nullptr) {
    fail(s, "the connect page is gone");
    return;
  }
  gtk_button_clicked(GTK_BUTTON(connect));
  say("disconnect pressed");
  s.passes = 0;
  s.step = Session::Step::Disconnect;
}

gboolean on_input(gint fd, GIOCondition, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  char chunk[256];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    if (s.step != Session::Step::Done) fail(s, "the script that runs the walk-through went away");
    return G_SOURCE_REMOVE;
  }
  s.input.append(chunk, static_cast<std::size_t>(n));
  for (auto end = s.input.find('\n'); end != std::string::npos; end = s.input.find('\n')) {
    const std::string line = s.input.substr(0, end);
    s.input.erase(0, end + 1);
    take_verdict(s, line);
  }
  return G_SOURCE_CONTINUE;
}

int run_drive(int argc, char** argv) {
  Options options;
  std::map<std::string_view, std::string*> flags = {
      {"--exe", &options.exe}, {"--user", &options.user}, {"--password", &options.password}};
  std::string shots;
  flags["--shots"] = &shots;
  for (int i = 2; i < argc; ++i) {
    const auto flag = flags.find(argv[i]);
    if (flag == flags.end() || i + 1 >= argc) {
      std::fprintf(stderr, "telvo_walkthrough: bad argument '%s'\n%.*s", argv[i], static_cast<int>(kUsage.size()),
                   kUsage.data());
      return 2;
    }
    *flag->second = argv[++i];
  }
  for (const auto& [name, value] : flags) {
    if (value->empty()) {
      std::fprintf(stderr, "telvo_walkthrough: %.*s is required\n", static_cast<int>(name.size()), name.data());
      return 2;
    }
  }
  options.shots = shots;

  telvo_gui::init::init_log("info", true);
  int gtk_argc = 1;
  char* gtk_args[] = {argv[0], nullptr};
  char** gtk_argv = gtk_args;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fprintf(stderr, "telvo_walkthrough: GTK cannot open the display '%s'\n",
                 std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "");
    return 1;
  }
  telvo_gui::app::Startup startup;
  startup.exe_path = options.exe;
  startup.unit_name = "telvo_gui.service";
  const char* temp_dir = std::getenv("TELVO_TEMP_DIR");
  startup.temp_dir = temp_dir != nullptr && *temp_dir != '\0' ? temp_dir : "/tmp/telvo/";
  startup.autostart = {"telvo_gui", options.exe, {}};
  auto application = telvo_gui::app::make_application(startup);

  Session session;
  session.options = std::move(options);
  session.application = application.get();
  g_timeout_add(kPassMs, drive, &session);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &session);
  say("starting the window");
  g_application_run(G_APPLICATION(application.get()), 0, nullptr);

  if (session.step != Session::Step::Done) {
    if (session.failure.empty()) session.failure = std::string("the window closed ") + step_name(session.step);
    say("FAILED: " + session.failure);
    return 1;
  }
  say("done");
  return 0;
}

int run_probe(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[2]) >= sizeof address.sun_path) {
    std::fprintf(stderr, "telvo_walkthrough: socket path too long\n");
    return 2;
  }
  std::strcpy(address.sun_path, argv[2]);
  const telvo_protocol::Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = connection.get();
  if (fd < 0) {
    std::fprintf(stderr, "telvo_walkthrough: socket: %s\n", std::strerror(errno));
    return 2;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::printf("nothing answers on %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  // The listener's credentials, as they were when it called listen().
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    std::printf("answered, pid unknown\n");
  } else {
    std::printf("answered by pid %d uid %u\n", static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
  }
  return 0;
}

struct Command {
  std::string_view name;
  int (*run)(int, char**);
};
constexpr Command kCommands[] = {
    {"drive", run_drive},
    {"probe", run_probe},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const auto& command : kCommands) {
      if (command.name == argv[1]) return command.run(argc, argv);
    }
  }
  std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}
