/* The benchmark's baseline: a bare GTK 3 window, 1440x900 and centred, with two WebKitGTK 4.1
 * views, a 36-pixel bar view on top (a small inline page) and the main view below it loading
 * the address given, each in a web process of its own. Software rendering (hardware
 * acceleration "never"), as the shell picks it on a machine without a GPU.
 *
 *     bare_window URL
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char bar_page[] =
    "<!doctype html><html><body style=\"margin:0;background:#15120E;color:#E9E2D2;"
    "font:13px system-ui;height:36px;display:flex;align-items:center;padding:0 12px\">"
    "bare window</body></html>";

static GtkWidget* view_with(WebKitSettings* settings) {
  return GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, NULL));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: bare_window URL\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* bar = view_with(settings);
  GtkWidget* main_view = view_with(settings);
  gtk_widget_set_size_request(bar, -1, 36);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), main_view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  webkit_web_view_load_html(WEBKIT_WEB_VIEW(bar), bar_page, "about:blank");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(main_view), argv[1]);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(main_view);
  gtk_main();
  return 0;
}
