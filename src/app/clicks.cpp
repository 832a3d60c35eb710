// SPDX-License-Identifier: MIT
#include "clicks.h"

#include "gen_noise.h"
#include "playback.h"

int genPinkNoise(GtkWidget* widget, gpointer user_data) {
  (void)widget;
  (void)user_data;
  return genNoiseFile();
}

int play_wave_file_o(GtkWidget* widget, gpointer user_data) {
  (void)widget;
  (void)user_data;
  return play_noise_file();
}
