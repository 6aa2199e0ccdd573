#pragma once
// Another program's rewrite of the resolver file, seen while a tunnel is configured: a network
// manager, dhclient with resolvconf or a resolver daemon writes the file anew after a DHCP
// renewal, a Wi-Fi change or a resume, usually by renaming a new file over it, so the tunnel's
// name server would be gone for good (its lookups leaking out in global mode, the service's
// names failing in split mode).
//
// The directory of the file is watched, and where the file is a symlink (a resolver daemon's
// stub file behind the usual link) the directory of its target too: a rename over a file is an
// event of its directory, not of the file.
#include <filesystem>
#include <string>
#include <vector>

namespace telvo_gui::core_daemon::route_operations::resolv_watch {

// The names to look out for in the watched directories.
struct Watch {
  int fd = -1;  // inotify, non-blocking and close-on-exec; owned by the caller
  std::vector<std::string> names;
};

// Watches `path`'s directory and, through symlinks, its target's. An fd of -1 when inotify
// cannot be had (the errno is logged).
Watch open(const std::filesystem::path& path);

// Adds the target's directory when the link now leads elsewhere.
void follow_link(Watch& watch, const std::filesystem::path& path);

// Reads what is queued without waiting; true when an event names one of the watched files (or
// the kernel dropped events on overflow).
bool drain(const Watch& watch);

}  // namespace telvo_gui::core_daemon::route_operations::resolv_watch
