// The playback object without a host: a set made for another tempo (or rate)
// is bridged on the host's bar grid, the crossfade to the set rendered for the
// new tempo has no step of its own, lanes a switch keeps change level by a
// ramp, and none of it allocates. With the processor: offline renders wait for
// the set of the current tempo, real-time processing never does.

#include "PluginTestSupport.h"

#include "AllocCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace plugintest;

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

/** Samples of bars at bpm and 48 kHz. */
std::int64_t barsAt (int bars, double bpm) { return std::llround (bars * 240.0 / bpm * kRate); }

/** One lane of a sine with a whole number of cycles in the loop: the same music at any tempo. */
std::shared_ptr<const zolt::LoopSet> sineSet (double bpm, int cycles = 400, float trimDb = 0.0f)
{
    const auto length = barsAt (4, bpm);
    return makeSet ({ zolt::KICK }, length,
                    [=] (int, std::int64_t k) {
                        return 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * cycles * (double) k / (double) length);
                    },
                    bpm, 4, trimDb);
}

/** The playback object with the members it needs, as the processor holds them. */
struct Rig
{
    LoopPlayer player;
    LaneControls controls;
    std::atomic<const zolt::LoopSet*> published { nullptr };
    std::atomic<double> sampleRate { kRate }, tempo { 120.0 }, playhead { 0.0 };
    std::atomic<bool> hostPlaying { false }, autoPlay { false }, restart { false };
    Playback playback { { player, controls, published, sampleRate, tempo, playhead, hostPlaying, autoPlay, restart } };
    std::vector<float> left = std::vector<float> (kBlock), right = std::vector<float> (kBlock);
    std::vector<std::vector<float>> aux = std::vector<std::vector<float>> (2 * kNumAuxBuses, std::vector<float> (kBlock));
    HostTransport transport;

    Rig()
    {
        player.rampBuffer.assign (kBlock, 0.0f);
        player.fadeLength = LoopPlayer::fadeLengthFor (kRate);
        player.trimRampLength = LoopPlayer::trimRampLengthFor (kRate);
        transport.playing = true;
        transport.ppqKnown = true;
        transport.bpm = 120.0;
    }

    /** One block at the transport's tempo; the transport moves on by the block. */
    void block()
    {
        BlockOutputs out;
        std::fill (left.begin(), left.end(), 0.0f);
        std::fill (right.begin(), right.end(), 0.0f);
        for (auto& a : aux)
            std::fill (a.begin(), a.end(), 0.0f);
        out.left = left.data();
        out.right = right.data();
        for (size_t k = 0; k < kNumAuxBuses; ++k)
            out.aux[k] = { aux[2 * k].data(), aux[2 * k + 1].data() };
        out.auxCount = kNumAuxBuses;
        out.numSamples = kBlock;
        playback.process (transport, 140.0, 0.0f, out);
        transport.ppq += kBlock * transport.bpm / (60.0 * kRate);
    }

    /** How far (ms at the host tempo) the read position is from the host's bar grid. */
    double gridErrorMs() const
    {
        const auto* set = player.current;
        const double loopBeats = set->bars * 4.0;
        double ph = std::fmod (transport.ppq, loopBeats);
        const double expected = (double) set->lengthSamples * ph / loopBeats;
        double error = (double) player.position + player.frac - expected;
        const auto length = (double) set->lengthSamples;
        error = std::remainder (error, length);
        return std::abs (error) / length * loopBeats * 60000.0 / transport.bpm;
    }
};

/** The largest step between neighbouring samples. */
float largestStep (const std::vector<float>& x)
{
    float step = 0.0f;
    for (size_t i = 1; i < x.size(); ++i)
        step = std::max (step, std::abs (x[i] - x[i - 1]));
    return step;
}
} // namespace

TEST (Bridging, ATempoStepAndAFourSecondRampStayOnTheHostGridAtEveryBlock)
{
    const auto set = sineSet (120.0);
    for (bool ramp : { false, true })
    {
        Rig rig;
        rig.published = set.get();
        for (int b = 0; b < 100; ++b)
            rig.block();
        const int blocks = (int) (4.0 * kRate / kBlock);
        double worst = 0.0;
        for (int b = 0; b < blocks + 400; ++b)
        {
            rig.transport.bpm = ramp ? 120.0 + 30.0 * std::min (1.0, (double) b / blocks) : 132.0;
            rig.block();
            worst = std::max (worst, rig.gridErrorMs());
            EXPECT_EQ (rig.player.fadeRemaining, 0) << "no crossfade: the grid is followed, not jumped to, block " << b;
        }
        EXPECT_LT (worst, 1.0) << (ramp ? "ramp" : "step");
        EXPECT_NE (rig.player.rate, 1.0);
        EXPECT_DOUBLE_EQ (rig.tempo.load(), ramp ? 150.0 : 132.0);
    }
}

TEST (Bridging, TheCrossfadeToTheRenderedSetHasNoStepAboveTheMaterialsOwn)
{
    const auto at120 = sineSet (120.0);
    const auto at132 = sineSet (132.0);
    std::vector<float> own (at132->lanes[0]->audio.getReadPointer (0),
                            at132->lanes[0]->audio.getReadPointer (0) + at132->lengthSamples);
    const float materialStep = largestStep (own);

    Rig rig;
    rig.published = at120.get();
    for (int b = 0; b < 100; ++b)
        rig.block();
    std::vector<float> heard;
    rig.transport.bpm = 132.0;
    for (int b = 0; b < 400; ++b)
    {
        if (b == 150)
            rig.published = at132.get(); // the render for the new tempo arrives
        rig.block();
        heard.insert (heard.end(), rig.left.begin(), rig.left.end());
    }
    EXPECT_EQ (rig.player.current, at132.get());
    EXPECT_EQ (rig.player.rate, 1.0) << "played sample for sample again";
    EXPECT_LE (largestStep (heard), materialStep * 1.02f);
    EXPECT_LT (rig.gridErrorMs(), 1.0);
}

TEST (Bridging, LanesASwitchKeepsChangeLevelByARampNotAJump)
{
    // The same lane in both sets (as the lane cache hands it over), under a trim that drops 6 dB.
    auto before = std::make_shared<zolt::LoopSet> (*makeSet ({ zolt::KICK, zolt::HAT }, barsAt (1, 120.0),
                                                             [] (int, std::int64_t) { return 0.5f; }, 120.0, 1, -1.0f));
    auto after = std::make_shared<zolt::LoopSet> (*before);
    after->lanes[0] = makeSet ({ zolt::KICK }, before->lengthSamples, [] (int, std::int64_t) { return 0.25f; }, 120.0, 1)->lanes[0];
    after->trimDb = -7.0f;

    Rig rig;
    rig.published = before.get();
    for (int b = 0; b < 50; ++b)
        rig.block();
    const size_t hatBus = (size_t) auxIndexForRole (zolt::HAT);
    std::vector<float> hat;
    rig.published = after.get();
    for (int b = 0; b < 40; ++b)
    {
        rig.block();
        hat.insert (hat.end(), rig.aux[2 * hatBus].begin(), rig.aux[2 * hatBus].end());
    }
    const float from = 0.5f * dbToGain (-1.0f), to = 0.5f * dbToGain (-7.0f);
    EXPECT_NEAR (hat.front(), from, 0.01f);
    EXPECT_NEAR (hat.back(), to, 1.0e-5f);
    // It takes about 50 ms, never faster than that ramp allows.
    const auto reached = std::find_if (hat.begin(), hat.end(), [&] (float v) { return std::abs (v - to) < 1.0e-4f; });
    EXPECT_GE (reached - hat.begin(), (long) (0.045 * kRate));
    EXPECT_LE (largestStep (hat), (from - to) / (0.05f * (float) kRate) * 2.0f);
}

TEST (Bridging, BridgingAndHandOversDoNotAllocate)
{
    const auto at120 = sineSet (120.0);
    const auto at128 = sineSet (128.0);
    Rig rig;
    rig.published = at120.get();
    rig.block();
    testsupport::AllocCounter counter;
    for (int b = 0; b < 2000; ++b)
    {
        rig.transport.bpm = 120.0 + 16.0 * std::sin (b * 0.01);
        if (b % 300 == 150)
            rig.published = (b / 300) % 2 == 0 ? at128.get() : at120.get();
        if (b == 1000)
            rig.sampleRate = 44100.0;
        rig.block();
    }
    EXPECT_EQ (counter.allocations(), 0);
    EXPECT_EQ (counter.deallocations(), 0);
}

namespace
{
/** Runs one block on a thread of its own (as a host's offline renderer does) while the
    message thread goes on handing renders over. */
void processOffThread (Harness& h)
{
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        h.process();
        done = true;
    });
    while (! done)
        pump (5);
    audio.join();
}

class Offline : public ::testing::Test
{
protected:
    void SetUp() override { writeLibrary (standardLibrary()); }
};
} // namespace

TEST_F (Offline, TheFirstBlockAfterAGenerateIsTheRenderedLoop)
{
    Harness h;
    h.proc->setNonRealtime (true);
    h.head.playing = true;
    h.proc->setSeedForTesting (9);
    h.proc->generate();
    ASSERT_GT (h.proc->rendersPending.load(), 0);
    processOffThread (h);
    EXPECT_GT (h.peak (0), 0.0f);
    ASSERT_NE (h.proc->player.current, nullptr);
    EXPECT_EQ (h.proc->player.current, h.proc->currentSet.get());
}

TEST_F (Offline, ARestoredProjectStartsAtTheHostTempoNotTheSavedOne)
{
    juce::MemoryBlock blob;
    {
        Harness a;
        a.proc->setSeedForTesting (10);
        a.proc->generate();
        ASSERT_TRUE (a.waitForSet());
        blob = saveState (*a.proc);
    }
    Harness b;
    b.proc->setNonRealtime (true);
    b.head.playing = true;
    b.head.bpm = 90.0;
    b.proc->setStateInformation (blob.getData(), (int) blob.getSize());
    processOffThread (b);
    EXPECT_GT (b.peak (0), 0.0f);
    ASSERT_NE (b.proc->player.current, nullptr);
    EXPECT_DOUBLE_EQ (b.proc->player.current->bpm, 90.0);
    EXPECT_EQ (b.proc->player.rate, 1.0);
}

TEST_F (Offline, RealTimeProcessingNeverWaits)
{
    Harness h;
    h.head.playing = true;
    h.proc->setSeedForTesting (11);
    h.proc->generate();
    std::thread audio ([&] { h.process(); });
    audio.join(); // with nobody handing the render over: it returns all the same
    EXPECT_EQ (h.peak (0), 0.0f);
    EXPECT_EQ (h.proc->player.current, nullptr);
    h.waitIdle();
}
