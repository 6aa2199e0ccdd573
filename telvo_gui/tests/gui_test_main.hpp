#pragma once
// For GUI test programs: an X server and a session bus of the program's own, and GTK opened on
// them, before any case runs. Include in the one file that holds main().
#include "lsan_suppressions.hpp"
#include "testing/display.hpp"
#include "testing/gtk_drive.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace testing_support::gui_main {

struct Session {
  std::unique_ptr<VirtualDisplay> display;
  std::unique_ptr<SessionBus> bus;
  std::string skip_reason;  // empty: GTK is ready
};

// `needs_root`: the window talks only to a root-owned daemon socket.
inline Session open(int& argc, char**& argv, bool needs_root) {
  Session session;
  std::string why;
  if (needs_root && ::geteuid() != 0) {
    session.skip_reason = "the window talks only to a daemon socket owned by root: run as root";
  } else if (!(session.display = VirtualDisplay::start(&why))) {
    session.skip_reason = "no X server: " + why;
  } else if (!(session.bus = SessionBus::start(&why))) {
    session.skip_reason = "no session bus: " + why;
  } else {
    ::setenv("DISPLAY", session.display->name().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.bus->address().c_str(), 1);
    ::setenv("TELVO_ICON_DIR", TELVO_RESOURCES_DIR, 1);
    // No systemd here: every question to it is answered "cannot tell".
    ::setenv("SYSTEMCTL_PATH", "/bin/false", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // No accessibility bus: it would outlive the test as a process of its own.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(&argc, &argv)) session.skip_reason = "GTK cannot open " + session.display->name();
  }
  return session;
}

using gtk_drive::find_named;

}  // namespace testing_support::gui_main
