/*
 * Assembles the GTK application without running it: a menu with just a quit item, the window icon
 * and the startup settings go into one activation context, which is handed to the activate
 * handler, so no window exists until activation.
 */
#include "app.hpp"

#include "activation.hpp"
#include "resources.hpp"

namespace telvo_gui::app {

GObjectPtr<GtkApplication> make_application(const Startup& startup) {
  auto application = GObjectPtr<GtkApplication>::adopt(gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS));
  auto menu = GObjectPtr<GtkMenu>::share(GTK_MENU(gtk_menu_new()));
  GtkWidget* quit_item = activation::new_quit_item(application.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), quit_item);
  gtk_widget_show_all(quit_item);
  auto icon = resources::get_icon((resources::icon_directory() / resources::kWindowIcon).string());
  activation::ActivationContext context{startup.exe_path, startup.unit_name, startup.temp_dir,
                                       std::move(menu),    std::move(icon),   startup.autostart};
  // Must come before the move, which gives the context away.
  context.daemon_patience = startup.daemon_patience;
  activation::connect_activate(application.get(), std::move(context));
  return application;
}

}  // namespace telvo_gui::app
