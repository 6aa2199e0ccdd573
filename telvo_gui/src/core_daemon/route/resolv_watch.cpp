#include "core_daemon/route/resolv_watch.hpp"

#include "telvo_protocol/common/log.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace telvo_gui::core_daemon::route_operations::resolv_watch {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::route_operations");
  return l;
}

// A new file renamed over the old one, written in place, created after a removal, removed.
constexpr std::uint32_t kEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM;

void watch_file(Watch& watch, const std::filesystem::path& file) {
  const auto name = file.filename().string();
  const auto directory = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (::inotify_add_watch(watch.fd, directory.c_str(), kEvents) < 0) {
    logger().debug("cannot watch {}: {}", directory.string(), std::strerror(errno));
    return;
  }
  if (std::find(watch.names.begin(), watch.names.end(), name) == watch.names.end()) watch.names.push_back(name);
}

}  // namespace

Watch open(const std::filesystem::path& path) {
  Watch watch;
  watch.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch.fd < 0) {
    logger().error("cannot watch {}: {}", path.string(), std::strerror(errno));
    return watch;
  }
  watch_file(watch, path);
  follow_link(watch, path);
  return watch;
}

void follow_link(Watch& watch, const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return;
  const auto target = std::filesystem::weakly_canonical(path, error);
  if (error || target.empty()) return;
  watch_file(watch, target);
}

bool drain(const Watch& watch) {
  alignas(inotify_event) std::array<char, 8192> buffer;
  bool any = false;
  for (;;) {
    const ssize_t received = ::read(watch.fd, buffer.data(), buffer.size());
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return any;
    for (ssize_t offset = 0; offset < received;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) any = true;
      if (event->len == 0) continue;
      const std::string name(event->name, ::strnlen(event->name, event->len));
      if (std::find(watch.names.begin(), watch.names.end(), name) != watch.names.end()) any = true;
    }
  }
}

}  // namespace telvo_gui::core_daemon::route_operations::resolv_watch
