#pragma once
// The log target the route task and its routines write under.
#include "telvo_protocol/common/log.hpp"

namespace telvo_gui::core_daemon::route_operations {

inline spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::core_daemon::route_operations");
  return l;
}

}  // namespace telvo_gui::core_daemon::route_operations
