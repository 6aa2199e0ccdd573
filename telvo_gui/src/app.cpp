#include "app.hpp"

#include "activation.hpp"
#include "resources.hpp"

namespace telvo_gui::app {
namespace {

void quit(GtkMenuItem*, gpointer application) {
  g_application_quit(G_APPLICATION(application));
}

}  // namespace

GObjectPtr<GtkApplication> make_application(const Startup& startup) {
  auto application = GObjectPtr<GtkApplication>::adopt(gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS));
  auto menu = GObjectPtr<GtkMenu>::share(GTK_MENU(gtk_menu_new()));
  GtkWidget* quit_item = gtk_menu_item_new_with_label("退出");
  g_signal_connect(quit_item, "activate", G_CALLBACK(quit), application.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), quit_item);
  gtk_widget_show_all(quit_item);
  auto icon = resources::get_icon((resources::icon_directory() / "icon_white.svg").string());
  activation::connect_activate(application.get(), {startup.exe_path, startup.unit_name, startup.temp_dir,
                                                   std::move(menu), std::move(icon), startup.autostart});
  return application;
}

}  // namespace telvo_gui::app
