#pragma once
// The engine library's logging hook, for a C++ host that logs through telvo_protocol's facade (the
// telvo_gui executable). Not part of vmsdk.h's C interface.
//
// libvmsdk.so links the facade inside itself and keeps its symbols hidden, so its records go to a
// registry of its own that the host's installs never reach. A host hands its sink here as well;
// the engine's records then reach that same sink object (its filter, its format, its queue).
#include "vmsdk.h"

#include <spdlog/common.h>

// Adds `sink` to the engine's loggers at `level` or above; installing it again only changes its
// level.
VMSDK_EXPORT void vmsdk_install_log_sink(spdlog::sink_ptr sink, spdlog::level::level_enum level);
VMSDK_EXPORT void vmsdk_uninstall_log_sink(const spdlog::sink_ptr& sink);
