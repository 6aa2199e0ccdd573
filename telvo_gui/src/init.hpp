#pragma once
// The logger of the window and the daemon: one line per record on standard error, filtered per
// module, the engine library's records among them.
//
//   TELVO_LOG        the filter: comma-separated directives, each a level ("error", "warn",
//                    "info", "debug", "trace", "off") or module=level; unset: the default filter
//   TELVO_LOG_STYLE  "auto" (colour when standard error is a terminal; the default), "always",
//                    "never"
// Where standard error is the journal's stream (under systemd), each line carries its priority
// for the journal instead of a timestamp and colour.
#include <spdlog/common.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvo_gui::init {

inline constexpr const char* kFilterVariable = "TELVO_LOG";
inline constexpr const char* kStyleVariable = "TELVO_LOG_STYLE";

// Which records pass: the most specific module directive that matches a record's module (a
// directive names the module itself or one of its parents, as "a::b" is the parent of
// "a::b::c"), else the level without a module. Directives that cannot be read are left out.
struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::off;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;

  static Filter parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view module) const;
  // The most verbose level any directive lets through.
  spdlog::level::level_enum most_verbose() const;
};

enum class Style { Auto, Always, Never };
// Unreadable or unset: Auto.
Style parse_style(const char* text);

// "2026/12/16 05:26:18 INFO [telvo_gui::init] message\n", the level word bold in its colour when
// `colour`; without `with_module` the bracketed module is left out. An empty module is
// "<unnamed>".
std::string format_line(const std::tm& local_time, spdlog::level::level_enum level, std::string_view module,
                        std::string_view message, bool with_module, bool colour);

// The same record for the journal's stream: its priority as the stream protocol's "<N>" prefix
// (error 3, critical 2, warn 4, info 6, debug and trace 7) and no timestamp, which the journal
// keeps of its own: "<3>ERROR [telvo_gui::init] message\n".
std::string format_journal_line(spdlog::level::level_enum level, std::string_view module, std::string_view message,
                                bool with_module);

// Whether `fd` is the stream systemd connected to the journal: $JOURNAL_STREAM ("device:inode")
// names it, as `journal_stream` here does.
bool is_journal_stream(int fd, const char* journal_stream);

// How the lines reach standard error. The window writes each line as it is logged. The daemon's
// lines come from the SDK's tunnel engine too, which must never wait on a stalled reader (the
// journal): they are queued for a thread of their own, and what does not fit is dropped.
enum class Delivery { Direct, Queued };

// Adds `sink` to the executable's loggers and to those of the engine library, which keeps a
// copy of the logging facade of its own: one sink for both, so the engine's records share the
// executable's filter, line format and queue.
void install_sink(spdlog::sink_ptr sink, spdlog::level::level_enum level);
void uninstall_sink(const spdlog::sink_ptr& sink);

// Installs the process-wide logger (once; a second call changes nothing) through install_sink and
// logs at debug level that it did.
void init_log(std::string_view default_filter, bool with_module, Delivery delivery = Delivery::Direct);

// Waits at most `timeout` for queued lines to be written; true when none is left. For the end of a
// process that leaves without its exit handlers.
bool drain_log(std::chrono::milliseconds timeout);

}  // namespace telvo_gui::init
