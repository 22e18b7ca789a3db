// The audio callback with hand-built sets: host-locked and free play, drift
// correction, stop fade, set switches, role buses, retirement of sets and
// sample-rate changes. No library is installed, so no background render runs.

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

using plugintest::Harness;
using plugintest::makeSet;
using plugintest::setParam;

namespace
{
// At 120 BPM one beat is 24000 samples, so the 16-beat loop maps host ppq p to (p mod 16) * 24000.
constexpr std::int64_t kFourBars = 384000; // 4 bars at 120 BPM and 48 kHz

// Each test first removes the library, so only the sets a test publishes by hand are ever played.
class AudioCallback : public ::testing::Test
{
protected:
    void SetUp() override { plugintest::removeLibrary(); }

    // A set whose lanes all hold one constant value; by default it has a KICK and a HAT lane,
    // which sum in the main mix.
    static std::shared_ptr<const zolt::LoopSet> dcSet (float value = 0.25f, std::vector<int> roles = { zolt::KICK, zolt::HAT })
    {
        return makeSet (roles, kFourBars, [value] (int, std::int64_t) { return value; });
    }
};
} // namespace

// At 48 kHz the fade is 240 samples (5 ms) and the ramp buffer matches the 256-sample block; at 2
// kHz the fade is 16 and the ramp buffer 64, more than 5 ms or the block alone would give.
TEST_F (AudioCallback, PrepareSizesThePlayer)
{
    Harness h48 (48000.0, 256);
    EXPECT_EQ (h48.proc->player.fadeLength, 240);
    EXPECT_EQ (h48.proc->player.rampBuffer.size(), 256u);
    EXPECT_TRUE (h48.proc->prepared.load());

    Harness h2 (2000.0, 16);
    EXPECT_EQ (h2.proc->player.fadeLength, 16);
    EXPECT_EQ (h2.proc->player.rampBuffer.size(), 64u);
}

TEST_F (AudioCallback, HostLockedPositionFollowsThePpqOnTheBarGrid)
{
    struct Case
    {
        double ppq;
        std::int64_t target;
    };
    // ppq wraps onto the 16-beat loop: 17.5 is beat 1.5, so 3/32 of the loop; -1 is beat 15, so
    // 15/16; 0 and 64 both land on the loop start.
    for (const auto& c : { Case { 17.5, kFourBars * 3 / 32 }, Case { -1.0, kFourBars * 15 / 16 }, Case { 0.0, 0 },
                           Case { 64.0, 0 } })
    {
        Harness h;
        h.publish (dcSet());
        h.head.playing = true;
        h.head.ppq = c.ppq;
        h.process();
        // The position has moved on by one 256-sample block past the grid target, and the playhead
        // is that position as a fraction of the loop.
        EXPECT_EQ (h.proc->player.position, c.target + 256) << c.ppq;
        EXPECT_DOUBLE_EQ (h.proc->playhead.load(), (double) (c.target + 256) / kFourBars) << c.ppq;
        EXPECT_TRUE (h.proc->hostPlaying.load());
        EXPECT_TRUE (h.proc->playback.hostLocked);
        EXPECT_GT (h.peak (0), 0.0f);
    }
}

TEST_F (AudioCallback, DriftUpToTwoMillisecondsIsPulledBackGraduallyBeyondItCorrectedWithACrossfade)
{
    Harness h (48000.0, 128);
    h.publish (dcSet());
    h.head.playing = true;
    h.process (4);
    ASSERT_EQ (h.proc->player.position, 512);
    ASSERT_EQ (h.proc->player.fadingOut, nullptr);

    // The host is 96 samples ahead: no crossfade; the block is read 2 samples (1/64 of it)
    // faster, and so on until the loop is back on the grid.
    h.head.ppq = (512.0 + 96.0) / 24000.0;
    h.process();
    EXPECT_EQ (h.proc->player.position, 640 + 2);
    EXPECT_EQ (h.proc->player.frac, 0.0);
    EXPECT_EQ (h.proc->player.fadingOut, nullptr);
    // Each 128-sample block gains 2 samples, so the 47 further blocks close the remaining 94 of
    // the 96 samples without a jump.
    h.process (47);
    EXPECT_EQ (h.proc->player.position, 640 + 96 + 47 * 128);
    EXPECT_EQ (h.proc->player.fadingOut, nullptr);

    // 97 samples ahead: resynchronised, the old position fades out.
    const auto at = (double) h.proc->player.position;
    // One sample past the 96-sample limit, so the position jumps instead of drifting back.
    h.head.ppq = (at + 97.0) / 24000.0;
    h.process();
    EXPECT_EQ (h.proc->player.position, (std::int64_t) at + 97 + 128);
    EXPECT_NE (h.proc->player.fadingOut, nullptr);
    // The 240-sample fade has already spent this block's 128 samples.
    EXPECT_EQ (h.proc->player.fadeRemaining, 240 - 128);

    // 97 samples behind: corrected as well.
    const auto now = (double) h.proc->player.position;
    h.head.ppq = (now - 97.0) / 24000.0;
    h.process();
    EXPECT_EQ (h.proc->player.position, (std::int64_t) now - 97 + 128);
}

TEST_F (AudioCallback, ATempoMismatchIsBridgedOnTheHostGrid)
{
    Harness h (48000.0, 128);
    h.publish (dcSet());
    h.head.playing = true;
    h.process();
    h.head.bpm = 125.0; // until the re-tempo render arrives, the set is read at 125/120
    h.head.ppq = 10.0;
    h.process();
    const double rate = 125.0 / 120.0;
    EXPECT_DOUBLE_EQ (h.proc->player.rate, rate);
    // ppq 10 is 10/16 of the loop (240000 samples), and the block then advances by 128 samples
    // times 125/120.
    EXPECT_NEAR ((double) h.proc->player.position + h.proc->player.frac, kFourBars * 10.0 / 16.0 + 128.0 * rate, 1.0e-6);
    EXPECT_DOUBLE_EQ (h.proc->tempo.load(), 125.0);
    EXPECT_NE (h.proc->player.fadingOut, nullptr); // the jump of the host's position crossfades
}

TEST_F (AudioCallback, StopFadesToSilenceThenPlayheadReadsZeroAndRestartResumesAtTheHostPosition)
{
    Harness h;
    h.publish (dcSet (0.25f));
    h.head.playing = true;
    h.process (4);
    // Channel 0 is the main mix: KICK and HAT at 0.25 each give 0.5.
    EXPECT_FLOAT_EQ (h.buffer.getSample (0, 255), 0.5f);

    h.head.playing = false;
    h.process();
    // The stop fade is a 240-sample ramp, so its first sample is already scaled by 239/240 and the
    // level reaches zero at sample 240.
    EXPECT_NEAR (h.buffer.getSample (0, 0), 0.5f * 239.0f / 240.0f, 1.0e-4f);
    for (int j = 1; j < 240; ++j)
        ASSERT_LT (h.buffer.getSample (0, j), h.buffer.getSample (0, j - 1)) << j;
    for (int j = 240; j < 256; ++j)
        ASSERT_EQ (h.buffer.getSample (0, j), 0.0f) << j;
    EXPECT_FALSE (h.proc->hostPlaying.load());

    h.process();
    EXPECT_EQ (h.proc->playhead.load(), 0.0);
    EXPECT_EQ (h.peak (0), 0.0f);
    EXPECT_FALSE (h.proc->playback.wasPlaying);

    h.head.playing = true;
    h.head.ppq = 8.0;
    h.process();
    // ppq 8 is half of the 16-beat loop, 192000 samples, plus the block just played.
    EXPECT_EQ (h.proc->player.position, kFourBars / 2 + 256);
    EXPECT_GT (h.peak (0), 0.0f);
}

TEST_F (AudioCallback, SetReplacedBeforeItSoundedStartsNoSecondFadeOut)
{
    Harness h (48000.0, 64);
    auto a = dcSet (0.25f);
    auto b = dcSet (0.5f);
    auto c = dcSet (1.0f);
    h.publish (a);
    h.head.playing = true;
    h.process (4);

    h.publish (b);
    // A zero-sample block takes up the published set, which starts a fade of a without any of b
    // being heard.
    h.processSamples (0); // b is picked up but never renders
    EXPECT_EQ (h.proc->player.fadingOut, a.get());
    EXPECT_EQ (h.proc->player.current, b.get());

    h.publish (c);
    h.processSamples (64);
    // Because b never sounded, publishing c keeps a in the fade slot instead of starting a second
    // fade from b.
    EXPECT_EQ (h.proc->player.fadingOut, a.get());
    EXPECT_EQ (h.proc->player.hazardFading.load(), a.get());
    EXPECT_EQ (h.proc->player.current, c.get());
    EXPECT_EQ (h.proc->player.fadeRemaining, 240 - 64);

    h.process (4);
    EXPECT_EQ (h.proc->player.fadingOut, nullptr);
    // c's 1.0 on two lanes sums to 2.0 in the main mix.
    EXPECT_FLOAT_EQ (h.buffer.getSample (0, 63), 2.0f);
}

TEST_F (AudioCallback, AutoPlayWithoutTransportPlaysFromTheStartAfterARestartRequest)
{
    Harness h (48000.0, 128, false);
    h.publish (dcSet());
    h.process();
    EXPECT_EQ (h.peak (0), 0.0f); // no transport, no auto play
    // Without a host transport the tempo comes from the "intbpm" parameter.
    EXPECT_DOUBLE_EQ (h.proc->tempo.load(), 140.0); // "intbpm"

    setParam (*h.proc, "intbpm", 120.0f); // the set's own tempo: played sample for sample
    h.proc->autoPlay = true;
    h.proc->restartRequested = true;
    h.process();
    // A restart plays from the loop start, so one 128-sample block ends at 128.
    EXPECT_EQ (h.proc->player.position, 128);
    EXPECT_GT (h.peak (0), 0.0f);
    EXPECT_FALSE (h.proc->hostPlaying.load());

    h.process (9);
    // Ten blocks of 128 in all.
    EXPECT_EQ (h.proc->player.position, 1280);
    h.proc->restartRequested = true;
    h.process();
    // A second restart rewinds to the start, and the position it left fades out.
    EXPECT_EQ (h.proc->player.position, 128);
    EXPECT_NE (h.proc->player.fadingOut, nullptr);
}

// A positive host tempo is taken over, zero or negative keeps the last tempo, and huge values are
// clamped to kMaxTempo.
TEST_F (AudioCallback, HostTempoOfZeroOrLessIsIgnored)
{
    Harness h;
    h.head.bpm = 133.0;
    h.process();
    EXPECT_DOUBLE_EQ (h.proc->tempo.load(), 133.0);
    h.head.bpm = 0.0;
    h.process();
    EXPECT_DOUBLE_EQ (h.proc->tempo.load(), 133.0);
    h.head.bpm = -20.0;
    h.process();
    EXPECT_DOUBLE_EQ (h.proc->tempo.load(), 133.0);
    h.head.bpm = 1.0e9; // absurd: clamped to the range the renderer works in
    h.process();
    EXPECT_DOUBLE_EQ (h.proc->tempo.load(), VOVEZIVIVProcessor::kMaxTempo);
}

TEST_F (AudioCallback, PlayWithoutPositionRunsFreeOnThePlayFlag)
{
    Harness h;
    h.publish (dcSet());
    h.head.hasPpq = false;
    h.head.playing = true;
    h.process (3);
    // Without a ppq the loop runs from its start: three 256-sample blocks give 768.
    EXPECT_EQ (h.proc->player.position, 768);
    EXPECT_FALSE (h.proc->playback.hostLocked);
    EXPECT_TRUE (h.proc->hostPlaying.load()); // a tempo is known
    EXPECT_GT (h.peak (0), 0.0f);
}

TEST_F (AudioCallback, RoleBusesFollowTheBusLayout)
{
    Harness h;
    auto set = makeSet ({ zolt::KICK, zolt::TOM }, kFourBars, [] (int lane, std::int64_t) { return lane == 0 ? 0.25f : 0.125f; });
    h.publish (set);
    h.head.playing = true;
    h.process (2);
    // Bus k's channels are 2k and 2k + 1; KICK feeds bus 1, TOM bus 6.
    EXPECT_FLOAT_EQ (h.buffer.getSample (0, 255), 0.375f);
    EXPECT_FLOAT_EQ (h.buffer.getSample (2, 255), 0.25f);
    EXPECT_FLOAT_EQ (h.buffer.getSample (12, 255), 0.125f);
    EXPECT_FLOAT_EQ (h.buffer.getSample (13, 255), 0.125f);

    // With "Perc / Shaker / Tom" disabled the TOM lane is heard in the main mix only.
    auto layout = h.proc->getBusesLayout();
    layout.outputBuses.getReference (6) = juce::AudioChannelSet::disabled();
    ASSERT_TRUE (h.proc->setBusesLayout (layout));
    // After the layout change the processor is prepared again and the buffer resized to the new
    // channel count, 16 with bus 6 gone.
    h.proc->prepareToPlay (48000.0, 256);
    h.buffer.setSize (h.proc->getTotalNumOutputChannels(), 256);
    ASSERT_EQ (h.buffer.getNumChannels(), 16);
    h.process (2);
    EXPECT_FLOAT_EQ (h.buffer.getSample (0, 255), 0.375f);
    EXPECT_FLOAT_EQ (h.buffer.getSample (2, 255), 0.25f);
    // Channels 4 to 15 stay silent: the TOM lane has no bus of its own left and the HAT lane is
    // silent here.
    for (int ch = 4; ch < 16; ++ch)
        EXPECT_EQ (h.buffer.getMagnitude (ch, 0, 256), 0.0f) << ch;
}

TEST_F (AudioCallback, RetiredSetSurvivesWhileOnlyTheFadeHoldsItAndIsReleasedAfter)
{
    Harness h (48000.0, 64);
    auto a = dcSet (0.25f);
    std::weak_ptr<const zolt::LoopSet> weakA = a;
    h.publish (std::move (a));
    h.head.playing = true;
    h.process (4);

    h.publish (dcSet (0.5f));
    // Publishing a new set moves the previous one into retiredSets.
    EXPECT_EQ (h.proc->retiredSets.size(), 1u);
    h.process (2); // a is now held only by the fade slot
    ASSERT_EQ (h.proc->player.hazardCurrent.load(), h.proc->currentSet.get());
    ASSERT_EQ (h.proc->player.hazardFading.load(), h.proc->retiredSets.front().get());
    // The fade's hazard pointer still names a, so collection must not free it.
    h.proc->collectRetired();
    EXPECT_FALSE (weakA.expired());

    // Blocks of 64: two earlier plus these three make 320 samples, more than the 240-sample fade,
    // so the fade slot clears.
    h.process (3); // the fade ends
    EXPECT_EQ (h.proc->player.hazardFading.load(), nullptr);
    h.proc->collectRetired();
    EXPECT_TRUE (weakA.expired());
    EXPECT_TRUE (h.proc->retiredSets.empty());
}

// A change of half a hertz keeps the set at rate 1.0; a change to 44100 starts a new render
// generation and reads the old set at 48000 / 44100 until then.
TEST_F (AudioCallback, ASampleRateChangeBeyondHalfAHertzBridgesTheSet)
{
    Harness h;
    auto set = dcSet();
    h.publish (set);
    h.head.playing = true;
    h.process();

    h.proc->prepareToPlay (48000.5, 256);
    EXPECT_EQ (h.proc->publishedSet.load(), set.get());
    h.process (2);
    EXPECT_GT (h.peak (0), 0.0f);
    EXPECT_EQ (h.proc->player.rate, 1.0);

    const auto generation = h.proc->renderGeneration.load();
    h.proc->prepareToPlay (44100.0, 256);
    h.sampleRate = 44100.0;
    EXPECT_EQ (h.proc->publishedSet.load(), set.get()); // kept, and read at 48000 / 44100
    EXPECT_EQ (h.proc->renderGeneration.load(), generation + 1);
    // 5 ms at 44100 Hz is 220.5 samples, which comes out as 221.
    EXPECT_EQ (h.proc->player.fadeLength, 221);
    h.process (4);
    EXPECT_GT (h.peak (0), 0.0f);
    EXPECT_NEAR (h.proc->player.rate, 48000.0 / 44100.0, 1.0e-3);
}

TEST_F (AudioCallback, EffectsShapeTheMainBusOnlyAndOnlyWhenOn)
{
    Harness h;
    // A single KICK lane with a 200-sample burst of 0.5 every 4800 samples, so the main mix and
    // the kick bus carry the same signal.
    auto set = makeSet ({ zolt::KICK }, kFourBars, [] (int, std::int64_t k) { return (k % 4800) < 200 ? 0.5f : 0.0f; });
    h.publish (set);
    h.head.playing = true;
    h.process (40);
    // With effects off the main bus (channel 0) matches the kick bus (channel 2) sample for
    // sample.
    for (int j = 0; j < 256; ++j)
        ASSERT_EQ (h.buffer.getSample (0, j), h.buffer.getSample (2, j)) << j;

    h.proc->parameters.getParameter ("fx1on")->setValueNotifyingHost (1.0f);
    h.proc->parameters.getParameter ("fx1")->setValueNotifyingHost (1.0f);
    float difference = 0.0f;
    // Forty blocks give the effect time for its output to differ from the kick bus by more than
    // 1e-3.
    for (int b = 0; b < 40; ++b)
    {
        h.process();
        for (int j = 0; j < 256; ++j)
            difference = std::max (difference, std::abs (h.buffer.getSample (0, j) - h.buffer.getSample (2, j)));
    }
    EXPECT_GT (difference, 1.0e-3f); // the room tail reaches the main bus, not the kick bus
}
