// Chunk mixing of the loop player: gain ramps, mute and solo, role buses,
// lane limit, loop wrap, stop and set fade-outs.

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

using plugintest::makeSet;

namespace
{
// Equals fadeLengthFor (48000): 5 ms of 48000 samples.
constexpr int kFade = 240;
// Each run renders one chunk of this many samples unless a shorter n is given.
constexpr int kChunk = 512;

// Holds a player with its control and output buffers so processChunk can be driven directly; tests
// change the fields between runs.
struct PlayerRig
{
    LoopPlayer player;
    LaneControls controls;
    std::vector<float> mainL = std::vector<float> (kChunk), mainR = std::vector<float> (kChunk);
    // Sixteen channels, a left and right pair per aux bus: bus k writes auxData[2k] and auxData[2k
    // + 1].
    std::vector<std::vector<float>> auxData = std::vector<std::vector<float>> (16, std::vector<float> (kChunk));
    // Null pointers until enableAux, so by default no aux bus receives output.
    std::array<LoopPlayer::AuxPair, kNumAuxBuses> aux {};
    // processChunk uses only the first auxCount entries of aux; 0 means main output only.
    int auxCount = 0;
    float masterDb = 0.0f;

    PlayerRig()
    {
        // Sized to the largest chunk a run can ask for before any mixing happens.
        player.rampBuffer.assign (kChunk, 0.0f);
        // Set directly rather than from a sample rate, so every ramp here lasts kFade samples.
        player.fadeLength = kFade;
    }

    void enableAux()
    {
        for (size_t k = 0; k < kNumAuxBuses; ++k)
            aux[k] = { auxData[2 * k].data(), auxData[2 * k + 1].data() };
        auxCount = kNumAuxBuses;
    }

    void run (int n = kChunk)
    {
        // Every output is zeroed first, so after a run the buffers hold only that chunk.
        std::fill (mainL.begin(), mainL.end(), 0.0f);
        std::fill (mainR.begin(), mainR.end(), 0.0f);
        for (auto& a : auxData)
            std::fill (a.begin(), a.end(), 0.0f);
        player.processChunk (controls, masterDb, mainL.data(), mainR.data(), aux, auxCount, n);
    }

    /** Runs until every ramp has settled. */
    void settle() { run(); }
};

/** Lane i plays the constant 2^i, so the sum tells which lanes sound. */
float powerOfTwo (int lane, std::int64_t) { return (float) (1 << lane); }
} // namespace

TEST (LoopPlayer, FadeLengthIsFiveMillisecondsAndAtLeastSixteen)
{
    // 48000 × 0.005 = 240; 2000 × 0.005 = 10, raised to the minimum of 16.
    EXPECT_EQ (LoopPlayer::fadeLengthFor (48000.0), 240);
    EXPECT_EQ (LoopPlayer::fadeLengthFor (44100.0), 221); // 220.5 rounds away from zero
    EXPECT_EQ (LoopPlayer::fadeLengthFor (2000.0), 16);
}

TEST (LoopPlayer, RoleToAuxTable)
{
    // Expected aux bus for roles 0 to 13; several roles share a bus, and a role past the table,
    // such as 99, falls to bus 7.
    const int expected[] = { 0, 1, 1, 1, 2, 3, 4, 5, 5, 5, 6, 6, 7, 7 };
    for (int role = 0; role <= 13; ++role)
        EXPECT_EQ (auxIndexForRole (role), expected[role]) << role;
    EXPECT_EQ (auxIndexForRole (99), 7);
}

TEST (LoopPlayer, UnmuteRampsLinearlyOverFadeLength)
{
    auto set = makeSet ({ zolt::KICK }, 48000, [] (int, std::int64_t) { return 1.0f; });
    PlayerRig rig;
    rig.player.current = set.get();
    // A muted lane's gain is 0, so the first run is silent.
    rig.controls[0].mute = true;
    rig.run();
    EXPECT_EQ (rig.mainL[100], 0.0f);

    rig.controls[0].mute = false;
    rig.run();
    // Sample j carries gain (j + 1) / 240, so the ramp reaches exactly 1 at sample 239 and stays
    // there.
    for (int j = 0; j < kFade; ++j)
        ASSERT_NEAR (rig.mainL[(size_t) j], (j + 1) / (float) kFade, 1.0e-4f) << j;
    for (int j = kFade; j < kChunk; ++j)
        ASSERT_FLOAT_EQ (rig.mainL[(size_t) j], 1.0f);
    EXPECT_FLOAT_EQ (rig.player.laneGain[0], 1.0f);
}

TEST (LoopPlayer, GainChangeRampsLinearlyInTheGainDomain)
{
    auto set = makeSet ({ zolt::KICK }, 48000, [] (int, std::int64_t) { return 1.0f; });
    PlayerRig rig;
    rig.player.current = set.get();
    // settle brings the gain to 1 first, so the ramp below starts from unity.
    rig.settle();
    rig.controls[0].gainDb = -6.0f;
    rig.run();
    // −6 dB is 10^(−6/20) = 10^(−0.3) ≈ 0.501; the ramp is a straight line in this linear gain,
    // not in dB.
    const float target = std::pow (10.0f, -0.3f);
    for (int j = 0; j < kFade; ++j)
        ASSERT_NEAR (rig.mainL[(size_t) j], 1.0f + (target - 1.0f) * (j + 1) / kFade, 1.0e-4f) << j;
    EXPECT_NEAR (rig.mainL[kChunk - 1], target, 1.0e-6f);
}

TEST (LoopPlayer, SoloSilencesOthersAndMuteWinsOverSolo)
{
    auto set = makeSet ({ zolt::KICK, zolt::SNARE, zolt::HAT, zolt::PERC }, 48000, powerOfTwo);
    PlayerRig rig;
    rig.player.current = set.get();
    rig.settle();
    // The lanes play 1, 2, 4 and 8, so a sum of 15 means all four sound.
    EXPECT_FLOAT_EQ (rig.mainL.back(), 15.0f);

    rig.controls[2].solo = true;
    rig.run();
    // Lanes 0, 1 and 3 fall over the fade; lane 2 stays.
    EXPECT_NEAR (rig.mainL[kFade / 2 - 1], 4.0f + 11.0f * 0.5f, 1.0e-3f);
    EXPECT_FLOAT_EQ (rig.mainL.back(), 4.0f);

    // Muting the only soloed lane silences everything rather than bringing the other lanes back.
    rig.controls[2].mute = true;
    rig.run();
    EXPECT_FLOAT_EQ (rig.mainL.back(), 0.0f);
}

TEST (LoopPlayer, AuxBusesCarryExactlyWhatEachLaneAddsToMain)
{
    // KICK, SNARE, RIM, HAT, OPENHAT, TOM, CYMBALS, BREAK: one lane per aux bus.
    const std::vector<int> roles { zolt::KICK, zolt::SNARE, zolt::RIM, zolt::HAT, zolt::OPENHAT, zolt::TOM, zolt::CYMBALS, zolt::BREAK };
    // Each lane's signal is scaled by its index plus one, so a lane sent to the wrong bus would
    // show in the per-bus check.
    auto set = makeSet (roles, 48000, [] (int lane, std::int64_t k) { return 0.01f * (float) (lane + 1) * (float) ((k % 7) - 3); });
    PlayerRig rig;
    rig.enableAux();
    rig.player.current = set.get();
    // A gain on lane 3 checks that the buses get the signal after the lane gain, just as main
    // does.
    rig.controls[3].gainDb = 4.0f;
    rig.run();
    for (size_t j = 0; j < (size_t) kChunk; ++j)
    {
        float sumL = 0.0f, sumR = 0.0f;
        for (size_t k = 0; k < kNumAuxBuses; ++k)
        {
            sumL += rig.auxData[2 * k][j];
            sumR += rig.auxData[2 * k + 1][j];
        }
        // Per sample, the eight buses add up to main within 1e-5 on both sides.
        ASSERT_NEAR (sumL, rig.mainL[j], 1.0e-5f) << j;
        ASSERT_NEAR (sumR, rig.mainR[j], 1.0e-5f) << j;
    }
    // Each bus holds exactly its own lane: bus 5 ("Perc / Shaker / Tom") is the TOM lane alone.
    const auto tomAlone = makeSet ({ zolt::TOM }, 48000, [] (int, std::int64_t k) { return 0.06f * (float) ((k % 7) - 3); });
    PlayerRig single;
    single.player.current = tomAlone.get();
    single.run();
    for (size_t j = 0; j < (size_t) kChunk; ++j)
        ASSERT_FLOAT_EQ (rig.auxData[10][j], single.mainL[j]) << j;
}

TEST (LoopPlayer, DisabledAuxBusLeavesTheLaneInMainOnly)
{
    auto set = makeSet ({ zolt::TOM }, 48000, [] (int, std::int64_t) { return 0.5f; });
    PlayerRig rig;
    rig.enableAux();
    // Clearing bus 5's pointers disables it; the lane still reaches main.
    rig.aux[5] = {}; // "Perc / Shaker / Tom" disabled
    rig.player.current = set.get();
    rig.settle();
    EXPECT_FLOAT_EQ (rig.mainL.back(), 0.5f);
    for (const auto& a : rig.auxData)
        EXPECT_EQ (*std::max_element (a.begin(), a.end()), 0.0f);

    // With fewer aux buses than the lane's index, the same.
    PlayerRig few;
    few.enableAux();
    // Only buses 0 to 4 are passed, so bus 5, which the TOM lane would use, receives nothing.
    few.auxCount = 5;
    few.player.current = set.get();
    few.settle();
    EXPECT_FLOAT_EQ (few.mainL.back(), 0.5f);
    EXPECT_EQ (few.auxData[10].back(), 0.0f);
}

TEST (LoopPlayer, NinthLaneIsNeverHeard)
{
    std::vector<int> roles (9, zolt::PERC);
    // Lanes 0 to 7 play 1 and lane 8 plays 100; a sum of 8 shows the ninth lane is left out.
    auto set = makeSet (roles, 48000, [] (int lane, std::int64_t) { return lane == 8 ? 100.0f : 1.0f; });
    PlayerRig rig;
    rig.player.current = set.get();
    rig.settle();
    EXPECT_FLOAT_EQ (rig.mainL.back(), 8.0f);
}

TEST (LoopPlayer, ChunkAcrossTheLoopEndWraps)
{
    const std::int64_t length = 1000;
    auto set = makeSet ({ zolt::KICK }, length, [] (int, std::int64_t k) { return (float) k; });
    PlayerRig rig;
    rig.player.current = set.get();
    rig.settle();
    // Ten samples before the end: samples 990 to 999 are followed by 0 to 89, and the position
    // ends at 90.
    rig.player.position = length - 10;
    rig.run (100);
    for (int j = 0; j < 100; ++j)
        ASSERT_FLOAT_EQ (rig.mainL[(size_t) j], (float) ((length - 10 + j) % length)) << j;
    EXPECT_EQ (rig.player.position, 90);
}

TEST (LoopPlayer, StopRampsEveryLaneToSilenceAndCountsDown)
{
    auto set = makeSet ({ zolt::KICK, zolt::HAT }, 48000, [] (int, std::int64_t) { return 1.0f; });
    PlayerRig rig;
    rig.player.current = set.get();
    rig.settle();
    // A stop ramps every lane down over stopRemaining samples, counting it down by one per sample.
    rig.player.stopRemaining = kFade;
    rig.run (100);
    EXPECT_EQ (rig.player.stopRemaining, kFade - 100);
    // Two lanes at 1.0 give 2 × 239/240 on the first sample of the stop.
    EXPECT_NEAR (rig.mainL[0], 2.0f * (kFade - 1) / kFade, 1.0e-4f);
    // 140 samples remain, so the stop ends inside this 200-sample run and sample 199 is silent.
    rig.run (200);
    EXPECT_EQ (rig.player.stopRemaining, 0);
    EXPECT_EQ (rig.mainL[199], 0.0f);
    EXPECT_EQ (rig.player.laneGain[0], 0.0f);
}

TEST (LoopPlayer, ReplacedSetFadesOutLinearlyWhileTheNewOneRisesAtTheSamePosition)
{
    auto oldSet = makeSet ({ zolt::KICK }, 48000, [] (int, std::int64_t) { return 1.0f; });
    auto newSet = makeSet ({ zolt::KICK }, 48000, [] (int, std::int64_t) { return 2.0f; });
    PlayerRig rig;
    rig.player.current = oldSet.get();
    rig.settle();
    // The old set fades from the current position, and the new set, installed next, starts from
    // that same position.
    rig.player.beginFadeOut (oldSet.get(), rig.player.position);
    rig.player.current = newSet.get();
    // hazardFading names the fading set while the fade runs and is cleared once it ends.
    EXPECT_EQ (rig.player.hazardFading.load(), oldSet.get());
    rig.run();
    for (int j = 0; j < kFade; ++j)
        ASSERT_NEAR (rig.mainL[(size_t) j], (float) (kFade - j - 1) / kFade + 2.0f * (j + 1) / kFade, 1.0e-4f) << j;
    EXPECT_FLOAT_EQ (rig.mainL.back(), 2.0f);
    EXPECT_EQ (rig.player.fadingOut, nullptr);
    EXPECT_EQ (rig.player.hazardFading.load(), nullptr);
}

TEST (LoopPlayer, MaterialCrossfadedIntoItselfNeitherSwellsNorSteps)
{
    auto a = makeSet ({ zolt::KICK }, 48000, [] (int, std::int64_t) { return 0.5f; });
    auto b = makeSet ({ zolt::KICK }, 48000, [] (int, std::int64_t) { return 0.5f; });
    PlayerRig rig;
    rig.player.current = a.get();
    rig.settle();
    rig.player.beginFadeOut (a.get(), rig.player.position);
    rig.player.current = b.get();
    rig.run();
    // As the two weights sum to 1, identical material stays at 0.5 on every sample.
    for (int j = 0; j < kChunk; ++j)
        ASSERT_NEAR (rig.mainL[(size_t) j], 0.5f, 1.0e-6f) << j;
}

TEST (LoopPlayer, SilentPlayerBeginsNoFadeOut)
{
    auto set = makeSet ({ zolt::KICK }, 48000, [] (int, std::int64_t) { return 1.0f; });
    LoopPlayer player;
    // A player that has played nothing has no audible lane to fade, so no fade-out starts.
    player.beginFadeOut (set.get(), 0);
    EXPECT_EQ (player.fadingOut, nullptr);
    EXPECT_EQ (player.fadeRemaining, 0);
}

TEST (LoopPlayer, DamagedSetsAreSilentAndNeverReadOutOfBounds)
{
    // A lane shorter than the loop, a null lane and a set without length.
    auto set = std::make_shared<zolt::LoopSet>();
    set->lengthSamples = 1000;
    auto shortLane = std::make_shared<zolt::RenderedLane>();
    shortLane->audio.setSize (2, 10);
    shortLane->audio.clear();
    // A 10-sample lane in a 1000-sample loop and a null lane: the player must skip both rather
    // than read past the audio.
    set->lanes = { shortLane, nullptr };
    PlayerRig rig;
    rig.player.current = set.get();
    rig.run();
    EXPECT_EQ (rig.mainL.back(), 0.0f);

    // With a length of 0 the loop cannot play; the stop countdown still runs to 0 and the output
    // stays silent.
    auto empty = makeSet ({ zolt::KICK }, 0, [] (int, std::int64_t) { return 1.0f; });
    rig.player.current = empty.get();
    rig.player.stopRemaining = 100;
    rig.run();
    EXPECT_EQ (rig.player.stopRemaining, 0);
    EXPECT_EQ (rig.mainL.back(), 0.0f);
}
