// SPDX-License-Identifier: MIT
// The GenNoise button's click handler.
#pragma once

#include <gtk/gtk.h>

// A fresh synthesis seeded with the time, then writeNoiseFile(). Returns 0 or
// gen_failed.
int genPinkNoise(GtkWidget* widget, gpointer user_data);
