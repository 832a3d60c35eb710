// SPDX-License-Identifier: MIT
#include "gen_noise.h"

#include "noise_file.h"
#include "synthesis.h"

// Synthesis must come first: writeNoiseFile() saves whatever lfa_pink_noise then holds.
int genPinkNoise(GtkWidget* widget, gpointer user_data) {
  (void)widget;
  (void)user_data;
  synthPinkNoise();
  return writeNoiseFile();
}
