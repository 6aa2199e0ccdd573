// Entry point of the one executable. The command line picks the role: none is the window,
// "Helper" the root daemon that systemd runs, "systemctl" the installer of the daemon's unit.
#include "app.hpp"
#include "core_daemon/service/core_service.hpp"
#include "init.hpp"
#include "lsan_suppressions.hpp"
#include "utils/systemd.hpp"

#include "telvo_protocol/common/log.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kAppName = "telvo_gui";
constexpr const char* kUnitName = "telvo_gui.service";
constexpr const char* kTempDir = "/tmp/telvo/";

// Text as the logs and the autostart file need it: invalid UTF-8 becomes U+FFFD.
std::string lossy(std::string_view bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

std::string executable_path() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? lossy(std::string_view(buffer, static_cast<std::size_t>(n))) : std::string();
}

// The socket lives beside this directory; $TELVO_TEMP_DIR moves it (tests, a trial run).
std::string temp_dir() {
  const char* value = std::getenv("TELVO_TEMP_DIR");
  return value != nullptr && *value != '\0' ? value : kTempDir;
}

using telvo_gui::app::Startup;

int run_systemctl(const Startup& startup) {
  return telvo_gui::utils::systemd::config_systemctl(startup.exe_path, kUnitName) ? 0 : 1;
}

int run_helper(const Startup& startup) {
  // A window that goes away mid-write must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // systemd puts standard error in the journal: what the daemon logs is all an administrator
  // has to go on.
  telvo_gui::init::init_log("info", true, telvo_gui::init::Delivery::Queued);
  const bool served = telvo_gui::core_daemon::run_core_service(startup.temp_dir);
  // The SDK's threads are detached: after their instance is destroyed they may still be on their
  // way out. Exit handlers and static destructors (OpenSSL's, the logger's) must not run beneath
  // them, so the process ends here, its session ended and its output flushed.
  (void)telvo_gui::init::drain_log(std::chrono::seconds(2));
  std::fflush(nullptr);
  std::_Exit(served ? 0 : 1);
}

int run_gui(const Startup& startup, int argc, char** argv) {
  telvo_gui::init::init_log("info", true);
  GError* error = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    const std::string reason = error != nullptr ? error->message : "cannot open the display";
    if (error != nullptr) g_error_free(error);
    telvo_protocol::log::target("telvo_gui").error("Got Gtk INIT error: {}", reason);
    std::fprintf(stderr, "telvo_gui: cannot start the window: %s\n", reason.c_str());
    return 1;
  }
  auto application = telvo_gui::app::make_application(startup);
  g_application_run(G_APPLICATION(application.get()), argc, argv);
  return 0;
}

// One entry per role that takes an argument; the window takes none.
struct Role {
  std::string_view argument;
  int (*run)(const Startup&);
};
constexpr Role kRoles[] = {
    {"systemctl", run_systemctl},
    {"Helper", run_helper},
};

}  // namespace

int main(int argc, char** argv) {
  Startup startup;
  startup.exe_path = executable_path();
  startup.unit_name = kUnitName;
  startup.temp_dir = temp_dir();
  startup.autostart = {kAppName, startup.exe_path, {}};
  if (argc == 1) return run_gui(startup, argc, argv);
  if (argc != 2) return 0;  // no role takes more than one argument
  for (const auto& role : kRoles) {
    if (role.argument == argv[1]) return role.run(startup);
  }
  return 0;  // an argument no role answers to does nothing
}
