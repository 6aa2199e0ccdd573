/*
 * Builds the process's log sink, which filters records by module and writes each one as a line on
 * standard error, in terminal form or with a journal priority. init_log reads the environment
 * once, fixes filter, colour and format for the life of the process, and registers the sink with
 * the executable's loggers and the engine library's. From then on each record goes through
 * sink_it_, which asks the filter, formats the line and passes it to write. g_queued_stderr ties
 * the two ends together: init_log sets it for queued delivery, and drain_log polls it before the
 * process leaves.
 */
#include "init.hpp"

#include "telvo_protocol/common/enum_text.hpp"
#include "telvo_protocol/common/line_writer.hpp"
#include "telvo_protocol/common/log.hpp"
#include "vmsdk_log.hpp"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace telvo_gui::init {
namespace {

// The casts to unsigned char keep std::isspace defined for bytes above 127, as in UTF-8 text. The
// result is a view into the caller's text, empty when the text is all spaces.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Case and outer spaces do not matter, so " Warn " gives warn. Any word beyond these six gives
// nullopt, which Filter::parse uses to tell a bare module name from a level.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(trim(text));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool is_module_path(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

std::string_view level_word(spdlog::level::level_enum level) {
  // In spdlog's order: trace, debug, info, warn, err, critical, off.
  static constexpr auto kWords =
      std::to_array<std::string_view>({"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR", "ERROR"});
  return telvo_protocol::enum_text::text<spdlog::level::n_levels>(kWords, level, "ERROR");
}

std::string_view level_colour(spdlog::level::level_enum level) {
  // Black, cyan, green, yellow, then red for err, critical and off.
  static constexpr auto kColours = std::to_array<std::string_view>(
      {"\x1b[1;30m", "\x1b[1;36m", "\x1b[1;32m", "\x1b[1;33m", "\x1b[1;31m", "\x1b[1;31m", "\x1b[1;31m"});
  return telvo_protocol::enum_text::text<spdlog::level::n_levels>(kColours, level, "\x1b[1;31m");
}

// The daemon's queue for standard error, made at the logger's set-up and never destroyed (the end
// of the process must not wait on a reader of standard error); none for the window.
telvo_protocol::output::LineWriter* g_queued_stderr = nullptr;

// Room for a burst of a few thousand lines (a thousand windows' Inits in a row) before any is
// dropped; a reader that keeps up never loses one.
constexpr std::size_t kQueuedLines = 16384;

// Writes each record that the filter lets through as one line on standard error, itself or
// through `queue`.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StderrSink(Filter filter, bool with_module, bool colour, bool journal, telvo_protocol::output::LineWriter* queue)
      : filter_(std::move(filter)), with_module_(with_module), colour_(colour), journal_(journal), queue_(queue) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view module(msg.logger_name.data(), msg.logger_name.size());
    // spdlog's levels grow with severity, so a record numbered below its module's level is dropped
    // here, before any formatting is done.
    if (msg.level < filter_.level_for(module)) return;
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (journal_) {
      write(format_journal_line(msg.level, module, payload, with_module_));
      return;
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(msg.time);
    std::tm local{};
    ::localtime_r(&now, &local);
    write(format_line(local, msg.level, module, payload, with_module_, colour_));
  }
  void write(const std::string& line) {
    if (queue_ != nullptr) {
      (void)queue_->offer(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  void flush_() override {
    // Queued lines bypass stdio, so there is nothing to flush for them; drain_log is what waits
    // for those.
    if (queue_ == nullptr) std::fflush(stderr);
  }

 private:
  Filter filter_;
  bool with_module_;
  bool colour_;
  bool journal_;
  // Borrowed, and null for direct writes. The writer is never deleted, so the pointer stays good
  // however long the loggers keep the sink.
  telvo_protocol::output::LineWriter* queue_;
};

}  // namespace

// For "info,a::b=debug" (15 characters) the first comma is at 4, so "info" sets the default level
// and start becomes 5. No further comma is found, so the end is clamped to 15, "a::b=debug" adds a
// module entry, and start becomes 16, which ends the loop. Empty text makes one pass with an empty
// directive and leaves the default level at off.
Filter Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view directive = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // The level is tried first, so a bare "debug" is never taken as a module. A later bare level
      // replaces an earlier one, while a bare module name lets everything from that module
      // through.
      if (const auto level = parse_level(directive)) {
        filter.default_level = *level;
      } else if (is_module_path(directive)) {
        filter.modules.emplace_back(std::string(directive), spdlog::level::trace);
      }
      continue;
    }
    const std::string_view module = trim(directive.substr(0, equals));
    const auto level = parse_level(directive.substr(equals + 1));
    // The split is at the first '=', so "a=b=debug" leaves "b=debug" as the level, which does not
    // parse, and the directive is skipped without affecting the others.
    if (!level || !is_module_path(module)) continue;
    filter.modules.emplace_back(std::string(module), *level);
  }
  return filter;
}

// With a=warn and a::b=debug, the module "a::b::c" matches both; the name lengths 1 and 4 make
// debug win, in whichever order they were written. The rest after the name must start with "::",
// so "a::bc" matches only a.
spdlog::level::level_enum Filter::level_for(std::string_view module) const {
  std::size_t best = 0;
  auto level = default_level;
  bool found = false;
  for (const auto& [name, directive_level] : modules) {
    const bool matches = module == name || (module.starts_with(name) && module.substr(name.size()).starts_with("::"));
    // The later of two equal directives wins, as it would when written again further on.
    if (matches && (!found || name.size() >= best)) {
      best = name.size();
      level = directive_level;
      found = true;
    }
  }
  return level;
}

// The minimum is the most verbose because trace is the lowest number and off the highest. The
// loggers must be open to this level, or they would drop records before the sink could apply its
// filter per module: default info with a=debug gives debug.
spdlog::level::level_enum Filter::most_verbose() const {
  auto level = default_level;
  for (const auto& entry : modules) level = std::min(level, entry.second);
  return level;
}

// The comparison is case-sensitive after trimming, so "Always" falls back to Auto.
Style parse_style(const char* text) {
  if (text == nullptr) return Style::Auto;
  const std::string_view value = trim(text);
  if (value == "always") return Style::Always;
  if (value == "never") return Style::Never;
  return Style::Auto;
}

std::string format_line(const std::tm& local_time, spdlog::level::level_enum level, std::string_view module,
                        std::string_view message, bool with_module, bool colour) {
  // A four-digit year makes 19 characters, such as "2026/12/16 05:26:18", well within the buffer.
  // strftime returns the length without the terminator, which is what the string needs.
  char time_text[32];
  const std::size_t length = std::strftime(time_text, sizeof time_text, "%Y/%m/%d %H:%M:%S", &local_time);
  std::string line(time_text, length);
  line += ' ';
  if (colour) line += level_colour(level);
  line += level_word(level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (with_module) {
    line += '[';
    line += module.empty() ? std::string_view("<unnamed>") : module;
    line += "] ";
  }
  line += message;
  line += '\n';
  return line;
}

std::string format_journal_line(spdlog::level::level_enum level, std::string_view module, std::string_view message,
                                bool with_module) {
  // Indexed by the numeric level: warn is 3, which picks '4', so the line starts "<4>WARN ". The
  // bounds check below gives '7' to a value outside the table.
  static constexpr std::array<char, spdlog::level::n_levels> kPriorities = {'7', '7', '6', '4', '3', '2', '7'};
  const auto index = static_cast<std::size_t>(level);
  std::string line = "<";
  line += index < kPriorities.size() ? kPriorities[index] : '7';
  line += '>';
  line += level_word(level);
  line += ' ';
  if (with_module) {
    line += '[';
    line += module.empty() ? std::string_view("<unnamed>") : module;
    line += "] ";
  }
  // A line feed inside the message would start a journal entry of its own, at the default
  // priority.
  for (const char c : message) line += c == '\n' ? ' ' : c;
  line += '\n';
  return line;
}

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto parse = [](std::string_view digits, unsigned long long& out) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // from_chars stops at the first character that is not a digit, so comparing the end rejects
    // "12a" and the like.
    return error == std::errc{} && end == digits.data() + digits.size() && !digits.empty();
  };
  if (!parse(text.substr(0, colon), device) || !parse(text.substr(colon + 1), inode)) return false;
  struct stat status{};
  // The variable is inherited by child processes even when their standard error was redirected.
  // Only a match of both device and inode shows that this descriptor is still the journal's
  // stream.
  if (::fstat(fd, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

void install_sink(spdlog::sink_ptr sink, spdlog::level::level_enum level) {
  telvo_protocol::log::install(sink, level);
  vmsdk_install_log_sink(std::move(sink), level);
}

void uninstall_sink(const spdlog::sink_ptr& sink) {
  vmsdk_uninstall_log_sink(sink);
  telvo_protocol::log::uninstall(sink);
}

void init_log(std::string_view default_filter, bool with_module, Delivery delivery) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (delivery == Delivery::Queued) {
      // Made before the sink, which takes a copy of this pointer when it is constructed.
      g_queued_stderr = new telvo_protocol::output::LineWriter(STDERR_FILENO, kQueuedLines);
    }
    const char* filter_text = std::getenv(kFilterVariable);
    // The default applies only when the variable is unset; one set to an empty text still replaces
    // it, and parses to a filter at off.
    Filter filter = Filter::parse(filter_text != nullptr ? std::string_view(filter_text) : default_filter);
    const Style style = parse_style(std::getenv(kStyleVariable));
    const bool colour = style == Style::Always || (style == Style::Auto && ::isatty(STDERR_FILENO) == 1);
    const bool journal = is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    // Must be read before the filter is moved into the sink by the next statement.
    const auto level = filter.most_verbose();
    install_sink(std::make_shared<StderrSink>(std::move(filter), with_module, colour && !journal, journal,
                                              g_queued_stderr),
                 level);
  });
  telvo_protocol::log::target("telvo_gui::init").debug("logger set up");
}

// Polls every 5 ms on the steady clock, so a change of the system time cannot stretch or cut the
// wait. The queue is looked at before the deadline, so even a zero timeout returns true when
// nothing is pending. With direct delivery there is no queue and the answer is true at once.
bool drain_log(std::chrono::milliseconds timeout) {
  const auto* writer = g_queued_stderr;
  if (writer == nullptr) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (writer->pending() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace telvo_gui::init
