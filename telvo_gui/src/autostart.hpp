#pragma once
// The per-user desktop autostart entry of the window: enabled exactly while its file exists.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace telvo_gui::autostart {

struct AutostartEntry {
  std::string app_name;
  std::string app_path;
  std::vector<std::string> args;

  // <home>/.config/autostart/<app_name>.desktop; nothing when no home directory is known ($HOME,
  // else the password database).
  std::optional<std::filesystem::path> path() const;
  // The file's content, exactly as written.
  std::string content() const;

  bool is_enabled() const;
  // Each logs its failure and reports whether it succeeded. Without a home directory they do
  // nothing but log that.
  bool enable() const;
  bool disable() const;
};

// A path or argument as a desktop entry's Exec key needs it: as it is when it holds no blank or
// reserved character, else in double quotes with `"`, "`", `$` and `\` escaped.
std::string quote_exec_argument(const std::string& argument);

}  // namespace telvo_gui::autostart
