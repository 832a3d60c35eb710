// SPDX-License-Identifier: MIT
#include "screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <stdexcept>

// Turns windows and PNG files into the same form, rows of 0xRRGGBB pixels from the top left, so
// that a shot of the screen, a stored picture and a part cut out of either can be handled alike.
// The X functions borrow the connection, which has to outlive their calls. The two searches at the
// end work on pixels alone: one finds a framed window in a compositor's output, the other the
// buttons along one row.
XConnection::XConnection(const std::string& name) : display(XOpenDisplay(name.c_str())) {
  if (display == nullptr) throw std::runtime_error("cannot open display " + name);
}

// A constructor that threw never leads here, so the display is not null.
XConnection::~XConnection() { XCloseDisplay(static_cast<Display*>(display)); }

WindowShot shoot(XConnection& screen, unsigned long window) {
  auto* display = static_cast<Display*>(screen.display);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes))
    throw std::runtime_error("no such window");
  WindowShot shot;
  Window child;
  // The attributes' own x and y are relative to the parent, which may be a window manager's frame;
  // translating the window's origin gives its place on the root.
  XTranslateCoordinates(display, window, attributes.root, 0, 0, &shot.x, &shot.y, &child);
  shot.width = attributes.width;
  shot.height = attributes.height;
  // XGetImage wants the window viewable and wholly on the screen; otherwise the X server answers
  // with an error.
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(shot.width),
                            static_cast<unsigned>(shot.height), AllPlanes, ZPixmap);
  if (image == nullptr) throw std::runtime_error("cannot read the window's pixels");
  shot.pixels.reserve(static_cast<size_t>(shot.width) * static_cast<size_t>(shot.height));
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x)
      shot.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xffffff));
  XDestroyImage(image);
  return shot;
}

// The prefix is gdk-pixbuf's way of naming a PNG text chunk, the same for reading and for writing.
static const char* const drawn_by_key = "tEXt::Software";

// On failure neither `shot` nor `drawn_by` is touched. A file without the text chunk loads all the
// same, with `drawn_by` empty.
bool loadPng(const std::string& path, WindowShot& shot, std::string& drawn_by) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (pixbuf == nullptr) return false;
  const char* software = gdk_pixbuf_get_option(pixbuf, drawn_by_key);
  drawn_by = software != nullptr ? software : "";
  shot = WindowShot{};
  shot.width = gdk_pixbuf_get_width(pixbuf);
  shot.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
  shot.pixels.resize(static_cast<size_t>(shot.width) * shot.height);
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      // Rows may be padded and a pixel may have a fourth byte for alpha, so the step comes from
      // the stride and the channel count. Bytes 12, 34, 56 (hex) become 0x123456.
      const guchar* pixel = rows + y * stride + x * channels;
      shot.pixels[static_cast<size_t>(y) * shot.width + x] =
          (uint32_t{pixel[0]} << 16) | (uint32_t{pixel[1]} << 8) | pixel[2];
    }
  g_object_unref(pixbuf);
  return true;
}

bool savePng(const WindowShot& shot, const std::string& path, const std::string& drawn_by) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, shot.width, shot.height);
  guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const uint32_t rgb = shot.at(x, y);
      guchar* pixel = rows + y * stride + x * 3;
      pixel[0] = static_cast<guchar>(rgb >> 16);
      pixel[1] = static_cast<guchar>(rgb >> 8);
      pixel[2] = static_cast<guchar>(rgb);
    }
  // The trailing nullptr ends the list of key and value pairs; an empty `drawn_by` writes no text
  // chunk.
  const bool saved = drawn_by.empty()
                         ? gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr)
                         : gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, drawn_by_key,
                                           drawn_by.c_str(), nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// Sends the message a window manager sends for its close button, so the client decides what
// follows and may still be running on return.
void askToClose(XConnection& screen, unsigned long window) {
  auto* display = static_cast<Display*>(screen.display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // No reply is awaited, so without the flush the event could stay in Xlib's buffer.
  XFlush(display);
}

// The instance name, a space and the class name, or an empty string where the window has no
// WM_CLASS.
std::string windowClass(XConnection& screen, unsigned long window) {
  XClassHint hint{};
  if (!XGetClassHint(static_cast<Display*>(screen.display), window, &hint)) return "";
  const std::string both = std::string(hint.res_name) + " " + hint.res_class;
  XFree(hint.res_name);
  XFree(hint.res_class);
  return both;
}

// Looks for the rows and then the columns with enough lit pixels, which bound the frame, and
// splits title bar from content. `found` is written once all checks have passed.
bool findFramed(const WindowShot& output, Framed& found) {
  // A row or a column of the window holds far more lit pixels than the
  // pointer, which the compositor draws too, could light.
  constexpr int least = 40;
  auto lit = [&](int x, int y) { return output.at(x, y) != 0; };
  int top = -1, bottom = -1;
  for (int y = 0; y < output.height; ++y) {
    int count = 0;
    for (int x = 0; x < output.width; ++x) count += lit(x, y);
    if (count < least) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  if (top < 0) return false;
  int left = -1, right = -1;
  for (int x = 0; x < output.width; ++x) {
    int count = 0;
    // Counted between `top` and `bottom` alone, so lit pixels above or below the window add
    // nothing.
    for (int y = top; y <= bottom; ++y) count += lit(x, y);
    if (count < least) continue;
    if (left < 0) left = x;
    right = x;
  }
  // The content is the window's background up from its bottom edge, to the
  // title bar's lower border.
  const uint32_t background = output.at(left, bottom);
  // With the frame in rows 10 to 109 and the title bar's border in row 39, the climb stops at 40:
  // content 70 rows high, title 30.
  int content_top = bottom;
  while (content_top > top && output.at(left, content_top - 1) == background) --content_top;
  // The background ran up to the top edge, so there is no title bar to tell apart.
  if (content_top == top) return false;

  WindowShot& content = found.content;
  content.x = output.x + left;
  content.y = output.y + content_top;
  content.width = right + 1 - left;
  content.height = bottom + 1 - content_top;
  content.pixels.clear();
  for (int y = content_top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) content.pixels.push_back(output.at(x, y));
  found.title_height = content_top - top;
  return true;
}

// A button's frame is drawn in a darker line than anything else in the row
// (the background, the buttons' faces and their soft shadows), so each button
// shows as a pair of dark edges.
std::vector<Span> buttonsAlongRow(const WindowShot& shot, int y) {
  std::vector<Span> edges;
  for (int x = 0; x < shot.width; ++x) {
    const uint32_t rgb = shot.at(x, y);
    const bool dark =
        ((rgb >> 16) & 0xff) < 0xe0 && ((rgb >> 8) & 0xff) < 0xe0 && (rgb & 0xff) < 0xe0;
    if (!dark) continue;
    // Spans are half open, so a dark pixel at `end` touches the last span and widens it. Dark
    // pixels 10, 11, 50 and 51 give {10, 12} and {50, 52}, and from these the button {10, 52}.
    if (!edges.empty() && edges.back().end == x)
      edges.back().end = x + 1;
    else
      edges.push_back({x, x + 1});
  }
  std::vector<Span> buttons;
  // An odd number of edges cannot be paired, and the result is empty rather than a guess.
  if (edges.size() % 2 != 0) return buttons;
  for (size_t i = 0; i < edges.size(); i += 2)
    buttons.push_back({edges[i].begin, edges[i + 1].end});
  return buttons;
}
