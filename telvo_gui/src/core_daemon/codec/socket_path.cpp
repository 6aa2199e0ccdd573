/*
 * Derives the daemon's socket path from the directory text alone, without touching the file
 * system.
 */
#include "core_daemon/codec/socket_path.hpp"

#include "telvo_protocol/common/utf8.hpp"

#include <filesystem>

namespace telvo_gui::core_daemon::core_service {

std::string socket_path(std::string_view temp_dir) {
  std::filesystem::path dir{std::string(temp_dir)};
  // Otherwise the parent_path() below would strip only the trailing slash.
  if (!dir.has_filename()) dir = dir.parent_path();  // "/tmp/telvo/" names the directory "/tmp/telvo"
  return telvo_protocol::utf8::decode_lossy((dir.parent_path() / "core_daemon.uds").string());
}

}  // namespace telvo_gui::core_daemon::core_service
