// SPDX-License-Identifier: MIT
// The buttons' click handlers. Each runs its work to its end on this thread,
// the window waiting meanwhile.
#pragma once

#include <gtk/gtk.h>

// GenNoise: a fresh noise file. Returns 0 or gen_failed.
int genPinkNoise(GtkWidget* widget, gpointer user_data);

// PLAY: the noise file, played once on the default output. Returns 0 or
// one of PLAY's codes.
int play_wave_file_o(GtkWidget* widget, gpointer user_data);
