/*
 * Switches a program's start at login on and off by writing or unlinking one small file under the
 * user's home directory. The file itself is the only state: every query and change works out its
 * path afresh from the home directory, so nothing has to be called first. Enabling builds the
 * whole text, with each part of the command line quoted separately, before writing it out.
 */
#include "autostart.hpp"

#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/common/log.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace telvo_gui::autostart {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::ui_design::main_ui");
  return l;
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  // An empty HOME counts as unset and falls through to here. The entry lives in storage that
  // getpwuid may reuse, so the directory is copied into a path before returning.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::string quote_exec_argument(const std::string& argument) {
  // Reserved by the Desktop Entry specification inside an Exec value.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument must still be quoted: it becomes "" and keeps its place on the command line
  // instead of vanishing between two blanks.
  if (!argument.empty() && argument.find_first_of(reserved) == std::string::npos) return argument;
  std::string quoted = "\"";
  for (const char c : argument) {
    // Only these four get a backslash; other reserved characters need just the quotes. So a$b
    // becomes "a\$b", while a&b becomes "a&b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::optional<std::filesystem::path> AutostartEntry::path() const {
  const auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart" / (app_name + ".desktop");
}

std::string AutostartEntry::content() const {
  std::string exec = quote_exec_argument(app_path);
  for (const auto& argument : args) exec += " " + quote_exec_argument(argument);
  // The icon by its name in the icon theme, where the install puts it.
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + app_name + "\nComment=" + app_name +
         " startup script\nExec=" + exec + "\nIcon=" + app_name + "\nStartupNotify=false\nTerminal=false\n";
}

bool AutostartEntry::is_enabled() const {
  const auto file = path();
  // With an error code exists does not throw, so a path that cannot be examined reads as not
  // enabled.
  std::error_code ignored;
  return file && std::filesystem::exists(*file, ignored);
}

bool AutostartEntry::enable() const {
  const auto file = path();
  if (!file) {
    logger().error("autostart: no home directory known");
    return false;
  }
  const auto directory = file->parent_path();
  // ~/.config is private by the desktop's own rule; a new account may not have it yet.
  for (const auto& [made, mode] : {std::pair{directory.parent_path(), 0700}, std::pair{directory, 0777}}) {
    // mkdir makes one level only, hence parent before child. A directory that already exists is
    // accepted and keeps its mode.
    if (::mkdir(made.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      logger().error("autostart: cannot make {}: {}", made.string(), std::strerror(errno));
      return false;
    }
  }
  // Truncating lets a repeated enable replace a longer old entry without leaving its tail behind.
  telvo_protocol::Fd fd(::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    logger().error("autostart: cannot write {}: {}", file->string(), std::strerror(errno));
    return false;
  }
  const std::string text = content();
  std::size_t written = 0;
  // write may take only part of the text, so each pass resumes after the bytes already accepted;
  // an interrupted call is simply repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logger().error("autostart: cannot write {}: {}", file->string(), std::strerror(errno));
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // Closed here, not when dropped: a delayed write error surfaces in close's result.
  if (::close(fd.release()) != 0) {
    logger().error("autostart: cannot write {}: {}", file->string(), std::strerror(errno));
    return false;
  }
  return true;
}

bool AutostartEntry::disable() const {
  const auto file = path();
  if (!file) {
    logger().error("autostart: no home directory known");
    return false;
  }
  // A file that is already gone counts as success, so disabling twice is harmless.
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
    logger().error("autostart: cannot remove {}: {}", file->string(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace telvo_gui::autostart
