// SPDX-License-Identifier: MIT
// Velmora: one window, three buttons. Each click runs its handler on this
// thread; the window waits until the handler returns.
#include <gtk/gtk.h>

#include "clicks.h"
#include "console.h"
#include "playback.h"

int main(int argc, char* argv[]) {
  // The help names the command; GTK's --name replaces this while the
  // options are read.
  g_set_prgname("velmora");

  // --version and --help answer without a display: GTK's options are read
  // here with the program's own, and the display is opened only after.
  gboolean show_version = FALSE;
  const GOptionEntry options[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &show_version, "Show the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext* context = g_option_context_new(nullptr);
  g_option_context_set_summary(context,
                               "Makes a pink-noise test signal and plays it: GenNoise writes\n"
                               "Real_pink_noise.wav in the working directory, PLAY plays it on\n"
                               "the default audio output.");
  g_option_context_add_main_entries(context, options, nullptr);
  g_option_context_add_group(context, gtk_get_option_group(FALSE));
  GError* error = nullptr;
  const gboolean parsed = g_option_context_parse(context, &argc, &argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    g_printerr("velmora: %s\nTry 'velmora --help' for the options.\n", error->message);
    g_error_free(error);
    return 2;
  }
  if (show_version) {
    say("velmora %s\n", VELMORA_VERSION);
    return 0;
  }

  // Desktop shells tie a window to its launcher by its names: the Wayland
  // app_id and the X instance name are the launcher's id (unless --name gave
  // another), the X class is the launcher's StartupWMClass (set after
  // gtk_init, which derives a class of its own).
  if (g_strcmp0(g_get_prgname(), "velmora") == 0) g_set_prgname("org.velmora.velmora");
  gtk_init(&argc, &argv);
  gdk_set_program_class("Velmora");
  watchClicks();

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

  preparePlayback();
  gtk_main();
  return 0;
}
