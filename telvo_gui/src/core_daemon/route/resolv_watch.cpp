#include "core_daemon/route/resolv_watch.hpp"

#include "telvo_protocol/common/log.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace telvo_gui::core_daemon::route_operations::resolv_watch {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::route_operations");
  return l;
}

// A new file renamed over the old one, written in place, created after a removal, removed; and
// the directory itself moved or removed, which changes where the path leads.
constexpr std::uint32_t kEvents =
    IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

// Room for a few thousand events a read: a storm costs few system calls.
constexpr std::size_t kBatch = 64 * 1024;

}  // namespace

Watch open(const std::filesystem::path& path, const utils::atomic_file::Trust& trust) {
  Watch watch;
  watch.path = path;
  watch.trust = trust;
  watch.owned.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  watch.fd = watch.owned.get();
  if (!watch.owned) {
    logger().error("cannot watch {}: {}", path.string(), std::strerror(errno));
    return watch;
  }
  follow_link(watch);
  return watch;
}

void follow_link(Watch& watch) {
  ++watch.lookups;
  std::vector<Watched> now;
  const auto visit = [&](int directory, const std::string& name) {
    // The directory the walk holds, by its descriptor: no path is looked up a second time.
    const std::string self = "/proc/self/fd/" + std::to_string(directory);
    const int wd = ::inotify_add_watch(watch.fd, self.c_str(), kEvents | IN_ONLYDIR);
    if (wd < 0) {
      logger().debug("cannot watch a directory of {}: {}", watch.path.string(), std::strerror(errno));
      return;
    }
    auto it = std::find_if(now.begin(), now.end(), [wd](const Watched& w) { return w.wd == wd; });
    if (it == now.end()) it = now.insert(now.end(), Watched{wd, {}});
    if (std::find(it->names.begin(), it->names.end(), name) == it->names.end()) it->names.push_back(name);
  };
  // A walk that fails (a link refused, a name missing) watches what it looked at up to there,
  // which is where a change would make it lead elsewhere.
  (void)utils::atomic_file::locate(watch.path, {.trust = watch.trust, .visit = visit});
  for (const Watched& old : watch.watched) {
    const bool kept = std::any_of(now.begin(), now.end(), [&](const Watched& w) { return w.wd == old.wd; });
    if (!kept) ::inotify_rm_watch(watch.fd, old.wd);
  }
  watch.watched = std::move(now);
}

bool drain(Watch& watch) {
  // Operator new's alignment is more than an inotify_event needs.
  std::vector<char>& buffer = watch.buffer;
  if (buffer.size() != kBatch) buffer.resize(kBatch);
  bool any = false;
  for (;;) {
    const ssize_t received = ::read(watch.fd, buffer.data(), buffer.size());
    ++watch.reads;
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return any;
    for (ssize_t offset = 0; offset < received;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        any = true;
        continue;
      }
      const auto it = std::find_if(watch.watched.begin(), watch.watched.end(),
                                   [&](const Watched& w) { return w.wd == event->wd; });
      // Late events of a watch already dropped.
      if (it == watch.watched.end()) continue;
      if ((event->mask & IN_IGNORED) != 0) {
        // The kernel dropped the watch (its directory is gone): the next walk decides anew.
        watch.watched.erase(it);
        any = true;
        continue;
      }
      if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        any = true;
        continue;
      }
      if (event->len == 0) continue;
      const std::string_view name(event->name, ::strnlen(event->name, event->len));
      if (std::find(it->names.begin(), it->names.end(), name) != it->names.end()) any = true;
    }
  }
}

}  // namespace telvo_gui::core_daemon::route_operations::resolv_watch
