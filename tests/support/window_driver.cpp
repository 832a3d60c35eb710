// SPDX-License-Identifier: MIT
#include "window_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

// Along a row near the top of the buttons, clear of their labels.
static constexpr int button_row = 20;

WindowDriver::WindowDriver(Backend backend, int scale) : backend_(backend), scale_(scale) {}

WindowDriver::~WindowDriver() { kill(); }

Environment WindowDriver::environment() const {
  Environment variables = {{"DISPLAY", x_.display}};
  for (const auto& variable : backendEnvironment()) variables.push_back(variable);
  if (scale_ != 1) variables.emplace_back("GDK_SCALE", std::to_string(scale_));
  return variables;
}

void WindowDriver::open(const Launch& launch) {
  kill();
  launch_ = launch;
  ASSERT_NO_FATAL_FAILURE(prepare());
  SpawnOptions options = SpawnOptions().with(environment());
  options.cwd = launch.cwd;
  for (const auto& variable : launch.environment) options.env.push_back(variable);
  program_ = spawn({launch.executable}, options);
  ASSERT_TRUE(findWindow()) << "the window never appeared";
  // Mapped is not yet drawn: wait for the three buttons to show.
  for (auto waited = 0ms; waited < 20s; waited += 100ms) {
    shot_ = look();
    buttons_ = buttonsAlongRow(shot_, button_row * scale_);
    if (buttons_.size() == 3) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(buttons_.size(), 3u) << "the window never showed its three buttons";
}

void WindowDriver::xdotool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "xdotool");
  int status = -1;
  runCommand(arguments, &status, SpawnOptions().with(environment()));
  ASSERT_EQ(status, 0);
}

void WindowDriver::movePointer(int x, int y) {
  xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
  pointer_x_ = x;
  pointer_y_ = y;
}

void WindowDriver::movePointerOutside() {
  movePointer(Compositor::width + 20, Compositor::height + 20);
}

// A button lights up once the toolkit knows the pointer is over it; GTK
// clicks on the release. Weston now and then misses the pointer coming
// into its output, and then follows none of its moves (its own pointer
// stays in the corner): while nothing shows, the pointer goes out and
// comes back, as a user's hand would.
bool WindowDriver::clickAt(int x, int y, const std::function<bool()>& shows) {
  // A second click where the pointer already is: it goes to the window's
  // corner, inside the border and clear of every button, and comes back,
  // so that the button lights up anew for this click rather than showing
  // at once that it was lit for the last one.
  if (x == pointer_x_ && y == pointer_y_) movePointer(shot_.x + 2, shot_.y + 2);
  bool shown = false;
  for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
    if (attempt > 0) movePointerOutside();
    movePointer(x, y);
    for (auto waited = 0ms; waited < 2s && !(shown = shows()); waited += 20ms)
      std::this_thread::sleep_for(20ms);
  }
  if (shown) xdotool({"mousedown", "1", "sleep", "0.05", "mouseup", "1"});
  return shown;
}

bool WindowDriver::lookChanged(const Span& button) {
  const WindowShot now = look();
  if (now.x != shot_.x || now.y != shot_.y || now.width != shot_.width ||
      now.height != shot_.height)
    return false;
  const int row = shot_.y + button_row * scale_, inside = 3 * scale_;
  return differs(shot_, now, shot_.x + button.begin + inside, row, shot_.x + button.end - inside,
                 row + 1);
}

bool WindowDriver::differs(const WindowShot& before, const WindowShot& now, int left, int top,
                           int right, int bottom) {
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x)
      if (now.at(x - now.x, y - now.y) != before.at(x - before.x, y - before.y)) return true;
  return false;
}

void WindowDriver::click(Button button) {
  const auto index = static_cast<size_t>(button);
  ASSERT_LT(index, buttons_.size());
  const Span& span = buttons_[index];
  if (!clickAt(shot_.x + (span.begin + span.end) / 2, shot_.y + shot_.height / 2,
               [&] { return lookChanged(span); })) {
    const WindowShot now = look();
    FAIL() << "button " << index << " never lit up under the pointer; the window was at " << shot_.x
           << "," << shot_.y << " " << shot_.width << "x" << shot_.height << ", now at " << now.x
           << "," << now.y << " " << now.width << "x" << now.height;
  }
}

void WindowDriver::clickWhileItWaits(Button button) {
  const auto index = static_cast<size_t>(button);
  ASSERT_LT(index, buttons_.size());
  const Span& span = buttons_[index];
  const int x = shot_.x + (span.begin + span.end) / 2, y = shot_.y + shot_.height / 2;
  // xdotool's wait for a move would wait for ever where the pointer is.
  if (x != pointer_x_ || y != pointer_y_) movePointer(x, y);
  xdotool({"mousedown", "1", "sleep", "0.05", "mouseup", "1"});
}

void WindowDriver::typeKeys(const std::vector<std::string>& keys) {
  ASSERT_NO_FATAL_FAILURE(focusForKeys());
  std::vector<std::string> arguments = {"key", "--delay", "50"};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  xdotool(arguments);
}

namespace {

// The program's own top-level X window, decorated by no window manager: a
// window manager's close button sends WM_DELETE_WINDOW, and the title and
// WM_CLASS are the window's own properties.
class X11Driver : public WindowDriver {
 public:
  explicit X11Driver(int scale) : WindowDriver(Backend::x11, scale) {}

  void close() override { askToClose(screen_, window_); }

  std::string title() override {
    std::string name = runCommand({"xdotool", "getwindowname", std::to_string(window_)}, nullptr,
                                  SpawnOptions().with(environment()));
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }

  ShellNames shellNames() override {
    const std::string names = windowClass(screen_, window_);
    const size_t space = names.find(' ');
    if (space == std::string::npos) return {names, ""};
    return {names.substr(0, space), names.substr(space + 1)};
  }

 protected:
  // X puts the pointer in the middle of the screen, where the window
  // opens: out of its way, so that no button is lit when it first shows.
  void prepare() override { movePointerOutside(); }

  bool findWindow() override {
    const std::string found = runCommand(
        {"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Velmora$"},
        nullptr, SpawnOptions().with(environment()));
    if (found.empty()) return false;
    window_ = std::stoul(found);
    return true;
  }

  WindowShot look() override { return shoot(screen_, window_); }

  // Keys go to the window that has the X input focus.
  void focusForKeys() override { xdotool({"windowfocus", "--sync", std::to_string(window_)}); }

  Environment backendEnvironment() const override { return {{"GDK_BACKEND", "x11"}}; }
};

// The program's window inside weston's output, which is the X window the
// driver looks at; GTK draws the window's title bar and its close button
// itself.
class WaylandDriver : public WindowDriver {
 public:
  explicit WaylandDriver(int scale)
      : WindowDriver(Backend::wayland, scale), compositor_(x_.display) {}
  // The program goes before the compositor it draws on.
  ~WaylandDriver() override { kill(); }

  // With the title bar's own close button, at its right end, once it
  // lights up.
  void close() override {
    const int x = shot_.x + shot_.width - title_height_ / 2, y = shot_.y - title_height_ / 2;
    const WindowShot before = shoot(screen_, window_);
    const auto lit = [&] {
      return differs(before, shoot(screen_, window_), x - 3, y - 3, x + 4, y + 4);
    };
    ASSERT_TRUE(clickAt(x, y, lit)) << "the close button never lit up under the pointer";
  }

  // As weston's shell has it, in its scene graph.
  std::string title() override {
    const std::string graph = compositor_.sceneGraph();
    std::smatch found;
    if (!std::regex_search(graph, found, std::regex("top-level window '([^']*)' of"))) {
      ADD_FAILURE() << "no top-level window in weston's scene graph:\n" << graph;
      return "";
    }
    return found[1];
  }

  // The app_id is what the program asks of the shell for its window, in the
  // protocol's own requests (xdg_toplevel.set_title and set_app_id on the
  // same toplevel), which libwayland logs as it sends them under
  // WAYLAND_DEBUG: so the program is started once more, with them logged.
  // (Debian 12's libwayland names the toplevel xdg_toplevel@N there, newer
  // ones #N.)
  ShellNames shellNames() override {
    kill();
    const TempDir logs;
    const std::string log = logs.path + "/requests";
    SpawnOptions options = SpawnOptions().with(environment());
    options.cwd = launch_.cwd;
    for (const auto& variable : launch_.environment) options.env.push_back(variable);
    options.env.emplace_back("WAYLAND_DEBUG", "client");
    options.stderrTo(log);
    program_ = spawn({launch_.executable}, options);
    const std::regex request(R"re(xdg_toplevel\W(\d+)\.set_(title|app_id)\("([^"]*)"\))re");
    std::string app_id, requests;
    for (auto waited = 0ms; waited < 30s && app_id.empty(); waited += 100ms) {
      std::this_thread::sleep_for(100ms);
      requests = readFile(log);
      std::map<std::string, std::string> title_of, app_id_of;
      for (std::sregex_iterator it(requests.begin(), requests.end(), request), end; it != end; ++it)
        ((*it)[2] == "title" ? title_of : app_id_of)[(*it)[1]] = (*it)[3];
      for (const auto& [toplevel, title] : title_of)
        if (title == "Velmora" && app_id_of.count(toplevel)) app_id = app_id_of[toplevel];
    }
    if (app_id.empty()) ADD_FAILURE() << "no app_id for a window 'Velmora' in:\n" << requests;
    return {app_id, ""};
  }

 protected:
  // Weston follows the pointer once it has come in from outside, and draws
  // it where it last was: in the output's corner, clear of any window. It
  // has the keyboard before the window opens, as a desktop has, so that it
  // gives the keys to the window from the start; keys typed later go to
  // the output, which passes them to the window it has made active.
  void prepare() override {
    const std::string output = runCommand({"timeout", "30", "xdotool", "search", "--sync",
                                           "--onlyvisible", "--class", "^Weston Compositor$"},
                                          nullptr, SpawnOptions().with(environment()));
    ASSERT_FALSE(output.empty()) << "the compositor's output never appeared";
    window_ = std::stoul(output);
    movePointerOutside();
    xdotool({"mousemove", "--sync", std::to_string(Compositor::width - 1),
             std::to_string(Compositor::height - 1), "windowfocus", "--sync",
             std::to_string(window_)});
    pointer_x_ = Compositor::width - 1;
    pointer_y_ = Compositor::height - 1;
  }

  bool findWindow() override { return true; }

  // Below the title bar.
  WindowShot look() override {
    Framed framed;
    if (!findFramed(shoot(screen_, window_), framed)) return {};
    title_height_ = framed.title_height;
    return framed.content;
  }

  Environment backendEnvironment() const override {
    return {{"GDK_BACKEND", "wayland"}, {"WAYLAND_DISPLAY", compositor_.socket}};
  }

 private:
  Compositor compositor_;
  int title_height_ = 0;  // of the title bar GTK draws
};

}  // namespace

std::unique_ptr<WindowDriver> WindowDriver::on(Backend backend, int scale) {
  if (backend == Backend::wayland) return std::make_unique<WaylandDriver>(scale);
  return std::make_unique<X11Driver>(scale);
}
