// The facade calls made from inside the library, so they reach the library's own copy.
#include "vmsdk_log.hpp"

#include "telvo_protocol/common/log.hpp"

#include <utility>

void vmsdk_install_log_sink(spdlog::sink_ptr sink, spdlog::level::level_enum level) {
  telvo_protocol::log::install(std::move(sink), level);
}

void vmsdk_uninstall_log_sink(const spdlog::sink_ptr& sink) { telvo_protocol::log::uninstall(sink); }
