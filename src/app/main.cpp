// SPDX-License-Identifier: MIT
// Velmora: one window, three buttons. Each click runs its handler on this
// thread; the window waits until the handler returns.
#include <gtk/gtk.h>

#include "gen_noise.h"
#include "playback.h"

int main(int argc, char* argv[]) {
  // Desktop shells tie a window to its launcher by its names: the Wayland
  // app_id and the X instance name are the launcher's id (set before
  // gtk_init, so that --name still wins), the X class is the launcher's
  // StartupWMClass (after it, since gtk_init derives a class of its own).
  g_set_prgname("org.velmora.velmora");
  gtk_init(&argc, &argv);
  gdk_set_program_class("Velmora");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velmora");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_container_set_border_width(GTK_CONTAINER(window), 10);

  GtkWidget* gen_noise = gtk_button_new_with_label("GenNoise");
  GtkWidget* play = gtk_button_new_with_label("PLAY");
  GtkWidget* stop = gtk_button_new_with_label("STOP");

  g_signal_connect(gen_noise, "clicked", G_CALLBACK(genPinkNoise), nullptr);
  g_signal_connect(play, "clicked", G_CALLBACK(play_wave_file_o), nullptr);
  // STOP is shown and does nothing.

  // Closing the window ends the program; nothing outlives the window.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
  gtk_box_pack_start(GTK_BOX(box), gen_noise, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), play, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), stop, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  gtk_widget_show(box);
  gtk_widget_show(gen_noise);
  gtk_widget_show(play);
  gtk_widget_show(stop);
  gtk_widget_show(window);

  gtk_main();
  return 0;
}
