// SPDX-License-Identifier: MIT
#include "clicks.h"

#include <chrono>
#include <cstdint>

#include "gen_noise.h"
#include "playback.h"

// Whether `event` is one of the user's clicks, key presses or touches.
static bool madeByTheUser(const GdkEvent* event) {
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
      return true;
    default:
      return false;
  }
}

// Until when, in the events' own time (milliseconds, the display's clock),
// the last handler held the window; 0 before the first.
static guint32 held_until = 0;

// Events reach the window in their order, those the user made meanwhile
// once the handler has returned; each carries the moment it was made. The
// display's clock is its own, but runs as fast as ours: a handler that began
// at its click's moment and took so long held the window until then.
static void letGoOfWhatWasDoneMeanwhile(GdkEvent* event, gpointer) {
  const guint32 at = gdk_event_get_time(event);
  if (held_until != 0 && at != GDK_CURRENT_TIME && madeByTheUser(event) &&
      static_cast<int32_t>(at - held_until) < 0)
    return;
  gtk_main_do_event(event);
}

void watchClicks() { gdk_event_handler_set(letGoOfWhatWasDoneMeanwhile, nullptr, nullptr); }

// Runs `work` for the click being handled, and notes until when it held the
// window. A click with no moment of its own (one made through the
// accessibility tree, say) leaves nothing to go by.
template <typename Work>
static int holdingTheWindow(Work work) {
  const guint32 clicked_at = gtk_get_current_event_time();
  const auto began = std::chrono::steady_clock::now();
  const int result = work();
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  if (clicked_at != GDK_CURRENT_TIME)
    held_until = clicked_at + static_cast<guint32>(held.count()) + 1;
  return result;
}

int genPinkNoise(GtkWidget* widget, gpointer user_data) {
  (void)widget;
  (void)user_data;
  return holdingTheWindow(genNoiseFile);
}

int play_wave_file_o(GtkWidget* widget, gpointer user_data) {
  (void)widget;
  (void)user_data;
  return holdingTheWindow([] { return play_noise_file(); });
}
