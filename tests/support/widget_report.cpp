// SPDX-License-Identifier: MIT
// A GTK module for the window tests: loaded into the real program through
// GTK_MODULES, it writes the program's widget tree, as GTK itself holds it,
// to the file named by VELMORA_WIDGET_REPORT once the main loop runs.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

static std::string quoted(const char* text) {
  return text != nullptr ? "\"" + std::string(text) + "\"" : "(none)";
}

static void describe(GtkWidget* widget, int depth, std::string& out) {
  out.append(2 * depth, ' ');
  out += G_OBJECT_TYPE_NAME(widget);
  if (GTK_IS_WINDOW(widget)) {
    GtkWindow* window = GTK_WINDOW(widget);
    gint width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    out += " title " + quoted(gtk_window_get_title(window)) + " default " + std::to_string(width) +
           "x" + std::to_string(height);
  }
  if (GTK_IS_BUTTON(widget)) out += " label " + quoted(gtk_button_get_label(GTK_BUTTON(widget)));
  if (GTK_IS_ORIENTABLE(widget))
    out += gtk_orientable_get_orientation(GTK_ORIENTABLE(widget)) == GTK_ORIENTATION_HORIZONTAL
               ? " horizontal"
               : " vertical";
  if (GTK_IS_BOX(widget)) out += " spacing " + std::to_string(gtk_box_get_spacing(GTK_BOX(widget)));
  if (GTK_IS_CONTAINER(widget) && !GTK_IS_BUTTON(widget))
    out += " border " + std::to_string(gtk_container_get_border_width(GTK_CONTAINER(widget)));
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (parent != nullptr && GTK_IS_BOX(parent)) {
    gboolean expand = FALSE, fill = FALSE;
    guint padding = 0;
    GtkPackType pack = GTK_PACK_START;
    gtk_box_query_child_packing(GTK_BOX(parent), widget, &expand, &fill, &padding, &pack);
    out += std::string(" packed ") + (pack == GTK_PACK_START ? "start" : "end") + " expand " +
           std::to_string(expand) + " fill " + std::to_string(fill) + " padding " +
           std::to_string(padding);
  }
  out += gtk_widget_get_visible(widget) ? " shown\n" : " hidden\n";
  // A button's label is its own child; it has been told above.
  if (GTK_IS_CONTAINER(widget) && !GTK_IS_BUTTON(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next)
      describe(GTK_WIDGET(child->data), depth + 1, out);
    g_list_free(children);
  }
}

// Written under another name first, so that a reader sees all or nothing.
static gboolean report(gpointer) {
  const char* path = g_getenv("VELMORA_WIDGET_REPORT");
  if (path == nullptr) return G_SOURCE_REMOVE;
  std::string out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window != nullptr; window = window->next)
    describe(GTK_WIDGET(window->data), 0, out);
  g_list_free(windows);
  const std::string partial = std::string(path) + ".partial";
  if (FILE* file = std::fopen(partial.c_str(), "w")) {
    std::fputs(out.c_str(), file);
    if (std::fclose(file) == 0) std::rename(partial.c_str(), path);
  }
  return G_SOURCE_REMOVE;
}

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) { g_idle_add(report, nullptr); }
