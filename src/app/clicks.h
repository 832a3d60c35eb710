// SPDX-License-Identifier: MIT
// The buttons' click handlers. Each runs its work to its end on this thread,
// the window waiting meanwhile. The clicks, keys and touches made while it
// did were made on a window that did not answer: once it returns, none of
// them is acted on.
#pragma once

#include <gtk/gtk.h>

// Called once GTK is initialised: from then on, what the user did while a
// handler held the window is let go.
void watchClicks();

// GenNoise: a fresh noise file. Returns 0 or gen_failed.
int genPinkNoise(GtkWidget* widget, gpointer user_data);

// PLAY: the noise file, played once on the default output. Returns 0 or
// one of PLAY's codes.
int play_wave_file_o(GtkWidget* widget, gpointer user_data);
