// SPDX-License-Identifier: MIT
// Where each of a file's channels plays: the device's layouts, as it reports
// them or as they are known, and the layout chosen for a file's positions.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "channels.h"
#include "support/capture.h"

using namespace position;

constexpr uint32_t S = play_silent;

// What PipeWire's own ALSA plugin reports for itself, in ALSA's positions.
static play_device_layouts pipeWireReported() {
  return play_layouts_of(
      {{SND_CHMAP_MONO},
       {SND_CHMAP_FL, SND_CHMAP_FR},
       {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR},
       {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_FC},
       {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_FC, SND_CHMAP_LFE},
       {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_FC, SND_CHMAP_LFE,
        SND_CHMAP_SL, SND_CHMAP_SR}});
}

// A card whose only surround layout has side speakers and no rear ones.
static play_device_layouts sideCard() {
  return play_layouts_of(
      {{SND_CHMAP_FL, SND_CHMAP_FR},
       {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_SL, SND_CHMAP_SR}});
}

static play_device_layouts stereoCard() { return play_layouts_of({{SND_CHMAP_FL, SND_CHMAP_FR}}); }

struct LayoutChoice {
  const char* name;
  std::vector<int> positions;  // the file's; empty: none named
  uint32_t file_channels;
  play_device_layouts device;
  std::vector<uint32_t> expected;  // device channel i plays file channel expected[i]
};

void PrintTo(const LayoutChoice& c, std::ostream* os) { *os << c.name; }

class ChosenLayout : public testing::TestWithParam<LayoutChoice> {};

TEST_P(ChosenLayout, PutsEachChannelOnItsSpeakerOrSaysWhere) {
  const LayoutChoice& c = GetParam();
  const play_layout layout = play_choose_layout(c.positions, c.file_channels, c.device);
  ASSERT_EQ(layout.channels, c.expected.size());
  const std::vector<uint32_t> source(layout.source, layout.source + std::min(layout.channels, 8u));
  EXPECT_EQ(source, std::vector<uint32_t>(c.expected.begin(),
                                          c.expected.begin() + std::min(layout.channels, 8u)));
  bool plain = c.expected.size() == c.file_channels;
  for (uint32_t i = 0; i < std::min(layout.channels, 8u); ++i) plain = plain && c.expected[i] == i;
  EXPECT_EQ(layout.plain(), plain);
}

static std::vector<uint32_t> stored(uint32_t channels) {
  std::vector<uint32_t> order(channels);
  for (uint32_t i = 0; i < channels; ++i) order[i] = i;
  return order;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChosenLayout,
    testing::Values(
        // PulseAudio's plugin plays 3 and 7 channels' last on an auxiliary
        // channel: a centre or LFE goes where a wider layout has its speaker.
        LayoutChoice{"ThreeZeroOnPulse", {FL, FR, FC}, 3, play_pulse_layouts(), {0, 1, S, S, 2}},
        LayoutChoice{"TwoOneOnPulse", {FL, FR, LFE}, 3, play_pulse_layouts(), {0, 1, S, S, S, 2}},
        LayoutChoice{
            "ThreeOneOnPulse", {FL, FR, FC, LFE}, 4, play_pulse_layouts(), {0, 1, S, S, 2, 3}},
        LayoutChoice{"FiveOneOnPulse",
                     {FL, FR, FC, LFE, BL, BR},
                     6,
                     play_pulse_layouts(),
                     {0, 1, 4, 5, 2, 3}},
        LayoutChoice{"QuadOnPulse", {FL, FR, BL, BR}, 4, play_pulse_layouts(), stored(4)},
        // A position no layout has plays on a speaker left over, not on a
        // channel that no speaker plays.
        LayoutChoice{"SixOneOnPipeWire",
                     {FL, FR, FC, LFE, BL, BR, BC},
                     7,
                     pipeWireReported(),
                     {0, 1, 4, 5, 2, 3, 6, S}},
        LayoutChoice{"SevenChannelMaskOnPipeWire",
                     {FL, FR, FC, LFE, BC, SL, SR},
                     7,
                     pipeWireReported(),
                     {0, 1, 4, S, 2, 3, 5, 6}},
        LayoutChoice{"SixOneOnPulse",
                     {FL, FR, FC, LFE, BL, BR, BC},
                     7,
                     play_pulse_layouts(),
                     {0, 1, 4, 5, 2, 3, 6, S}},
        LayoutChoice{"BackCentreOnPulse", {FL, FR, BC}, 3, play_pulse_layouts(), {0, 1, 2, S}},
        LayoutChoice{"AmbisonicOnPulse", {W, W, W}, 3, play_pulse_layouts(), {0, 1, 2, S}},
        // A surround pair named side plays on rear speakers, and the other
        // way round, where the device has only the other pair.
        LayoutChoice{
            "SidePairOnRear", {FL, FR, FC, LFE, SL, SR}, 6, pipeWireReported(), {0, 1, 4, 5, 2, 3}},
        LayoutChoice{"RearPairOnSide", {FL, FR, FC, LFE, BL, BR}, 6, sideCard(), stored(6)},
        LayoutChoice{"SevenOneOnPipeWire",
                     {FL, FR, FC, LFE, BL, BR, SL, SR},
                     8,
                     pipeWireReported(),
                     {0, 1, 4, 5, 2, 3, 6, 7}},
        LayoutChoice{"StereoLeftRight", {L, R}, 2, pipeWireReported(), stored(2)},
        LayoutChoice{"StereoSwapped", {FR, FL}, 2, stereoCard(), {1, 0}},
        // What cannot be placed keeps its stored order.
        LayoutChoice{"NoRoomOnTheDevice", {FL, FR, FC, LFE, BL, BR}, 6, stereoCard(), stored(6)},
        LayoutChoice{"NoPositionsNamed", {}, 6, pipeWireReported(), stored(6)},
        LayoutChoice{"Mono", {M}, 1, play_pulse_layouts(), stored(1)},
        LayoutChoice{"MoreThanEight", {}, 10, play_pulse_layouts(), stored(10)},
        // A device that reports no layout is taken to play ALSA's usual
        // order for the file's own count, and no other.
        LayoutChoice{"FiveOneOnAnUnreportedDevice",
                     {FL, FR, FC, LFE, BL, BR},
                     6,
                     play_unreported_layouts(6),
                     {0, 1, 4, 5, 2, 3}},
        LayoutChoice{"ThreeZeroOnAnUnreportedDevice",
                     {FL, FR, FC},
                     3,
                     play_unreported_layouts(3),
                     stored(3)}),
    [](const testing::TestParamInfo<LayoutChoice>& info) { return info.param.name; });

// ALSA's report read as it is: a position's flags left out, one libsndfile
// has no name for as no position, the first layout of a count kept, and
// none of more than 8 channels.
TEST(DeviceLayouts, AreReadFromAlsasReport) {
  const play_device_layouts layouts = play_layouts_of(
      {{SND_CHMAP_FL | SND_CHMAP_PHASE_INVERSE, SND_CHMAP_FR | SND_CHMAP_DRIVER_SPEC},
       {SND_CHMAP_FR, SND_CHMAP_FL},
       {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_NA},
       {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_FC, SND_CHMAP_LFE,
        SND_CHMAP_SL, SND_CHMAP_SR, SND_CHMAP_RC}});
  EXPECT_EQ(layouts.of[2], (std::vector<int>{FL, FR}));
  EXPECT_EQ(layouts.of[3], (std::vector<int>{FL, FR, 0}));
  for (const uint32_t count : {1u, 4u, 5u, 6u, 7u, 8u}) EXPECT_TRUE(layouts.of[count].empty());
}

TEST(DeviceLayouts, ThoseOfPulseAudiosPluginEndInAnAuxiliaryChannelForThreeAndSeven) {
  const play_device_layouts pulse = play_pulse_layouts();
  EXPECT_EQ(pulse.of[1], (std::vector<int>{M}));
  EXPECT_EQ(pulse.of[3], (std::vector<int>{FL, FR, 0}));
  EXPECT_EQ(pulse.of[6], (std::vector<int>{FL, FR, BL, BR, FC, LFE}));
  EXPECT_EQ(pulse.of[7], (std::vector<int>{FL, FR, BL, BR, FC, LFE, 0}));
  EXPECT_EQ(pulse.of[8], (std::vector<int>{FL, FR, BL, BR, FC, LFE, SL, SR}));
}

TEST(DeviceLayouts, AreAskedForOnlyWhereAFileNamesMoreThanAStereoPair) {
  EXPECT_FALSE(play_needs_device_layouts({}));
  EXPECT_FALSE(play_needs_device_layouts({L, R}));
  EXPECT_FALSE(play_needs_device_layouts({FL, FR}));
  EXPECT_TRUE(play_needs_device_layouts({FR, FL}));
  EXPECT_TRUE(play_needs_device_layouts({FL, FR, FC}));
}
