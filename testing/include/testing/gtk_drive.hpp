#pragma once
// Driving a real GTK window as a user would, by the widgets' names: for the GUI tests and the
// walk-through that scripts/run takes with the product's own window.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testing_support::gtk_drive {

// The widget named `name` (the pages' dotted names) under `root`, or nullptr.
inline GtkWidget* find_named(GtkWidget* root, const char* name) {
  if (const char* own = gtk_widget_get_name(root); own != nullptr && std::strcmp(own, name) == 0) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_named(GTK_WIDGET(c->data), name);
  g_list_free(children);
  return found;
}

// The first stack under `root` (the window's pages), or nullptr.
inline GtkStack* stack_of(GtkWidget* root) {
  if (GTK_IS_STACK(root)) return GTK_STACK(root);
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkStack* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = stack_of(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The seconds on the connect button's timer ("已连接 00:01:05" is 65), or -1 for any other label.
inline long timer_seconds(const std::string& label) {
  constexpr std::string_view prefix = "已连接 ";
  if (label.rfind(prefix, 0) != 0) return -1;
  long hours = 0, minutes = 0, seconds = 0;
  if (std::sscanf(label.c_str() + prefix.size(), "%ld:%ld:%ld", &hours, &minutes, &seconds) != 3) return -1;
  return hours * 3600 + minutes * 60 + seconds;
}

// The window as the X server shows it, saved as a PNG (its directory made when missing).
inline bool screenshot(GtkWindow* window, const std::filesystem::path& file) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr) return false;
  GdkPixbuf* image =
      gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface), gdk_window_get_height(surface));
  if (image == nullptr) return false;
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  const bool saved = gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(image);
  return saved;
}

}  // namespace testing_support::gtk_drive
