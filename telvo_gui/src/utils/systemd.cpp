// Placeholder until the runner lands: every call fails as if systemctl could not be started.
#include "utils/systemd.hpp"

#include <cerrno>

namespace telvo_gui::utils::systemd {

std::string systemctl_path() { return "/usr/bin/systemctl"; }
Result<std::string> systemctl_capture(const std::vector<std::string>&) {
  return telvo_protocol::make_unexpected(IoError::os(ENOSYS));
}
Result<int> start(std::string_view) { return telvo_protocol::make_unexpected(IoError::os(ENOSYS)); }
Result<int> reload(std::string_view) { return telvo_protocol::make_unexpected(IoError::os(ENOSYS)); }
Result<int> enable(std::string_view) { return telvo_protocol::make_unexpected(IoError::os(ENOSYS)); }
Result<int> daemon_reload() { return telvo_protocol::make_unexpected(IoError::os(ENOSYS)); }
Result<bool> is_active(std::string_view) { return telvo_protocol::make_unexpected(IoError::os(ENOSYS)); }
Result<bool> exists(std::string_view) { return telvo_protocol::make_unexpected(IoError::os(ENOSYS)); }
UnitCheck check_unit_and_get_path(std::string_view, std::string_view) { return {}; }
bool config_systemctl(std::string_view, std::string_view, const Settings&) { return false; }

}  // namespace telvo_gui::utils::systemd
