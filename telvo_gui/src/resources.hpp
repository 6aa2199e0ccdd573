#pragma once
// Files the window shows: the two window icons.
#include "gobject_ptr.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <string>

namespace telvo_gui::resources {

// Where "icon_white.svg" and "icon_black.svg" are installed; $TELVO_ICON_DIR points elsewhere (a
// build tree, a test).
inline constexpr const char* kIconDirectory = "/usr/share/icons/telvo_gui";
// The window's icon (and its status icon's); the connected window shows "icon_black.svg".
inline constexpr const char* kWindowIcon = "icon_white.svg";
std::filesystem::path icon_directory();

// The image in the file, or nothing (logged) when it cannot be loaded.
GObjectPtr<GdkPixbuf> get_icon(const std::string& path);

}  // namespace telvo_gui::resources
