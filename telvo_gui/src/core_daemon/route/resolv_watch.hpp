#pragma once
// Another program's rewrite of the resolver file, seen while a tunnel is configured: a network
// manager, dhclient with resolvconf or a resolver daemon writes the file anew after a DHCP
// renewal, a Wi-Fi change or a resume, usually by renaming a new file over it, so the tunnel's
// name server would be gone for good (its lookups leaking out in global mode, the service's
// names failing in split mode).
//
// A rename over a file is an event of its directory, not of the file, so the directories are
// watched where the path leads: the one that holds the path's last name, the one of each link on
// the way (a resolver daemon's stub file behind the usual link) and the one of the file at the
// end, along the same walk the edit takes (atomic_file.hpp), so never a place it would refuse.
// One watch per such directory, dropped once the link leads elsewhere: a link retargeted any
// number of times costs a few watches. Events are read in large batches and only compared by
// name; the walk is made again only when the caller says a burst has settled.
#include "utils/atomic_file.hpp"

#include "telvo_protocol/common/fd.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace telvo_gui::core_daemon::route_operations::resolv_watch {

struct Watched {
  int wd = -1;
  // The names in that directory that lead to the file.
  std::vector<std::string> names;
};

struct Watch {
  // The inotify descriptor (non-blocking, close-on-exec), held here until it is handed to
  // whoever waits on it (route_watch.hpp), and its number, which follow_link and drain use while
  // that one keeps it open.
  telvo_protocol::Fd owned;
  int fd = -1;
  std::filesystem::path path;
  utils::atomic_file::Trust trust;
  std::vector<Watched> watched;
  // Walks made and reads of `fd`, so that tests can count the work a storm of events costs.
  std::size_t lookups = 0;
  std::size_t reads = 0;
  std::vector<char> buffer;  // drain's, kept for the next burst
};

// Watches where `path` leads. An fd of -1 when inotify cannot be had (the errno is logged).
Watch open(const std::filesystem::path& path, const utils::atomic_file::Trust& trust = {});

// Walks the path again: directories it leads through now are watched, those it no longer leads
// through are not.
void follow_link(Watch& watch);

// Reads what is queued without waiting; true when an event names one of the watched names, a
// watched directory itself went or moved, or the kernel dropped events on overflow. Looks
// nothing up.
bool drain(Watch& watch);

}  // namespace telvo_gui::core_daemon::route_operations::resolv_watch
