/* A stand-in file manager for the window test: a small window at the given spot that
 * offers one file URI when dragged, as a file manager does for a dropped folder. With a
 * fourth argument it appends what the drag did to that file, one word a line: "begin" once the
 * drag started, "data" each time a window under the pointer asked for the URI, "accepted" or
 * "refused" as the window under the pointer answers whether it takes the drop, and "end", so
 * the test moves on when each step happened instead of after a guessed pause.
 *   orvanta-drag-source URI X Y [EVENTS-FILE] */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static const char *events_file = NULL;

static void note(const char *word) {
  if (!events_file) return;
  FILE *f = fopen(events_file, "a");
  if (!f) return;
  fprintf(f, "%s\n", word);
  fclose(f);
}

static void on_action(GdkDragContext *c, GdkDragAction action, gpointer ud) {
  (void)c; (void)ud;
  note(action ? "accepted" : "refused");
}

static void on_begin(GtkWidget *w, GdkDragContext *c, gpointer ud) {
  (void)w; (void)ud;
  g_signal_connect(c, "action-changed", G_CALLBACK(on_action), NULL);
  note("begin");
}

static void on_end(GtkWidget *w, GdkDragContext *c, gpointer ud) {
  (void)w; (void)c; (void)ud;
  note("end");
}

static void give_uri(GtkWidget *w, GdkDragContext *c, GtkSelectionData *data, guint info, guint time, gpointer uri) {
  (void)w; (void)c; (void)info; (void)time;
  gchar *uris[] = {uri, NULL};
  gtk_selection_data_set_uris(data, uris);
  note("data");
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 4 && argc != 5) return 2;
  if (argc == 5) events_file = argv[4];
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(win), 160, 120);
  gtk_window_move(GTK_WINDOW(win), atoi(argv[2]), atoi(argv[3]));
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("DRAG ME"));
  gtk_container_add(GTK_CONTAINER(win), box);
  static const GtkTargetEntry targets[] = {{"text/uri-list", 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), argv[1]);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
