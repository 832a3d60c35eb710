// SPDX-License-Identifier: MIT
// The notices the libraries under PortAudio write to stderr while PLAY
// uses them, held back unless PLAY fails.
#pragma once

// While PortAudio starts and stops, ALSA and JACK write a notice to stderr
// about every device they look at and do not find: scores of lines that
// would bury PLAY's own messages. They are held back meanwhile, and shown
// only when PLAY fails, since then they may say why. A crash meanwhile
// still reaches the terminal, with what was held: the program's fatal
// signals and a sanitizer's report (where it is built with one) put
// stderr back first.
struct held_notices {
  held_notices() { hold(); }
  ~held_notices() { release(true); }

  void hold();
  // `show`: copy what was held to the real stderr.
  void release(bool show);

  int held = -1;   // where stderr goes meanwhile
  int saved = -1;  // the real stderr
};
