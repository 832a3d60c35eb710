// SPDX-License-Identifier: MIT
// Looking at a top-level window of another process on an X display: its
// place, its pixels, its class, and closing it the way a window manager
// would; and at one that a Wayland compositor draws into its output there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct XConnection {
  explicit XConnection(const std::string& display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  void* display;  // the Xlib Display
};

struct WindowShot {
  int x = 0, y = 0;  // the window's place on the screen
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row
  uint32_t at(int px, int py) const { return pixels[static_cast<size_t>(py) * width + px]; }
};

WindowShot shoot(XConnection& screen, unsigned long window);
// A PNG of `shot`, naming in it what drew the window (`drawn_by`, if given).
bool savePng(const WindowShot& shot, const std::string& path, const std::string& drawn_by = "");
// The shot in the PNG at `path`, and what it names as having drawn it;
// false if it cannot be read.
bool loadPng(const std::string& path, WindowShot& shot, std::string& drawn_by);
// Sends WM_DELETE_WINDOW, as the close button of a window manager does.
void askToClose(XConnection& screen, unsigned long window);
// WM_CLASS: the instance name and the class, joined by a space.
std::string windowClass(XConnection& screen, unsigned long window);

// A window on a compositor's output, with the title bar its client draws
// above it (client-side decorations, as GTK draws them on Wayland): its
// content below the title bar, in the screen's coordinates.
struct Framed {
  WindowShot content;
  int title_height = 0;
};
// Finds the one window on an output whose background is black, where the
// shadows around a window are black too. False while none is drawn.
bool findFramed(const WindowShot& output, Framed& found);

// The buttons along row `y`, by their frames, in window coordinates.
struct Span {
  int begin, end;  // [begin, end)
};
std::vector<Span> buttonsAlongRow(const WindowShot& shot, int y);
