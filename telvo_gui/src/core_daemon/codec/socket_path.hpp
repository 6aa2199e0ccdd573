#pragma once
// Where the daemon listens and the window connects: both ends derive it from the same temporary
// directory text, so the rule lives with the frames they exchange.
#include <string>
#include <string_view>

namespace telvo_gui::core_daemon::core_service {

// The temporary directory's parent joined with "core_daemon.uds" ("/tmp/telvo/" gives
// "/tmp/core_daemon.uds"), bytes that are not valid UTF-8 replaced.
std::string socket_path(std::string_view temp_dir);

}  // namespace telvo_gui::core_daemon::core_service
