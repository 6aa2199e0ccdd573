#pragma once
// The GUI role's logger: one line per record on standard error.
#include <string_view>

namespace telvo_gui::init {

// Installs the process-wide logger with `default_filter` unless TELVO_LOG gives one, coloured as
// TELVO_LOG_STYLE says ("auto", "always", "never"); with `with_module` each line names the
// record's module.
void init_log(std::string_view default_filter, bool with_module);

}  // namespace telvo_gui::init
