// SPDX-License-Identifier: MIT
// The program's window on a desktop of a test's own, used as a user uses
// it: the pointer brought onto a button and clicked, keys typed, the window
// closed, and what the screen shows of it. One driver a backend: on X, the
// test's own Xvfb, as in an X session; on Wayland, a weston compositor
// inside that X server, with DISPLAY and WAYLAND_DISPLAY both set, as in a
// Wayland session. Pointer and keys go through xdotool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "screen.h"

enum class Backend { x11, wayland };

// The window's buttons, in their order along its row.
enum class Button : size_t { gen_noise, play, stop };

// How the program is started: its working directory and the variables it
// gets beside those of the desktop.
struct Launch {
  std::string executable;
  std::string cwd;
  Environment environment;
};

// What a desktop shell ties a window to its launcher by: on X its WM_CLASS,
// the instance name and the class; on Wayland the app_id the program asked
// for the window, with no class.
struct ShellNames {
  std::string id;
  std::string wm_class;
};

class WindowDriver {
 public:
  // A desktop of that backend, with GTK drawing at `scale` (GDK_SCALE);
  // the program is not on it yet.
  static std::unique_ptr<WindowDriver> on(Backend backend, int scale = 1);
  virtual ~WindowDriver();
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  Backend backend() const { return backend_; }
  int scale() const { return scale_; }
  // What puts a program on this desktop: DISPLAY, GDK_BACKEND and the rest.
  Environment environment() const;

  // Starts the program and waits until its window shows its three buttons;
  // a program still running from before is ended first.
  void open(const Launch& launch);
  // Ends the program, if it still runs.
  void kill() { killChild(program_); }
  Child& program() { return program_; }

  // The window's content and its buttons, GenNoise, PLAY and STOP, as it
  // was when it opened.
  const WindowShot& shot() const { return shot_; }
  const std::vector<Span>& buttons() const { return buttons_; }

  // A click with the mouse on the middle of a button, pressed once the
  // button lights up under the pointer.
  void click(Button button);
  // A click on a button of a window that does not answer (a handler holds
  // it): the pointer moved onto the button and pressed, with no sign from
  // the window to wait for.
  void clickWhileItWaits(Button button);
  // Keys typed to the window, as xdotool names them ("Tab", "space").
  void typeKeys(const std::vector<std::string>& keys);
  // As a user closes a window: with the close button the desktop gives it.
  virtual void close() = 0;
  // The window's title as the desktop shows it.
  virtual std::string title() = 0;
  virtual ShellNames shellNames() = 0;

 protected:
  WindowDriver(Backend backend, int scale);

  // Before the program starts: the pointer, and on Wayland the keyboard's
  // focus, where a desktop has them when a window opens.
  virtual void prepare() = 0;
  // Once it has started: the X window the driver looks at. False if none
  // appeared.
  virtual bool findWindow() = 0;
  // The window's content as it is on the screen now; nothing while no
  // window is drawn.
  virtual WindowShot look() = 0;
  virtual void focusForKeys() {}
  virtual Environment backendEnvironment() const = 0;

  void xdotool(std::vector<std::string> arguments);
  void movePointer(int x, int y);
  // Clear of the window, and on Wayland of the compositor's output too.
  void movePointerOutside();
  // Brings the pointer to (x, y) until `shows` says the window shows it
  // there, then presses and releases. False if nothing ever showed; nothing
  // was pressed then.
  bool clickAt(int x, int y, const std::function<bool()>& shows);
  // Whether two pictures differ anywhere in [left, right) x [top, bottom),
  // in the screen's coordinates.
  static bool differs(const WindowShot& before, const WindowShot& now, int left, int top, int right,
                      int bottom);

  const Backend backend_;
  const int scale_;
  XServer x_;
  XConnection screen_{x_.display};
  Launch launch_;
  Child program_;
  unsigned long window_ = 0;  // on X the program's, on Wayland the compositor's output
  WindowShot shot_;           // the window's content, in the screen's coordinates
  std::vector<Span> buttons_;
  int pointer_x_ = -1, pointer_y_ = -1;  // where the pointer was last moved to

 private:
  // Whether a button looks other than it did when the window opened, in
  // the window's place then: lit up under the pointer, or pressed.
  bool lookChanged(const Span& button);
};
