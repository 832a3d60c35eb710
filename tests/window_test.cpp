// SPDX-License-Identifier: MIT
// The real program under its own X server, used as a user uses it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "capture.h"
#include "harness.h"
#include "known_header.h"
#include "product.h"
#include "screen.h"
#include "server_crashes.h"
#include "sound.h"
#include "synthesis.h"
#include "velmora.h"
#include "window_driver.h"

using namespace std::chrono_literals;

static const float* samplesOf(const std::string& noise_file) {
  return reinterpret_cast<const float*>(noise_file.data() + sizeof expected_header);
}

static std::string backendName(Backend backend) {
  return backend == Backend::x11 ? "X11" : "Wayland";
}
static void PrintTo(Backend backend, std::ostream* out) { *out << backendName(backend); }

// The program's window on a desktop of the test's own, in a session and a
// sound world of the test's own too.
class Window : public testing::Test {
 protected:
  // The program under test: the build's own unless a test names another.
  explicit Window(Backend backend = Backend::x11, int scale = 1,
                  std::string executable = VELMORA_EXECUTABLE)
      : backend_(backend), scale_(scale), executable_(std::move(executable)) {}

  void SetUp() override {
    sound_.setAsoundrc(asoundrc_);
    // GTK takes its font from XSETTINGS on X (with no settings daemon,
    // Sans 10) and from GSettings on Wayland: the same on both, whatever
    // the machine's desktop has set.
    std::filesystem::create_directories(sound_.home + "/.config/glib-2.0/settings");
    writeFile(sound_.home + "/.config/glib-2.0/settings/keyfile",
              "[org/gnome/desktop/interface]\nfont-name='Sans 10'\n");
    window_ = WindowDriver::on(backend_, scale_);
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_NO_FATAL_FAILURE(window_->open(launch()));
  }

  void TearDown() override {
    if (window_) window_->kill();
  }

  // What the session runs before the program starts: nothing unless a
  // test wants more.
  virtual void startSession() {}

  // The program in the test's working directory, in its session.
  Launch launch() const {
    Environment variables = {{"GSETTINGS_BACKEND", "keyfile"}};
    if (!accessible_) variables.emplace_back("NO_AT_BRIDGE", "1");
    // None but the test's own, if it has one.
    variables.emplace_back(
        "DBUS_SESSION_BUS_ADDRESS",
        session_bus_.empty() ? "unix:path=" + sound_.dir.path + "/no-bus" : session_bus_);
    for (const auto& variable : sound_.environment()) variables.push_back(variable);
    for (const auto& variable : program_environment_) variables.push_back(variable);
    return {executable_, work_.path, variables};
  }

  // What a tool run beside the program sees: the desktop and the session.
  Environment environment() const {
    Environment variables = window_->environment();
    for (const auto& variable : launch().environment) variables.push_back(variable);
    return variables;
  }

  void click(Button button) { window_->click(button); }
  // Waits until the program has written `text`, everything since it started
  // or since output() was last cleared.
  bool wrote(const std::string& text, std::chrono::seconds timeout) {
    return readUntil(window_->program(), text, timeout);
  }
  std::string& output() { return window_->program().output; }
  bool stillRunning() { return running(window_->program()); }

  // A click on GenNoise writes the noise of the second it ran, in the
  // working directory, and says so.
  void expectGenNoiseWritesTheNoiseOfTheSecondItRan() {
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    // A second GenNoise shows that nothing followed the first one's messages.
    click(Button::gen_noise);
    ASSERT_TRUE(wrote("Return code", 60s)) << output();
    click(Button::gen_noise);
    ASSERT_TRUE(wrote(written_reports + written_reports, 60s)) << output();
    const auto after = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_EQ(output(), written_reports + written_reports);
    EXPECT_TRUE(stillRunning());
    expectTheNoiseOfASecondIn(before, after);
  }

  // The noise file in the working directory is the noise of a second from
  // `before` to `after`.
  void expectTheNoiseOfASecondIn(uint32_t before, uint32_t after) {
    const std::string file = readFile(noise_file_);
    ASSERT_EQ(file.size(), noise_file_size);
    bool matched = false;
    for (uint32_t seed = before; seed <= after && !matched; ++seed) {
      synthPinkNoise(seed);
      matched =
          file.compare(sizeof expected_header, std::string::npos,
                       reinterpret_cast<const char*>(lfa_pink_noise), sizeof lfa_pink_noise) == 0;
    }
    EXPECT_TRUE(matched) << "no seed from " << before << " to " << after;
  }

  // GenNoise, then PLAY, each to its end: `file` gets the noise file PLAY
  // played, output() holds PLAY's report alone.
  void genNoiseThenPlay(std::chrono::seconds playing, std::string& file) {
    click(Button::gen_noise);
    ASSERT_TRUE(wrote("Return code", 60s)) << output();
    output().clear();
    click(Button::play);
    ASSERT_TRUE(wrote("noise frames!\n", playing)) << output();
    file = readFile(noise_file_);
    ASSERT_EQ(file.size(), noise_file_size);
  }

  // The same program opened anew on a desktop of its own, once this one's
  // has ended.
  void reopenOn(Backend backend, int scale, std::unique_ptr<WindowDriver>& other) {
    window_->kill();
    other = WindowDriver::on(backend, scale);
    ASSERT_NO_FATAL_FAILURE(other->open(launch()));
  }

  // `large` is `small` drawn `factor` times larger, every button in its place.
  static void expectScaled(const WindowDriver& large, const WindowDriver& small, int factor) {
    EXPECT_EQ(large.shot().width, factor * small.shot().width);
    EXPECT_EQ(large.shot().height, factor * small.shot().height);
    ASSERT_EQ(large.buttons().size(), small.buttons().size());
    for (size_t i = 0; i < small.buttons().size(); ++i) {
      EXPECT_EQ(large.buttons()[i].begin, factor * small.buttons()[i].begin) << "button " << i;
      EXPECT_EQ(large.buttons()[i].end, factor * small.buttons()[i].end) << "button " << i;
    }
  }

  const Backend backend_;
  const int scale_;
  const std::string executable_;
  bool accessible_ = false;          // whether GTK offers the window to assistive tools
  std::string session_bus_;          // the session's D-Bus, when the test has one
  Environment program_environment_;  // the program's own, beside the session's
  TempDir work_;                     // the program's working directory
  const std::string noise_file_ = work_.path + "/" + noise_file_name;
  SoundWorld sound_;
  const std::string capture_ = sound_.dir.path + "/capture.raw";
  // By default the program's default device is a file.
  std::string asoundrc_ = captureConfig(capture_, "raw");
  std::unique_ptr<WindowDriver> window_;
};

// The same window on every desktop.
class WindowOn : public Window, public testing::WithParamInterface<Backend> {
 protected:
  WindowOn() : Window(GetParam()) {}
};

static std::string desktopName(const testing::TestParamInfo<Backend>& info) {
  return backendName(info.param);
}

// The README's picture, docs/window.png, is the window as X shows it, pixel
// for pixel, where the same GTK draws it as drew the picture (which the
// picture names). The shot is kept in the build tree, where `make
// docs-picture` takes it from.
static void expectTheDocsPicture(const WindowShot& shot) {
  ASSERT_TRUE(savePng(shot, WINDOW_PICTURE, DRAWN_BY));
  if (std::getenv("VELMORA_TAKING_PICTURE") != nullptr) return;
  WindowShot picture;
  std::string drawn_by;
  ASSERT_TRUE(loadPng(DOCS_PICTURE, picture, drawn_by)) << DOCS_PICTURE;
  if (drawn_by != DRAWN_BY) {
    std::printf("the docs' picture was drawn by %s, this window by %s: not compared\n",
                drawn_by.c_str(), DRAWN_BY);
    return;
  }
  EXPECT_TRUE(picture.width == shot.width && picture.height == shot.height &&
              picture.pixels == shot.pixels)
      << "docs/window.png no longer shows the window: make docs-picture takes it again";
}

TEST_P(WindowOn, ShowsVelmoraWithThreeButtonsInOneRow) {
  const WindowShot& shot = window_->shot();
  const std::vector<Span>& buttons = window_->buttons();
  if (GetParam() == Backend::x11) expectTheDocsPicture(shot);
  EXPECT_EQ(window_->title(), "Velmora");
  // 200 x 200 is asked for; the row of buttons may need more width.
  EXPECT_EQ(shot.height, 200);
  EXPECT_GE(shot.width, 200);

  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[0].begin, 10) << "the window's border";
  // The buttons keep their natural widths, wider than 200 together: the row
  // sets the width, with the border on the right too.
  EXPECT_EQ(shot.width - buttons[2].end, 10) << "the window's border";
  for (size_t i = 1; i < buttons.size(); ++i)
    EXPECT_EQ(buttons[i].begin - buttons[i - 1].end, 5) << "spacing before button " << i;
  // Every button spans the row's height inside the border: one row of buttons.
  for (const Span& button : buttons) {
    const int middle = (button.begin + button.end) / 2;
    EXPECT_NE(shot.at(middle, 10), shot.at(middle, 9));
    EXPECT_NE(shot.at(middle, shot.height - 11), shot.at(middle, shot.height - 10));
  }
}

// Desktop shells show a window under its launcher's name and icon when its
// Wayland app_id is the launcher's id, or on X when its WM_CLASS has the
// launcher's id and its StartupWMClass.
TEST_P(WindowOn, IsTiedToItsLauncher) {
  const std::string launcher = readFile(LAUNCHER);
  const std::string id = std::regex_replace(LAUNCHER, std::regex(R"(.*/(.*)\.desktop$)"), "$1");
  std::smatch wm_class;
  ASSERT_TRUE(std::regex_search(launcher, wm_class, std::regex("\nStartupWMClass=(.*)\n")));
  const ShellNames names = window_->shellNames();
  EXPECT_EQ(names.id, id);
  // A class is X's alone.
  EXPECT_EQ(names.wm_class, GetParam() == Backend::x11 ? wm_class[1].str() : "");
}

// The toolkit handles the clicks in order, each handler to its end, so
// whatever STOP did would come before the messages of a PLAY that finds no
// file and of a GenNoise, as theirs or anything else.
TEST_P(WindowOn, StopDoesNothing) {
  const std::string expected = no_file_report + written_reports;
  click(Button::stop);
  click(Button::play);
  click(Button::gen_noise);
  ASSERT_TRUE(wrote(expected, 60s)) << output();
  EXPECT_EQ(output(), expected);
  EXPECT_TRUE(stillRunning());
  EXPECT_EQ(listDirectory(work_.path), std::vector<std::string>{noise_file_name});
}

TEST_P(WindowOn, GenNoiseWritesTheNoiseOfTheSecondItRan) {
  expectGenNoiseWritesTheNoiseOfTheSecondItRan();
}

TEST_P(WindowOn, ClosingTheWindowEndsTheProgram) {
  window_->close();
  const int status = waitFor(window_->program(), 10s);
  ASSERT_NE(status, -1) << "still running after its window was closed";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_P(WindowOn, GenNoiseThenPlayPlaysTheFileUnchanged) {
  std::string file;
  ASSERT_NO_FATAL_FAILURE(genNoiseThenPlay(120s, file));
  // A PLAY that finds no file shows that nothing followed the first one.
  ASSERT_EQ(unlink(noise_file_.c_str()), 0);
  click(Button::play);
  ASSERT_TRUE(wrote(no_file_report, 30s)) << output();
  EXPECT_EQ(output(), finishedReport(lfa_eleNum) + no_file_report);
  EXPECT_TRUE(stillRunning());
  expectPlayed(readFile(capture_), samplesOf(file), lfa_eleNum);
}

// Without a mouse: the first button has the focus when the window opens,
// Tab moves it along the row and back to the start, and Space or Return
// presses the button that has it. What each press did shows which button
// that was: GenNoise writes the file, PLAY finds none once it is gone, STOP
// says nothing.
TEST_P(WindowOn, TheKeyboardAloneReachesEveryButtonInOrder) {
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  window_->typeKeys({"space"});
  ASSERT_TRUE(wrote(written_reports, 60s)) << output();
  expectTheNoiseOfASecondIn(before, static_cast<uint32_t>(std::time(nullptr)));
  ASSERT_EQ(unlink(noise_file_.c_str()), 0);

  window_->typeKeys({"Tab", "space"});
  ASSERT_TRUE(wrote(written_reports + no_file_report, 30s)) << output();
  window_->typeKeys({"Tab", "space", "Tab", "Return"});
  const std::string expected = written_reports + no_file_report + written_reports;
  ASSERT_TRUE(wrote(expected, 60s)) << output();
  EXPECT_EQ(output(), expected);
  EXPECT_TRUE(stillRunning());
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowOn, testing::Values(Backend::x11, Backend::wayland),
                         desktopName);

// With the same font, GTK lays the window out alike on both backends: the
// window on Wayland is the one on X, to the pixel.
class WindowOnWayland : public Window {
 protected:
  WindowOnWayland() : Window(Backend::wayland) {}
};

TEST_F(WindowOnWayland, IsTheWindowOnX) {
  std::unique_ptr<WindowDriver> on_x;
  ASSERT_NO_FATAL_FAILURE(reopenOn(Backend::x11, 1, on_x));
  expectScaled(*window_, *on_x, 1);
}

// What a screen reader finds through the accessibility bus of the session:
// the window as a frame of its title, its buttons in their order, each with
// the action that presses it; doing GenNoise's writes the file.
class WindowAccessible : public WindowOn {
 protected:
  void startSession() override {
    accessible_ = true;
    bus_ = std::make_unique<AccessibilityBus>(environment());
    session_bus_ = bus_->address;
  }
  void TearDown() override {
    Window::TearDown();
    bus_.reset();
  }
  std::string assistiveTool(std::vector<std::string> arguments, int* status) {
    arguments.insert(arguments.begin(), {ACCESSIBLE_TREE_TOOL, "org.velmora.velmora"});
    return runCommand(arguments, status, SpawnOptions().with(environment()));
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
  ASSERT_TRUE(wrote(written_reports, 60s)) << output();
  EXPECT_EQ(output(), written_reports);
  expectTheNoiseOfASecondIn(before, static_cast<uint32_t>(std::time(nullptr)));
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowAccessible,
                         testing::Values(Backend::x11, Backend::wayland), desktopName);

// On a screen of twice the density (GDK_SCALE=2) the window is drawn at
// exactly twice its size, every button in its place, and a click works.
class WindowAtScale2 : public Window {
 protected:
  WindowAtScale2() : Window(Backend::x11, 2) {}
};

TEST_F(WindowAtScale2, IsTwiceTheSizeAndClicksWork) {
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  click(Button::gen_noise);
  ASSERT_TRUE(wrote(written_reports, 60s)) << output();
  EXPECT_EQ(output(), written_reports);
  expectTheNoiseOfASecondIn(before, static_cast<uint32_t>(std::time(nullptr)));

  std::unique_ptr<WindowDriver> at_scale_1;
  ASSERT_NO_FATAL_FAILURE(reopenOn(Backend::x11, 1, at_scale_1));
  expectScaled(*window_, *at_scale_1, 2);
}

// The program's own widgets, read from inside it by a GTK module
// (GTK_MODULES), which writes them to a file once the main loop runs.
class WindowFromInside : public Window {
 protected:
  WindowFromInside() {
    program_environment_ = {{"GTK_MODULES", WIDGET_REPORT_MODULE},
                            {"VELMORA_WIDGET_REPORT", report_}};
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
  std::string message;
};

class WindowPlayFailure : public Window, public testing::WithParamInterface<PlayFailure> {};

TEST_P(WindowPlayFailure, SaysSoAndTheProgramGoesOn) {
  const PlayFailure& c = GetParam();
  if (!c.noise_file.empty()) writeFile(noise_file_, c.noise_file);
  if (c.asoundrc != nullptr) sound_.setAsoundrc(c.asoundrc);

  // The second PLAY's message shows that nothing followed the first one's.
  const std::string twice = c.message + c.message;
  click(Button::play);
  ASSERT_TRUE(wrote(c.message, 30s)) << output();
  click(Button::play);
  ASSERT_TRUE(wrote(twice, 30s)) << output();
  EXPECT_EQ(output(), twice);
  EXPECT_TRUE(stillRunning());
}

// A valid WAVE file of two float samples, for a PLAY that finds no device.
static const char tiny_wave[] =
    "RIFF\x2c\0\0\0WAVEfmt \x10\0\0\0\x03\0\x01\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x20\0"
    "data\x08\0\0\0\0\0\x80\x3f\0\0\x80\xbf";

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPlayFailure,
    testing::Values(PlayFailure{"NoFileYet", "", nullptr, no_file_report},
                    PlayFailure{"NotAudio", "not a sound\n", nullptr,
                                noFileReport("Format not recognised.")},
                    PlayFailure{"NoDefaultDevice", std::string(tiny_wave, sizeof tiny_wave - 1),
                                no_card_config, playLine(play_line::no_device)}),
    [](const testing::TestParamInfo<PlayFailure>& info) { return info.param.name; });

// The window with a private sound server as the desktop's. A server that
// crashed by itself fails the test as that, apart from what PLAY did.
class WindowWithServer : public Window {
 protected:
  using Window::Window;
  void SetUp() override {
    sound_.pulse_server = server_.address();
    asoundrc_ = pulse_config;
    Window::SetUp();
  }
  void TearDown() override {
    checkServerCrash(server_);
    Window::TearDown();
  }
  SoundServer server_;
};

// On a desktop PLAY goes through a sound server. If the server goes away
// midway, PLAY says so, and the program goes on.
using WindowThroughServer = WindowWithServer;

TEST_F(WindowThroughServer, ServerGoneMidwayIsReportedAndTheProgramGoesOn) {
  const size_t frames = 10 * sample_rate;
  writeSoundFile(noise_file_, testSignal(frames), 1, sample_rate);
  click(Button::play);
  for (auto waited = 0ms; server_.firstSound() == SoundServer::Clock::time_point{};
       waited += 10ms) {
    ASSERT_LT(waited, 20s) << "nothing reached the server";
    std::this_thread::sleep_for(10ms);
  }
  server_.kill();

  ASSERT_TRUE(wrote("noise frames\n", 30s)) << output();
  std::smatch report;
  ASSERT_TRUE(std::regex_match(output(), report, cutShortReport(frames))) << output();
  EXPECT_LT(std::stoul(report[1]), frames) << "every frame played, though the server went midway";
  EXPECT_TRUE(stillRunning());
}

// Clicks made while PLAY holds the window were made on a window that did
// not answer: none is acted on once PLAY returns, neither another PLAY nor
// a GenNoise. A click after that works as ever.
class ClicksWhilePlayHolds : public WindowWithServer, public testing::WithParamInterface<Backend> {
 protected:
  ClicksWhilePlayHolds() : WindowWithServer(GetParam()) {}
};

TEST_P(ClicksWhilePlayHolds, AreNotActedOnAfterwards) {
  const std::vector<float> signal = testSignal(2 * sample_rate);
  writeSoundFile(noise_file_, signal, 1, sample_rate);
  const std::string played = readFile(noise_file_);
  click(Button::play);
  for (auto waited = 0ms; server_.firstSound() == SoundServer::Clock::time_point{};
       waited += 10ms) {
    ASSERT_LT(waited, 20s) << "nothing reached the server";
    std::this_thread::sleep_for(10ms);
  }
  window_->clickWhileItWaits(Button::play);
  window_->clickWhileItWaits(Button::play);
  window_->clickWhileItWaits(Button::gen_noise);
  ASSERT_TRUE(wrote("noise frames!\n", 30s)) << output();
  // A click acted on would have begun at once.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server_.settle(200ms));
  EXPECT_EQ(output(), finishedReport(signal.size()));
  EXPECT_EQ(readFile(noise_file_), played) << "GenNoise ran";
  expectPlayed(server_.captured(), signal);

  click(Button::gen_noise);
  EXPECT_TRUE(wrote(finishedReport(signal.size()) + written_reports, 30s)) << output();
  EXPECT_TRUE(stillRunning());
}

INSTANTIATE_TEST_SUITE_P(Desktops, ClicksWhilePlayHolds,
                         testing::Values(Backend::x11, Backend::wayland), desktopName);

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

class InstalledWindow : public WindowWithServer, public testing::WithParamInterface<Installed> {
 protected:
  InstalledWindow() : WindowWithServer(Backend::x11, 1, installedProgram(GetParam())) {}

  void SetUp() override {
    if (executable_.empty()) GTEST_SKIP() << "VELMORA_INSTALLED_PROGRAM names no program to test";
    if (access(executable_.c_str(), X_OK) != 0)
      GTEST_SKIP() << executable_ << " is not there: the test that installs it skipped";
    WindowWithServer::SetUp();
  }
};

TEST_P(InstalledWindow, GenNoiseWritesTheNoiseOfTheSecondItRan) {
  expectGenNoiseWritesTheNoiseOfTheSecondItRan();
}

TEST_P(InstalledWindow, PlaysGenNoisesFileToTheSoundServerUnchanged) {
  std::string file;
  ASSERT_NO_FATAL_FAILURE(genNoiseThenPlay(150s, file));
  EXPECT_EQ(output(), finishedReport(lfa_eleNum));
  ASSERT_TRUE(server_.settle(500ms));
  expectPlayed(server_.captured(), samplesOf(file), lfa_eleNum);
}

INSTANTIATE_TEST_SUITE_P(From, InstalledWindow,
                         testing::Values(Installed{"MakeInstall", INSTALLED_ROOT},
                                         Installed{"Package", PACKAGED_ROOT},
                                         Installed{"Environment", nullptr}),
                         [](const testing::TestParamInfo<Installed>& info) {
                           return info.param.name;
                         });
