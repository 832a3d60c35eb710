// SPDX-License-Identifier: MIT
#include "gen_noise.h"

#include "noise_file.h"
#include "synthesis.h"

// Fills the shared lfa_pink_noise first, because writeNoiseFile() stores what that array holds.
int genNoiseFile() {
  synthPinkNoise();
  return writeNoiseFile();
}
