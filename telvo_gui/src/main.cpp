// Entry point of the one executable. The command line picks the role: "Helper" is the root
// daemon that systemd runs; the window and the installer arrive with their own code.
#include "core_daemon/core_service.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "Helper") == 0) {
    // A window that goes away mid-write must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    telvo_gui::core_daemon::run_core_service("/tmp/telvo/");
    return 0;
  }
  if (argc == 1) {
    std::puts(
        "telvo_gui: desktop client of the Velmora cloud network service.\n"
        "This build holds the \"Helper\" daemon (telvo_gui Helper, as root); the window and the\n"
        "\"systemctl\" installer are not part of it yet.");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "systemctl") == 0) {
    std::fprintf(stderr, "telvo_gui: the role \"systemctl\" is not part of this build yet\n");
    return 1;
  }
  return 0;  // any other command line does nothing
}
