/* The web engine's own cost of one more window: a bare GTK window holding a WebKitWebView with a
 * one-line page; each press of F2 in it opens a second window whose web view shares the first
 * one's (already running) web process and loads a one-line page. Nothing else. Built and run by
 * bench/windows_drawn.sh as the floor of a window of the program's own pages.
 * Usage: engine_second_window URL */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static WebKitWebView* first_view;
static const char* page;

static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  (void)widget;
  (void)data;
  if (event->keyval != GDK_KEY_F2) return FALSE;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "engine floor second");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
  gtk_window_move(GTK_WINDOW(window), 300, 200);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page);
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  page = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "engine floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  first_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(first_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(first_view, page);
  gtk_main();
  return 0;
}
