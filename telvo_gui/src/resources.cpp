/*
 * Finds the icon directory, letting a non-empty TELVO_ICON_DIR replace the installed one, and
 * loads icon images from files.
 */
#include "resources.hpp"

#include "telvo_protocol/common/log.hpp"

#include <cstdlib>

namespace telvo_gui::resources {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::resources");
  return l;
}

}  // namespace

std::filesystem::path icon_directory() {
  const char* override_directory = std::getenv("TELVO_ICON_DIR");
  return override_directory != nullptr && *override_directory != '\0' ? override_directory : kIconDirectory;
}

GObjectPtr<GdkPixbuf> get_icon(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (image == nullptr) {
    logger().error("get icon :{}", error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return {};
  }
  // gdk_pixbuf_new_from_file hands its caller a reference, so it is adopted here; taking another
  // would keep the image alive for good.
  return GObjectPtr<GdkPixbuf>::adopt(image);
}

}  // namespace telvo_gui::resources
