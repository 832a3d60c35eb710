// SPDX-License-Identifier: MIT
// The real program under its own X server, clicked as a user clicks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "capture.h"
#include "harness.h"
#include "screen.h"
#include "sound.h"
#include "synthesis.h"

using namespace std::chrono_literals;

static const std::string success_messages =
    "\ngenPinkNoise():  Done writing WAV Header! \n"
    "\ngenPinkNoise():  Done writing WAV file! \n"
    "\nReturn code 0 \n";

// Where the window can be: on X (the test's own Xvfb, as in an X session),
// or on Wayland, in a compositor inside that X server (weston), with both
// DISPLAY and WAYLAND_DISPLAY set as in a Wayland session; at GTK's scale.
enum class Backend { x11, wayland };
struct Desktop {
  const char* name;
  Backend backend;
  int scale;
};
static void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }
static const Desktop x11{"X11", Backend::x11, 1};
static const Desktop wayland{"Wayland", Backend::wayland, 1};

class Window : public testing::Test {
 protected:
  // The program under test: the build's own unless a test names another.
  explicit Window(std::string executable = VELMORA_EXECUTABLE, const Desktop& desktop = x11)
      : executable_(std::move(executable)), desktop_(desktop) {}

  void SetUp() override {
    sound_.setAsoundrc(asoundrc_);
    // GTK takes its font from XSETTINGS on X (with no settings daemon,
    // Sans 10) and from GSettings on Wayland: the same on both, whatever
    // the machine's desktop has set.
    std::filesystem::create_directories(sound_.home + "/.config/glib-2.0/settings");
    writeFile(sound_.home + "/.config/glib-2.0/settings/keyfile",
              "[org/gnome/desktop/interface]\nfont-name='Sans 10'\n");
    screen_ = std::make_unique<XConnection>(x_.display);
    if (desktop_.backend == Backend::wayland) {
      compositor_ = std::make_unique<Compositor>(x_.display);
      const std::string output = runCommand({"timeout", "30", "xdotool", "search", "--sync",
                                             "--onlyvisible", "--class", "^Weston Compositor$"},
                                            nullptr, {"", environment(), true, false});
      ASSERT_FALSE(output.empty()) << "the compositor's output never appeared";
      window_ = std::stoul(output);
      // Weston follows the pointer once it has come in from outside, and
      // draws it where it last was: in the output's corner, clear of any
      // window. It has the keyboard before the window opens, as a desktop
      // has, so that it gives the keys to the window from the start.
      movePointerOutside();
      xdotool({"mousemove", "--sync", std::to_string(Compositor::width - 1),
               std::to_string(Compositor::height - 1), "windowfocus", "--sync",
               std::to_string(window_)});
    } else {
      // X puts the pointer in the middle of the screen, where the window
      // opens: out of its way, so that no button is lit when it first shows.
      movePointerOutside();
    }
    open();
  }

  void TearDown() override { killChild(program_); }

  // Starts the program and waits for its window to show its three buttons.
  void open() {
    program_ = spawn({executable_}, {work_.path, environment(), true, false});
    if (desktop_.backend == Backend::x11) {
      const std::string found = runCommand(
          {"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Velmora$"},
          nullptr, {"", environment(), true, false});
      ASSERT_FALSE(found.empty()) << "the window never appeared";
      window_ = std::stoul(found);
    }
    // Mapped is not yet drawn: wait for the three buttons to show.
    for (auto waited = 0ms; waited < 20s; waited += 100ms) {
      shot_ = look();
      buttons_ = buttonsAlongRow(shot_, button_row * desktop_.scale);
      if (buttons_.size() == 3) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(buttons_.size(), 3u) << "the window never showed its three buttons";
  }

  // The window's content as it is on the screen now; on Wayland, below the
  // title bar, and nothing while no window is drawn.
  WindowShot look() {
    if (desktop_.backend == Backend::x11) return shoot(*screen_, window_);
    Framed framed;
    if (!findFramed(shoot(*screen_, window_), framed)) return {};
    title_height_ = framed.title_height;
    return framed.content;
  }

  // Whether a button looks other than it did when the window opened, in
  // the window's place then: lit up under the pointer, or pressed.
  bool lookChanged(const Span& button) {
    const WindowShot now = look();
    if (now.x != shot_.x || now.y != shot_.y || now.width != shot_.width ||
        now.height != shot_.height)
      return false;
    const int row = shot_.y + button_row * desktop_.scale, inside = 3 * desktop_.scale;
    return differs(shot_, now, shot_.x + button.begin + inside, row, shot_.x + button.end - inside,
                   row + 1);
  }

  // Whether two pictures differ anywhere in [left, right) x [top, bottom),
  // in the screen's coordinates.
  static bool differs(const WindowShot& before, const WindowShot& now, int left, int top, int right,
                      int bottom) {
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x)
        if (now.at(x - now.x, y - now.y) != before.at(x - before.x, y - before.y)) return true;
    return false;
  }

  Environment environment() const {
    Environment variables = {{"DISPLAY", x_.display}, {"GSETTINGS_BACKEND", "keyfile"}};
    if (!accessible_) variables.emplace_back("NO_AT_BRIDGE", "1");
    // None but the test's own, if it has one.
    variables.emplace_back(
        "DBUS_SESSION_BUS_ADDRESS",
        session_bus_.empty() ? "unix:path=" + sound_.dir.path + "/no-bus" : session_bus_);
    if (desktop_.backend == Backend::x11) {
      variables.emplace_back("GDK_BACKEND", "x11");
    } else {
      variables.emplace_back("GDK_BACKEND", "wayland");
      if (compositor_) variables.emplace_back("WAYLAND_DISPLAY", compositor_->socket);
    }
    if (desktop_.scale != 1) variables.emplace_back("GDK_SCALE", std::to_string(desktop_.scale));
    for (const auto& variable : sound_.environment()) variables.push_back(variable);
    return variables;
  }

  void xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    int status = -1;
    runCommand(arguments, &status, {"", environment(), true, false});
    ASSERT_EQ(status, 0);
  }

  // Clear of the window, and on Wayland of the compositor's output too.
  void movePointerOutside() {
    xdotool({"mousemove", "--sync", std::to_string(Compositor::width + 20),
             std::to_string(Compositor::height + 20)});
  }

  // Brings the pointer to a place on the screen until `shows` says the
  // window shows it there (a button lights up once the toolkit knows the
  // pointer is over it), then presses and releases: GTK clicks on the
  // release. Weston now and then misses the pointer coming into its output,
  // and then follows none of its moves (its own pointer stays in the corner):
  // while nothing shows, the pointer goes out and comes back, as a user's
  // hand would. False if nothing ever showed; nothing was pressed then.
  bool clickAt(int x, int y, const std::function<bool()>& shows) {
    bool shown = false;
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
      if (attempt > 0) movePointerOutside();
      xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
      for (auto waited = 0ms; waited < 2s && !(shown = shows()); waited += 20ms)
        std::this_thread::sleep_for(20ms);
    }
    if (shown) xdotool({"mousedown", "1", "sleep", "0.05", "mouseup", "1"});
    return shown;
  }

  // On the middle of a button.
  void click(size_t button) {
    ASSERT_LT(button, buttons_.size());
    const Span& span = buttons_[button];
    if (!clickAt(shot_.x + (span.begin + span.end) / 2, shot_.y + shot_.height / 2,
                 [&] { return lookChanged(span); })) {
      const WindowShot now = look();
      FAIL() << "button " << button << " never lit up under the pointer; the window was at "
             << shot_.x << "," << shot_.y << " " << shot_.width << "x" << shot_.height
             << ", now at " << now.x << "," << now.y << " " << now.width << "x" << now.height;
    }
  }

  // As a user closes a window: with the window manager's close button on
  // X, here a message as from one; with the title bar's own on Wayland, at
  // its right end, once it lights up.
  void closeWindow() {
    if (desktop_.backend == Backend::x11) return askToClose(*screen_, window_);
    const int x = shot_.x + shot_.width - title_height_ / 2, y = shot_.y - title_height_ / 2;
    const WindowShot before = shoot(*screen_, window_);
    const auto lit = [&] {
      return differs(before, shoot(*screen_, window_), x - 3, y - 3, x + 4, y + 4);
    };
    ASSERT_TRUE(clickAt(x, y, lit)) << "the close button never lit up under the pointer";
  }

  // Keys go to the window that has the X input focus: the program's own on
  // X; on Wayland the compositor's output (since SetUp), which passes them
  // to the window it has made active.
  void typeKeys(const std::vector<std::string>& keys) {
    if (desktop_.backend == Backend::x11)
      xdotool({"windowfocus", "--sync", std::to_string(window_)});
    std::vector<std::string> arguments = {"key", "--delay", "50"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    xdotool(arguments);
  }

  // A click on GenNoise writes the noise of the second it ran, in the
  // working directory, and says so.
  void expectGenNoiseWritesTheNoiseOfTheSecondItRan() {
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    // A second GenNoise shows that nothing followed the first one's messages.
    // (STOP between them moves the pointer: xdotool waits for it to move.)
    click(0);
    ASSERT_TRUE(readUntil(program_, "Return code", 60s)) << program_.output;
    click(2);
    click(0);
    ASSERT_TRUE(readUntil(program_, success_messages + success_messages, 60s)) << program_.output;
    const auto after = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_EQ(program_.output, success_messages + success_messages);
    EXPECT_TRUE(running(program_));
    expectTheNoiseOfASecondIn(before, after);
  }

  // The noise file in the working directory is the noise of a second from
  // `before` to `after`.
  void expectTheNoiseOfASecondIn(uint32_t before, uint32_t after) {
    const std::string file = readFile(work_.path + "/Real_pink_noise.wav");
    ASSERT_EQ(file.size(), 17640044u);
    bool matched = false;
    for (uint32_t seed = before; seed <= after && !matched; ++seed) {
      synthPinkNoise(seed);
      matched = file.compare(44, std::string::npos, reinterpret_cast<const char*>(lfa_pink_noise),
                             sizeof lfa_pink_noise) == 0;
    }
    EXPECT_TRUE(matched) << "no seed from " << before << " to " << after;
  }

  // Along a row near the top of the buttons, clear of their labels.
  static constexpr int button_row = 20;
  const std::string executable_;
  Desktop desktop_;
  bool accessible_ = false;  // whether GTK offers the window to assistive tools
  std::string session_bus_;  // the session's D-Bus, when the test has one
  XServer x_;
  std::unique_ptr<Compositor> compositor_;  // on Wayland
  TempDir work_;                            // the program's working directory
  SoundWorld sound_;
  const std::string capture_ = sound_.dir.path + "/capture.raw";
  // By default the program's default device is a file.
  std::string asoundrc_ = captureConfig(capture_, "raw");
  std::unique_ptr<XConnection> screen_;
  Child program_;
  unsigned long window_ = 0;  // on X the program's, on Wayland the compositor's output
  WindowShot shot_;           // the window's content, in the screen's coordinates
  int title_height_ = 0;      // of the title bar GTK draws on Wayland
  std::vector<Span> buttons_;
};

// The same window on every desktop.
class WindowOn : public Window, public testing::WithParamInterface<Desktop> {
 protected:
  WindowOn() : Window(VELMORA_EXECUTABLE, GetParam()) {}
};

static std::string desktopName(const testing::TestParamInfo<Desktop>& info) {
  return info.param.name;
}

TEST_P(WindowOn, ShowsVelmoraWithThreeButtonsInOneRow) {
  if (desktop_.backend == Backend::x11) {
    savePng(shot_, WINDOW_PICTURE);  // also the README's picture of the window
    EXPECT_EQ(runCommand({"xdotool", "getwindowname", std::to_string(window_)}, nullptr,
                         {"", environment(), true, false}),
              "Velmora\n");
  } else {
    EXPECT_NE(compositor_->sceneGraph().find("top-level window 'Velmora' of"), std::string::npos)
        << compositor_->sceneGraph();
  }
  // 200 x 200 is asked for; the row of buttons may need more width.
  EXPECT_EQ(shot_.height, 200);
  EXPECT_GE(shot_.width, 200);

  ASSERT_EQ(buttons_.size(), 3u);
  EXPECT_EQ(buttons_[0].begin, 10) << "the window's border";
  // The buttons keep their natural widths, wider than 200 together: the row
  // sets the width, with the border on the right too.
  EXPECT_EQ(shot_.width - buttons_[2].end, 10) << "the window's border";
  for (size_t i = 1; i < buttons_.size(); ++i)
    EXPECT_EQ(buttons_[i].begin - buttons_[i - 1].end, 5) << "spacing before button " << i;
  // Every button spans the row's height inside the border: one row of buttons.
  for (const Span& button : buttons_) {
    const int middle = (button.begin + button.end) / 2;
    EXPECT_NE(shot_.at(middle, 10), shot_.at(middle, 9));
    EXPECT_NE(shot_.at(middle, shot_.height - 11), shot_.at(middle, shot_.height - 10));
  }
}

// Desktop shells show a window under its launcher's name and icon when its
// Wayland app_id is the launcher's id, or on X when its WM_CLASS has the
// launcher's StartupWMClass.
TEST_P(WindowOn, IsTiedToItsLauncher) {
  const std::string launcher = readFile(LAUNCHER);
  const std::string id = std::regex_replace(LAUNCHER, std::regex(R"(.*/(.*)\.desktop$)"), "$1");
  std::smatch wm_class;
  ASSERT_TRUE(std::regex_search(launcher, wm_class, std::regex("\nStartupWMClass=(.*)\n")));
  if (desktop_.backend == Backend::x11) {
    EXPECT_EQ(windowClass(*screen_, window_), id + " " + wm_class[1].str());
    return;
  }
  // On Wayland, the app_id is what the program asks of the shell for its
  // window, in the protocol's own requests (xdg_toplevel.set_title and
  // set_app_id on the same toplevel), which libwayland logs as it sends them
  // under WAYLAND_DEBUG: so once more, with them logged. (Debian 12's
  // libwayland names the toplevel xdg_toplevel@N there, newer ones #N.)
  killChild(program_);
  const TempDir logs;
  const std::string log = logs.path + "/requests";
  Environment logged = environment();
  logged.emplace_back("WAYLAND_DEBUG", "client");
  program_ = spawn({executable_}, {work_.path, logged, true, true, log});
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
  EXPECT_EQ(app_id, id) << "the window's requests:\n" << requests;
}

// The toolkit handles the clicks in order, each handler to its end, so
// whatever STOP did would come before the messages of a PLAY that finds no
// file and of a GenNoise, as theirs or anything else.
TEST_P(WindowOn, StopDoesNothing) {
  const std::string expected =
      "\nplay_wave_file_o():  Error opening wave file\n" + success_messages;
  click(2);
  click(1);
  click(0);
  ASSERT_TRUE(readUntil(program_, expected, 60s)) << program_.output;
  EXPECT_EQ(program_.output, expected);
  EXPECT_TRUE(running(program_));
  EXPECT_EQ(listDirectory(work_.path), std::vector<std::string>{"Real_pink_noise.wav"});
}

TEST_P(WindowOn, GenNoiseWritesTheNoiseOfTheSecondItRan) {
  expectGenNoiseWritesTheNoiseOfTheSecondItRan();
}

TEST_P(WindowOn, ClosingTheWindowEndsTheProgram) {
  closeWindow();
  const int status = waitFor(program_, 10s);
  ASSERT_NE(status, -1) << "still running after its window was closed";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_P(WindowOn, GenNoiseThenPlayPlaysTheFileUnchanged) {
  click(0);
  ASSERT_TRUE(readUntil(program_, "Return code", 60s)) << program_.output;
  program_.output.clear();

  click(1);
  ASSERT_TRUE(readUntil(program_, "noise frames!\n", 120s)) << program_.output;
  // A PLAY that finds no file shows that nothing followed the first one.
  const std::string file = readFile(work_.path + "/Real_pink_noise.wav");
  ASSERT_EQ(unlink((work_.path + "/Real_pink_noise.wav").c_str()), 0);
  const std::string no_file = "\nplay_wave_file_o():  Error opening wave file\n";
  click(2);  // moves the pointer, for xdotool's --sync
  click(1);
  ASSERT_TRUE(readUntil(program_, no_file, 30s)) << program_.output;
  EXPECT_EQ(program_.output,
            "\nplay_wave_file_o():  PortAudio finished playing 4410000 noise frames!\n" + no_file);
  EXPECT_TRUE(running(program_));

  ASSERT_EQ(file.size(), 17640044u);
  expectPlayed(readFile(capture_), reinterpret_cast<const float*>(file.data() + 44), lfa_eleNum);
}

// Without a mouse: the first button has the focus when the window opens,
// Tab moves it along the row and back to the start, and Space or Return
// presses the button that has it. What each press did shows which button
// that was: GenNoise writes the file, PLAY finds none once it is gone, STOP
// says nothing.
TEST_P(WindowOn, TheKeyboardAloneReachesEveryButtonInOrder) {
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  typeKeys({"space"});
  ASSERT_TRUE(readUntil(program_, success_messages, 60s)) << program_.output;
  expectTheNoiseOfASecondIn(before, static_cast<uint32_t>(std::time(nullptr)));
  ASSERT_EQ(unlink((work_.path + "/Real_pink_noise.wav").c_str()), 0);

  const std::string no_file = "\nplay_wave_file_o():  Error opening wave file\n";
  typeKeys({"Tab", "space"});
  ASSERT_TRUE(readUntil(program_, success_messages + no_file, 30s)) << program_.output;
  typeKeys({"Tab", "space", "Tab", "Return"});
  const std::string expected = success_messages + no_file + success_messages;
  ASSERT_TRUE(readUntil(program_, expected, 60s)) << program_.output;
  EXPECT_EQ(program_.output, expected);
  EXPECT_TRUE(running(program_));
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowOn, testing::Values(x11, wayland), desktopName);

// With the same font, GTK lays the window out alike on both backends: the
// window on Wayland is the one on X, to the pixel.
class WindowOnWayland : public Window {
 protected:
  WindowOnWayland() : Window(VELMORA_EXECUTABLE, wayland) {}
};

TEST_F(WindowOnWayland, IsTheWindowOnX) {
  const WindowShot on_wayland = shot_;
  const std::vector<Span> buttons_on_wayland = buttons_;
  killChild(program_);
  desktop_ = x11;
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(on_wayland.width, shot_.width);
  EXPECT_EQ(on_wayland.height, shot_.height);
  for (size_t i = 0; i < buttons_.size(); ++i) {
    EXPECT_EQ(buttons_on_wayland[i].begin, buttons_[i].begin) << "button " << i;
    EXPECT_EQ(buttons_on_wayland[i].end, buttons_[i].end) << "button " << i;
  }
}

// What a screen reader finds through the accessibility bus of the session:
// the window as a frame of its title, its buttons in their order, each with
// the action that presses it; doing GenNoise's writes the file.
class WindowAccessible : public WindowOn {
 protected:
  void SetUp() override {
    accessible_ = true;
    bus_ = std::make_unique<AccessibilityBus>(environment());
    session_bus_ = bus_->address;
    Window::SetUp();
  }
  void TearDown() override {
    Window::TearDown();
    bus_.reset();
  }
  std::string assistiveTool(std::vector<std::string> arguments, int* status) {
    arguments.insert(arguments.begin(), {ACCESSIBLE_TREE_TOOL, "org.velmora.velmora"});
    return runCommand(arguments, status, {"", environment(), true, false});
  }
  std::unique_ptr<AccessibilityBus> bus_;
};

TEST_P(WindowAccessible, ShowsItsButtonsToAssistiveTools) {
  int status = -1;
  const std::string tree = assistiveTool({}, &status);
  ASSERT_EQ(status, 0) << tree;
  // Under the frame, beside the title bar GTK draws on Wayland, the row of
  // buttons (a filler) and in it nothing else.
  EXPECT_NE(tree.find("\n  frame \"Velmora\"\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("\n    filler \"\"\n"
                      "      push button \"GenNoise\" actions click\n"
                      "      push button \"PLAY\" actions click\n"
                      "      push button \"STOP\" actions click\n"),
            std::string::npos)
      << tree;
  EXPECT_EQ(tree.find("\n      ", tree.find("STOP")), std::string::npos) << tree;

  const auto before = static_cast<uint32_t>(std::time(nullptr));
  const std::string done = assistiveTool({"--do", "GenNoise"}, &status);
  ASSERT_EQ(status, 0) << done;
  ASSERT_TRUE(readUntil(program_, success_messages, 60s)) << program_.output;
  EXPECT_EQ(program_.output, success_messages);
  expectTheNoiseOfASecondIn(before, static_cast<uint32_t>(std::time(nullptr)));
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowAccessible, testing::Values(x11, wayland), desktopName);

// On a screen of twice the density (GDK_SCALE=2) the window is drawn at
// exactly twice its size, every button in its place, and a click works.
class WindowAtScale2 : public Window {
 protected:
  WindowAtScale2() : Window(VELMORA_EXECUTABLE, Desktop{"X11Scale2", Backend::x11, 2}) {}
};

TEST_F(WindowAtScale2, IsTwiceTheSizeAndClicksWork) {
  const WindowShot twice = shot_;
  const std::vector<Span> twice_buttons = buttons_;
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  click(0);
  ASSERT_TRUE(readUntil(program_, success_messages, 60s)) << program_.output;
  EXPECT_EQ(program_.output, success_messages);
  expectTheNoiseOfASecondIn(before, static_cast<uint32_t>(std::time(nullptr)));

  killChild(program_);
  desktop_.scale = 1;
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(twice.width, 2 * shot_.width);
  EXPECT_EQ(twice.height, 2 * shot_.height);
  for (size_t i = 0; i < buttons_.size(); ++i) {
    EXPECT_EQ(twice_buttons[i].begin, 2 * buttons_[i].begin) << "button " << i;
    EXPECT_EQ(twice_buttons[i].end, 2 * buttons_[i].end) << "button " << i;
  }
}

// The program's own widgets, read from inside it by a GTK module
// (GTK_MODULES), which writes them to a file once the main loop runs.
class WindowFromInside : public Window {
 protected:
  void SetUp() override {
    setenv("GTK_MODULES", WIDGET_REPORT_MODULE, 1);
    setenv("VELMORA_WIDGET_REPORT", report_.c_str(), 1);
    Window::SetUp();
  }
  void TearDown() override {
    Window::TearDown();
    unsetenv("GTK_MODULES");
    unsetenv("VELMORA_WIDGET_REPORT");
  }
  TempDir reports_;
  const std::string report_ = reports_.path + "/widgets.txt";
};

TEST_F(WindowFromInside, HoldsTheWidgetsAskedFor) {
  for (auto waited = 0ms; waited < 20s && access(report_.c_str(), F_OK) != 0; waited += 50ms)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readFile(report_),
            "GtkWindow title \"Velmora\" default 200x200 border 10 shown\n"
            "  GtkBox horizontal spacing 5 border 0 shown\n"
            "    GtkButton label \"GenNoise\" packed start expand 0 fill 0 padding 0 shown\n"
            "    GtkButton label \"PLAY\" packed start expand 0 fill 0 padding 0 shown\n"
            "    GtkButton label \"STOP\" packed start expand 0 fill 0 padding 0 shown\n");
}

struct PlayFailure {
  const char* name;
  std::string noise_file;  // empty: none
  const char* asoundrc;    // nullptr: the capture device
  const char* message;
};

class WindowPlayFailure : public Window, public testing::WithParamInterface<PlayFailure> {};

TEST_P(WindowPlayFailure, SaysSoAndTheProgramGoesOn) {
  const PlayFailure& c = GetParam();
  if (!c.noise_file.empty()) writeFile(work_.path + "/Real_pink_noise.wav", c.noise_file);
  if (c.asoundrc != nullptr) sound_.setAsoundrc(c.asoundrc);

  // The second PLAY's message shows that nothing followed the first one's.
  const std::string twice = std::string(c.message) + c.message;
  click(1);
  ASSERT_TRUE(readUntil(program_, c.message, 30s)) << program_.output;
  click(2);  // moves the pointer, for xdotool's --sync
  click(1);
  ASSERT_TRUE(readUntil(program_, twice, 30s)) << program_.output;
  EXPECT_EQ(program_.output, twice);
  EXPECT_TRUE(running(program_));
}

// A valid WAVE file of two float samples, for a PLAY that finds no device.
static const char tiny_wave[] =
    "RIFF\x2c\0\0\0WAVEfmt \x10\0\0\0\x03\0\x01\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x20\0"
    "data\x08\0\0\0\0\0\x80\x3f\0\0\x80\xbf";

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPlayFailure,
    testing::Values(
        PlayFailure{"NoFileYet", "", nullptr, "\nplay_wave_file_o():  Error opening wave file\n"},
        PlayFailure{"NotAudio", "not a sound\n", nullptr,
                    "\nplay_wave_file_o():  Error opening wave file\n"},
        PlayFailure{"NoDefaultDevice", std::string(tiny_wave, sizeof tiny_wave - 1), no_card_config,
                    "\nplay_wave_file_o():  Error: No default output device\n"}),
    [](const testing::TestParamInfo<PlayFailure>& info) { return info.param.name; });

// On a desktop PLAY goes through a sound server. If the server goes away
// midway, PLAY says so, and the program goes on.
class WindowThroughServer : public Window {
 protected:
  void SetUp() override {
    sound_.pulse_server = server_.address();
    asoundrc_ = pulse_config;
    Window::SetUp();
  }
  SoundServer server_;
};

TEST_F(WindowThroughServer, ServerGoneMidwayIsReportedAndTheProgramGoesOn) {
  writeSoundFile(work_.path + "/Real_pink_noise.wav", testSignal(10 * 44100), 1, 44100);
  click(1);
  for (auto waited = 0ms; server_.firstSound() == SoundServer::Clock::time_point{};
       waited += 10ms) {
    ASSERT_LT(waited, 20s) << "nothing reached the server";
    std::this_thread::sleep_for(10ms);
  }
  server_.kill();

  ASSERT_TRUE(readUntil(program_, "noise frames\n", 30s)) << program_.output;
  EXPECT_TRUE(std::regex_match(program_.output, cutShortReport(441000))) << program_.output;
  EXPECT_TRUE(running(program_));
}

// The program as it is installed, with nothing of the build tree: staged by
// `make install` (the make_install test) and unpacked from the Debian package,
// which is built apart with Debian's hardening flags (the make_deb test); or
// the program that VELMORA_INSTALLED_PROGRAM names (the installed package's
// /usr/bin/velmora, for its autopkgtest). Either opens its window and writes
// the noise file to its working directory, and plays it through a desktop's
// sound server.
struct Installed {
  const char* name;
  const char* root;  // nullptr: the program named in the environment
};

static std::string installedProgram(const Installed& installed) {
  if (installed.root != nullptr) return std::string(installed.root) + "/usr/bin/velmora";
  const char* named = std::getenv("VELMORA_INSTALLED_PROGRAM");
  return named != nullptr ? named : "";
}

class InstalledWindow : public Window, public testing::WithParamInterface<Installed> {
 protected:
  InstalledWindow() : Window(installedProgram(GetParam())) {}

  void SetUp() override {
    if (executable_.empty()) GTEST_SKIP() << "VELMORA_INSTALLED_PROGRAM names no program to test";
    sound_.pulse_server = server_.address();
    asoundrc_ = pulse_config;
    Window::SetUp();
  }
  SoundServer server_;
};

TEST_P(InstalledWindow, GenNoiseWritesTheNoiseOfTheSecondItRan) {
  expectGenNoiseWritesTheNoiseOfTheSecondItRan();
}

TEST_P(InstalledWindow, PlaysGenNoisesFileToTheSoundServerUnchanged) {
  click(0);
  ASSERT_TRUE(readUntil(program_, "Return code", 60s)) << program_.output;
  program_.output.clear();
  click(1);
  ASSERT_TRUE(readUntil(program_, "noise frames!\n", 150s)) << program_.output;
  EXPECT_EQ(program_.output,
            "\nplay_wave_file_o():  PortAudio finished playing 4410000 noise frames!\n");
  const std::string file = readFile(work_.path + "/Real_pink_noise.wav");
  ASSERT_EQ(file.size(), 17640044u);
  ASSERT_TRUE(server_.settle(500ms));
  expectPlayed(server_.captured(), reinterpret_cast<const float*>(file.data() + 44), lfa_eleNum);
}

INSTANTIATE_TEST_SUITE_P(From, InstalledWindow,
                         testing::Values(Installed{"MakeInstall", INSTALLED_ROOT},
                                         Installed{"Package", PACKAGED_ROOT},
                                         Installed{"Environment", nullptr}),
                         [](const testing::TestParamInfo<Installed>& info) {
                           return info.param.name;
                         });
